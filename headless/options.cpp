#include "headless/options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <cmath>

#include "headless/exit_status.h"

namespace headless {

tl::expected<Options, QString> ParseOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    const QCommandLineOption resources("resources", QString(), "DIR");
    const QCommandLineOption port("port", QString(), "NAME");
    const QCommandLineOption wait("wait", QString(), "SECONDS");
    const QCommandLineOption quiet(QStringList{"q", "quiet"});
    const QCommandLineOption verify("verify");
    const QCommandLineOption no_loader("no-loader");
    const QCommandLineOption remove_protection("remove-protection");
    const QCommandLineOption report("report", QString(), "FILE");
    const QCommandLineOption loop("loop");
    const QCommandLineOption count("count", QString(), "N");
    const QCommandLineOption all("all");
    const QCommandLineOption expect("expect", QString(), "N");
    const QCommandLineOption expect_sha256("expect-sha256", QString(), "HEX");
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption version("version");
    const QCommandLineOption baud("baud", QString(), "N");
    parser.addOptions({resources, port, wait, quiet, verify, remove_protection, report, loop, count,
                       all, expect, expect_sha256, help, version, baud, no_loader});
    if (!parser.parse(arguments)) {
        QString error = parser.errorText();
        if (error.endsWith(QLatin1Char('.'))) error.chop(1);
        return tl::unexpected(error);
    }
    if (!parser.positionalArguments().isEmpty()) {
        return tl::unexpected(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    }

    Options options;
    options.resources_path = parser.value(resources);
    options.port_names = parser.values(port);
    options.all = parser.isSet(all);
    options.quiet = parser.isSet(quiet);
    options.verify = parser.isSet(verify);
    options.no_loader = parser.isSet(no_loader);
    options.remove_protection = parser.isSet(remove_protection);
    options.report_path = parser.value(report);
    options.loop = parser.isSet(loop) || parser.isSet(count);
    if (parser.isSet(count)) {
        bool is_number = false;
        options.count = parser.value(count).toInt(&is_number);
        if (!is_number || options.count < 1) {
            return tl::unexpected(QStringLiteral("--count takes a number of devices from 1, not "
                                                 "\"%1\"")
                                      .arg(parser.value(count)));
        }
    }
    if (parser.isSet(expect)) {
        bool is_number = false;
        options.expect = parser.value(expect).toInt(&is_number);
        if (!is_number || options.expect < 1) {
            return tl::unexpected(QStringLiteral("--expect takes a number of devices from 1, not "
                                                 "\"%1\"")
                                      .arg(parser.value(expect)));
        }
        if (!options.all)
            return tl::unexpected(
                QStringLiteral("--expect counts the devices of --all; add --all"));
    }
    for (const QCommandLineOption* once : {&count, &expect, &report, &expect_sha256, &baud}) {
        if (parser.values(*once).size() > 1) {
            return tl::unexpected(
                QStringLiteral("--%1 is given more than once").arg(once->names().first()));
        }
    }
    options.expect_sha256 = parser.value(expect_sha256).toLower();
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    if (parser.isSet(expect_sha256) && !sha256.match(options.expect_sha256).hasMatch()) {
        return tl::unexpected(
            QStringLiteral("--expect-sha256 takes the image's SHA-256 as 64 hexadecimal digits, "
                           "not \"%1\"")
                .arg(parser.value(expect_sha256)));
    }
    if (parser.isSet(baud)) {
        bool is_number = false;
        options.baud = parser.value(baud).toUInt(&is_number);
        if (!is_number || options.baud < kMinBaud || options.baud > kMaxBaud) {
            return tl::unexpected(QStringLiteral("--baud takes a rate from %1 to %2, not \"%3\"; "
                                                 "below %1 a Write outlasts the wait for its "
                                                 "answer")
                                      .arg(kMinBaud)
                                      .arg(kMaxBaud)
                                      .arg(parser.value(baud)));
        }
    }
    options.help = parser.isSet(help);
    options.version = parser.isSet(version);
    if (options.port_names.contains(QString()))
        return tl::unexpected(QStringLiteral("--port needs the name of a serial port"));
    if (options.port_names.removeDuplicates() > 0)
        return tl::unexpected(QStringLiteral("--port names the same port twice"));
    if (options.loop && (options.all || options.port_names.size() > 1)) {
        return tl::unexpected(
            QStringLiteral("--loop and --count take one device at a time; "
                           "leave out --all and the other --port options"));
    }
    if (parser.isSet(report) && options.report_path.isEmpty())
        return tl::unexpected(QStringLiteral("--report needs the name of a file"));
    if (parser.isSet(resources) && options.resources_path.isEmpty())
        return tl::unexpected(QStringLiteral("--resources needs a folder"));
    options.wait_given = parser.isSet(wait);
    if (parser.isSet(wait)) {
        bool is_number = false;
        const double seconds = parser.value(wait).toDouble(&is_number);
        if (!is_number || !std::isfinite(seconds) || seconds < 0 ||
            seconds > static_cast<double>(kMaxWait.count())) {
            return tl::unexpected(
                QStringLiteral("--wait takes a number of seconds from 0 to %1, not \"%2\"")
                    .arg(kMaxWait.count())
                    .arg(parser.value(wait)));
        }
        options.wait = std::chrono::milliseconds(std::llround(seconds * 1000));
    }
    return options;
}

QString HelpText(const QString& program_name) {
    QString text =
        QStringLiteral(
            "Usage: %1 [options]\n"
            "Writes the firmware image of the resources folder into the connected device,\n"
            "as the updater window does: finds the device, checks its identity, writes\n"
            "the image and starts the new firmware. --all and several --port update many\n"
            "devices at once; --loop and --count one after another.\n"
            "\n"
            "Options:\n"
            "  --resources DIR  folder with config.ini, the image and dfu-util\n"
            "                   (default: ../Resources beside this program)\n"
            "  --port NAME      UART: use this serial port instead of looking for the\n"
            "                   bridge named in product_list; given several times, update\n"
            "                   the devices on all of them at once\n"
            "  --all            update every accepted device present, all at once (USB:\n"
            "                   each DFU device of product_list, told apart by its USB\n"
            "                   path; UART: each bridge of product_list)\n"
            "  --expect N       with --all: wait until N devices are present; more is\n"
            "                   status 5, fewer when the wait ends status 4\n"
            "  --wait SECONDS   how long to look for the device (default %2; 0 looks once)\n"
            "  --baud N         UART: the serial rate (default 460800); with uart_boot_lines\n"
            "                   the first rate tried, then 230400 and 115200 below it\n"
            "  --verify         read the written image back and compare it before the\n"
            "                   firmware is started (config.ini: verify_after_write=true)\n"
            "  --no-loader      UART: write through the chip's bootloader only, without the\n"
            "                   RAM loader (config.ini: uart_loader=off)\n"
            "  --remove-protection\n"
            "                   a read-protected device has its protection removed, which\n"
            "                   erases its whole flash (not its OTP area), then is updated;\n"
            "                   without it such a device is refused untouched (status 8)\n"
            "  --report FILE    append one JSON line per attempt to FILE (see README); a\n"
            "                   FILE that cannot be written stops the run (status 3)\n"
            "  --expect-sha256 HEX\n"
            "                   stop (status 3) unless the image's SHA-256 is HEX\n"
            "  --loop           station mode: after each device, whatever its outcome, look\n"
            "                   for the next one and update it; no board is taken twice (USB:\n"
            "                   known by its serial number while it is listed; UART: the port\n"
            "                   is probed and the chip just done, known by its unique ID, is\n"
            "                   not taken again); --wait bounds the wait for each next board,\n"
            "                   without it the station looks without end; a signal ends it\n"
            "                   with a summary\n"
            "  --count N        station mode that ends after N devices\n"
            "  -q, --quiet      print nothing but the line that names a failure\n"
            "  -h, --help       print this help\n"
            "  --version        print the version\n"
            "\n"
            "Exit status. After a signal 130 (SIGINT) or 143 (SIGTERM, SIGHUP), whatever\n"
            "came before it. Station mode: 4 when --wait ran out before --count N devices;\n"
            "otherwise 0 when every attempted device was updated, else the first failed\n"
            "device's; with no device attempted, what the last look found. Many devices at\n"
            "once: 0 only when every device was updated, else the first failed device's.\n")
            .arg(program_name)
            .arg(kDefaultWait.count());
    for (const ExitStatusMeaning& entry : kExitStatusMeanings)
        text += QStringLiteral("  %1  %2\n").arg(ToInt(entry.status)).arg(entry.meaning);
    return text;
}

}  // namespace headless
