#pragma once

#include <QByteArray>
#include <QObject>
#include <chrono>

#include "uart/boot_lines.h"
#include "uart/iuart_driver.h"
#include "uart/rx_callback_metatype.h"

class QSemaphore;

// The desktop UART driver: forwards to the serial port object in the serial
// thread by two queued signals; one frame at a time is in flight.
class UartInterface : public QObject, public hal::uart::IUartDriver {
    Q_OBJECT

public:
    // Far beyond the few milliseconds a 258-byte frame takes at 460800 baud; a
    // port that stays silent this long (an unplugged bridge) is given up on, and
    // the missing answer then ends the command as a receive time-out.
    static constexpr std::chrono::milliseconds kBytesWrittenTimeout{2000};

    explicit UartInterface(QSemaphore* semaphore, QObject* parent = nullptr);

    // The port's configuration is fixed when it is opened: Setup is ignored and
    // GetSetup always reports rate 4, settings 1.
    void Setup(Rate rate, Settings settings) override;
    [[nodiscard]] Setup_t GetSetup() const override;
    // Hands the frame to the serial thread once the previous one was reported written
    // (or kBytesWrittenTimeout has passed), and returns without waiting for this one.
    void Transmit(std::span<const std::byte> data) override;
    bool TransmitHighPriority(std::span<const std::byte, 2> data) override;
    void TransmitBreak() override;
    // The callback stays installed until replaced; the returned handle is empty.
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override;
    ListenerCookie SubscribeOnError(const std::function<void(unsigned int)>& callback) override;
    ListenerCookie SubscribeOnBreak(const std::function<void()>& callback) override;
    ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>& callback) override;
    [[nodiscard]] bool TransmitterActive() const override;

    // Return once the serial thread has switched the line or the rate, after every frame
    // handed over before: the holds that follow are then measured from the change itself.
    void SetLine(hal::uart::ModemLine line, bool on);
    void SetBaudRate(unsigned int baud_rate);
    // The same, without a warning when the port cannot run at the rate: a rate only tried.
    void TryBaudRate(unsigned int baud_rate);

signals:
    void TransmitData(QByteArray data);
    void SetRxCallback(const hal::uart::RxByte_ISR& callback);
    // Connect both with Qt::BlockingQueuedConnection to the serial thread's object.
    void LineChange(hal::uart::ModemLine line, bool on);
    void BaudRateChange(unsigned int baud_rate);
    void BaudRateTry(unsigned int baud_rate);

private:
    QSemaphore* tx_semaphore_;
};
