#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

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

public slots:
    void onReadData();
    void onSetRxCallback(const hal::uart::RxByte_ISR& callback);
    void onTransmit(QByteArray data);
    void onBytesWritten(qint64 bytes);

private:
    void GiveBackToken();

    QSemaphore* tx_semaphore_;
    QSerialPort* serial_port_;
    hal::uart::RxByte_ISR rx_callback_;
    QString open_problem_;
};
