#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>
#include <string>

#include "packaging/udev_rules.h"
#include "shared/device_access.h"

namespace {

const QString kDfuRule = R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ATTR{idVendor}=="0483", )"
                         R"(ATTR{idProduct}=="df11", TAG+="uaccess")";

QString UsbRule(const char* vendor, const char* product) {
    return QString(kDfuRule).replace("0483", vendor).replace("df11", product);
}

QString TtyRule(const char* vendor, const char* product) {
    return QStringLiteral(R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="%1", ATTRS{idProduct}=="%2", )"
                          R"(TAG+="uaccess")")
        .arg(vendor, product);
}

QStringList Lines(const QString& rules) {
    return rules.split('\n', Qt::SkipEmptyParts);
}

// The rules between the skip on removal and its label.
QStringList Rules(const QString& rules) {
    QStringList found;
    for (const QString& line : Lines(rules)) {
        if (!line.startsWith('#') && !line.startsWith("ACTION==") && !line.startsWith("LABEL="))
            found.append(line);
    }
    return found;
}

struct RulesCase {
    const char* name;
    QStringList product_list;
    QStringList rules;
};

class UdevRules : public testing::TestWithParam<RulesCase> {};

TEST_P(UdevRules, TagTheBootloaderAndEachProductsDeviceAndSerialPortOnce) {
    const QString rules = packaging::UdevRules(config::ToProducts(GetParam().product_list));
    EXPECT_EQ(Rules(rules).join('\n').toStdString(), GetParam().rules.join('\n').toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdevRules,
    testing::Values(RulesCase{"no_products", {}, {kDfuRule}},
                    // The demo board is the bootloader itself.
                    RulesCase{
                        "demo_board", {"Demo:0483:df11"}, {kDfuRule, TtyRule("0483", "df11")}},
                    // sysfs writes lower-case digits and udev compares text.
                    RulesCase{"bridge_in_upper_case",
                              {"Bridge:10C4:EA60"},
                              {kDfuRule, UsbRule("10c4", "ea60"), TtyRule("10c4", "ea60")}},
                    RulesCase{"short_identifiers_are_padded",
                              {"Old:483:1"},
                              {kDfuRule, UsbRule("0483", "0001"), TtyRule("0483", "0001")}},
                    RulesCase{"two_names_one_bridge",
                              {"A:10c4:ea60", "B:10c4:ea60"},
                              {kDfuRule, UsbRule("10c4", "ea60"), TtyRule("10c4", "ea60")}}),
    [](const auto& info) { return std::string(info.param.name); });

// udev reads every line that is not a comment as a rule; a product name must not make one.
TEST(UdevRulesFile, EveryLineIsACommentOrAWellFormedRule) {
    const QString rules = packaging::UdevRules(config::ToProducts(
        QStringList{"Board\nRUN+=\"/bin/sh\":10c4:ea60", "Tab\tname:1a86:7523"}));
    static const QRegularExpression rule(
        R"re(^[A-Z]+(\{[A-Za-z_]+\})?(==|!=|\+=|=)"[^"]*"(, [A-Z]+(\{[A-Za-z_]+\})?(==|!=|\+=|=)"[^"]*")*$)re");
    for (const QString& line : Lines(rules)) {
        EXPECT_TRUE(line.startsWith('#') || rule.match(line).hasMatch()) << line.toStdString();
    }
    EXPECT_FALSE(rules.contains("RUN+=\"/bin/sh\"\n"));
    // Removal skips to the label, which is the last line.
    EXPECT_TRUE(rules.contains(R"(ACTION=="remove", GOTO="vantrel_updater_end")"));
    EXPECT_TRUE(rules.endsWith("\nLABEL=\"vantrel_updater_end\"\n"));
    EXPECT_EQ(Rules(rules).size(), 5);
}

// systemd's 73-seat-late.rules turns the tag into access only for rules read before it.
TEST(UdevRulesFile, NameSortsBeforeTheSeatRules) {
    EXPECT_LT(QString(device_access::kUdevRulesName), QString("73-seat-late.rules"));
}

}  // namespace
