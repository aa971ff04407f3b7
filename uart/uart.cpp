#include "uart/uart.h"

#include <QDebug>
#include <QSemaphore>
#include <QSerialPort>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "shared/device_access.h"

#ifdef Q_OS_UNIX
#include <termios.h>
#endif

namespace {

// QSerialPort asks the line for even parity but leaves input parity checking off (no INPCK),
// so a byte that arrived with a parity error would be read as data, or as an acknowledge.
// With INPCK and IGNPAR the driver drops such a byte: the command waiting for it times out
// instead of taking a wrong byte. A pseudo-terminal has no parity and changes nothing.
void DropBytesWithParityErrors([[maybe_unused]] QSerialPort& port) {
#ifdef Q_OS_UNIX
    termios settings{};
    if (tcgetattr(static_cast<int>(port.handle()), &settings) != 0) return;
    settings.c_iflag |= INPCK | IGNPAR;
    settings.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
    if (tcsetattr(static_cast<int>(port.handle()), TCSANOW, &settings) != 0) {
        qWarning() << "Parity errors are not checked on" << port.portName();
    }
#endif
}

// One warning per port and process: a station's every device would otherwise repeat it.
bool FirstLineFailure(const QString& port_name) {
    static std::mutex mutex;
    static std::set<QString> reported;
    const std::lock_guard lock(mutex);
    return reported.insert(port_name).second;
}

}  // namespace

Uart::Uart(const QString& port_name, unsigned int baud_rate, QSemaphore* semaphore, QObject* parent,
           OpenFailure on_open_failure)
    : QObject(parent),
      tx_semaphore_(semaphore),
      serial_port_(new QSerialPort(this)),
      rx_callback_([](std::byte) {}),
      port_name_(port_name) {
    hal::uart::RegisterRxCallbackMetaType();
    // Every setting goes down before open(): a pseudo-terminal refuses a parity
    // change once it is open, but accepts (and drops) it as part of opening.
    serial_port_->setPortName(port_name);
    serial_port_->setParity(QSerialPort::EvenParity);
    serial_port_->setDataBits(QSerialPort::Data8);
    serial_port_->setStopBits(QSerialPort::OneStop);
    serial_port_->setBaudRate(static_cast<qint32>(baud_rate), QSerialPort::AllDirections);
    if (!serial_port_->open(QIODevice::ReadWrite)) {
        // The exit status alone would not tell a technician what to change.
        std::optional<QString> access_problem;
        if (serial_port_->error() == QSerialPort::PermissionError) {
            access_problem = device_access::SerialPortAccessProblem(
                device_access::SerialPortLocation(port_name));
        }
        if (on_open_failure == OpenFailure::Report) {
            open_problem_ = access_problem.value_or(
                QStringLiteral("connection failed: the serial port %1 could not be opened (%2); "
                               "check that it is the device's USB-to-UART bridge and that it "
                               "is still connected, and run again")
                    .arg(port_name, serial_port_->errorString()));
            return;
        }
        // Critical: a quiet front end still shows why the process ends.
        qCritical() << "Failed to open port" << port_name << ":" << serial_port_->errorString();
        if (access_problem) qCritical().noquote() << *access_problem;
        // Leave without running static destructors: other threads are still running.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    baud_rate_.store(static_cast<unsigned>(serial_port_->baudRate()));
    DropBytesWithParityErrors(*serial_port_);
    // Whatever the chip sent after the last program let go (a late acknowledge) is no answer
    // to this one.
    serial_port_->clear(QSerialPort::Input);
    connect(serial_port_, &QSerialPort::readyRead, this, &Uart::onReadData);
    connect(serial_port_, &QSerialPort::bytesWritten, this, &Uart::onBytesWritten);
    // A port that vanished (an unplugged bridge) reports a read error at every
    // turn of the event loop, keeping this thread busy for good. Closing it
    // stops that; the missing answers then end the command as a time-out.
    connect(serial_port_, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) {
                if (error == QSerialPort::ReadError || error == QSerialPort::ResourceError) {
                    serial_port_->close();
                }
            });
}

Uart::~Uart() {
    serial_port_->close();
}

void Uart::onReadData() {
    // A stack buffer instead of readAll(): the receive path allocates nothing.
    std::array<char, 256> chunk;
    qint64 count = 0;
    while ((count = serial_port_->read(chunk.data(), chunk.size())) > 0) {
        for (qint64 i = 0; i < count; ++i) {
            rx_callback_(static_cast<std::byte>(chunk[static_cast<std::size_t>(i)]));
        }
    }
}

void Uart::onSetRxCallback(const hal::uart::RxByte_ISR& callback) {
    rx_callback_ = callback;
}

void Uart::onTransmit(QByteArray data) {
    if (!serial_port_->isOpen()) {
        // Closed after an error: nothing will be written or reported, and the next
        // frame need not wait for it.
        GiveBackToken();
        return;
    }
    serial_port_->write(data);
    serial_port_->flush();
}

void Uart::onBytesWritten(qint64 /*bytes*/) {
    // A frame may be reported in pieces: the token goes back once all of it is out.
    if (serial_port_->bytesToWrite() == 0) GiveBackToken();
}

void Uart::onSetLine(hal::uart::ModemLine line, bool on) {
    if (!serial_port_->isOpen()) return;
    if (!lines_used_) KeepLinesOnClose();
    lines_used_ = true;
    const bool set = line == hal::uart::ModemLine::Dtr ? serial_port_->setDataTerminalReady(on)
                                                       : serial_port_->setRequestToSend(on);
    if (!set) lines_refused_.store(true);
    if (set || !FirstLineFailure(port_name_)) return;
    qWarning().noquote() << QStringLiteral(
                                "warning: %1 cannot switch its DTR and RTS lines (%2), so "
                                "uart_boot_lines cannot reset the device: put it into its "
                                "bootloader by hand (BOOT0 high, then reset)")
                                .arg(port_name_, serial_port_->errorString());
    serial_port_->clearError();
}

void Uart::onSetBaudRate(unsigned int baud_rate) {
    if (!serial_port_->isOpen()) return;
    if (!SwitchRate(baud_rate)) {
        qWarning().noquote() << QStringLiteral("warning: %1 cannot run at %2 baud (%3)")
                                    .arg(port_name_)
                                    .arg(baud_rate)
                                    .arg(serial_port_->errorString());
        serial_port_->clearError();
    }
}

void Uart::onTryBaudRate(unsigned int baud_rate) {
    if (!serial_port_->isOpen()) return;
    if (!SwitchRate(baud_rate)) serial_port_->clearError();
}

bool Uart::SwitchRate(unsigned int baud_rate) {
    serial_port_->flush();
    if (!serial_port_->setBaudRate(static_cast<qint32>(baud_rate), QSerialPort::AllDirections))
        return false;
    baud_rate_.store(baud_rate);
    return true;
}

// Closing a port drops DTR and RTS by default (HUPCL): a chip left in its bootloader after a
// failed run would otherwise be released into its old firmware when the updater lets go.
void Uart::KeepLinesOnClose() {
#ifdef Q_OS_UNIX
    termios settings{};
    if (tcgetattr(static_cast<int>(serial_port_->handle()), &settings) != 0) return;
    settings.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
    (void)tcsetattr(static_cast<int>(serial_port_->handle()), TCSANOW, &settings);
#endif
}

void Uart::GiveBackToken() {
    // This thread alone gives tokens back, so there is never more than the one.
    if (tx_semaphore_->available() == 0) tx_semaphore_->release(1);
}
