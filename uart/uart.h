#pragma once

#include <atomic>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "uart/boot_lines.h"
#include "uart/iuart_driver.h"
#include "uart/rx_callback_metatype.h"

class QSemaphore;
class QSerialPort;

// Owns the bridge's serial port in the serial thread: hands every received byte
// to the installed callback and gives the transmit token back once a frame is
// written.
class Uart : public QObject {
    Q_OBJECT

public:
    // What a port that cannot be opened does: the window ends the process with exit status
    // 1; a program running several devices makes it that device's failure.
    enum class OpenFailure { EndProcess, Report };

    // Opens the port at once (8 data bits, even parity, 1 stop bit).
    Uart(const QString& port_name, unsigned int baud_rate, QSemaphore* semaphore,
         QObject* parent = nullptr, OpenFailure on_open_failure = OpenFailure::EndProcess);
    ~Uart() override;

    // Empty when the port is open; else why it could not be opened, as a failure line.
    QString OpenProblem() const { return open_problem_; }
    // From any thread: a line switch was refused (the port has no modem lines).
    bool LinesRefused() const { return lines_refused_.load(); }
    // From any thread: the rate the open port runs at; 0 while it is closed.
    unsigned BaudRate() const { return baud_rate_.load(); }

public slots:
    void onReadData();
    void onSetRxCallback(const hal::uart::RxByte_ISR& callback);
    void onTransmit(QByteArray data);
    void onBytesWritten(qint64 bytes);
    // A port that cannot switch the line (a pseudo-terminal) is reported once per port,
    // and the call is otherwise ignored.
    void onSetLine(hal::uart::ModemLine line, bool on);
    // The bytes already handed over go out at the old rate.
    void onSetBaudRate(unsigned int baud_rate);
    // The same, silent when the port cannot run at the rate (BaudRate() tells).
    void onTryBaudRate(unsigned int baud_rate);

private:
    void GiveBackToken();
    // The bytes handed over go out first; false when the port cannot run at `baud_rate`.
    bool SwitchRate(unsigned int baud_rate);
    void KeepLinesOnClose();

    QSemaphore* tx_semaphore_;
    QSerialPort* serial_port_;
    hal::uart::RxByte_ISR rx_callback_;
    QString open_problem_;
    QString port_name_;  // as given: QSerialPort names a port without its folder
    bool lines_used_ = false;
    std::atomic<bool> lines_refused_{false};
    std::atomic<unsigned> baud_rate_{0};
};
