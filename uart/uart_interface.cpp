#include "uart/uart_interface.h"

#include <QSemaphore>

namespace {

ListenerCookie EmptyCookie() {
    return ListenerCookie(nullptr, [](int*) {});
}

int ToMs(std::chrono::milliseconds duration) {
    return static_cast<int>(duration.count());
}

}  // namespace

UartInterface::UartInterface(QSemaphore* semaphore, QObject* parent)
    : QObject(parent), tx_semaphore_(semaphore) {
    hal::uart::RegisterRxCallbackMetaType();
}

void UartInterface::Setup(Rate /*rate*/, Settings /*settings*/) {}

UartInterface::Setup_t UartInterface::GetSetup() const {
    return {static_cast<Rate>(4), static_cast<Settings>(1)};
}

void UartInterface::Transmit(std::span<const std::byte> data) {
    if (data.empty()) return;  // the port would never report it written
    // The token comes back with the previous frame's bytes-written report. Waiting for
    // it here rather than for this frame's report lets the caller go straight on to
    // awaiting the answer, which cannot come before the frame is out anyway. A port
    // that stays silent past the bound is not waited for again: the frame goes out
    // and its missing answer ends the command.
    (void)tx_semaphore_->tryAcquire(1, ToMs(kBytesWrittenTimeout));
    emit TransmitData(QByteArray(reinterpret_cast<const char*>(data.data()),
                                 static_cast<qsizetype>(data.size())));
}

bool UartInterface::TransmitHighPriority(std::span<const std::byte, 2> /*data*/) {
    return false;
}

void UartInterface::TransmitBreak() {}

ListenerCookie UartInterface::SubscribeOnRx(const hal::uart::RxByte_ISR& callback) {
    emit SetRxCallback(callback);
    return EmptyCookie();
}

ListenerCookie UartInterface::SubscribeOnError(const std::function<void(unsigned int)>&) {
    return EmptyCookie();
}

ListenerCookie UartInterface::SubscribeOnBreak(const std::function<void()>&) {
    return EmptyCookie();
}

ListenerCookie UartInterface::SubscribeOnTransmitComplete(const std::function<void()>&) {
    return EmptyCookie();
}

bool UartInterface::TransmitterActive() const {
    return false;
}

void UartInterface::SetLine(hal::uart::ModemLine line, bool on) {
    emit LineChange(line, on);
}

void UartInterface::SetBaudRate(unsigned int baud_rate) {
    emit BaudRateChange(baud_rate);
}

void UartInterface::TryBaudRate(unsigned int baud_rate) {
    emit BaudRateTry(baud_rate);
}
