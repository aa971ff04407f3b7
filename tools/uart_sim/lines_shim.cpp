// The modem-line ioctls of a host program, taken over for the pseudo-terminals of
// stm32-uart-sim that STM32_UART_SIM_LINES names: a pty cannot carry DTR and RTS, so each change
// goes to the simulator's socket, and the call returns once the simulated chip has seen it.
// Preloaded (LD_PRELOAD) into the updater or stm32flash; every other ioctl goes to the system.

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/uart_sim/line_link.h"

namespace {

using RealIoctl = int (*)(int, unsigned long, void*);

RealIoctl Real() {
    static const auto real = reinterpret_cast<RealIoctl>(dlsym(RTLD_NEXT, "ioctl"));
    return real;
}

// The socket of the simulator whose terminal `fd` is open on, if the variable names it.
std::optional<std::string> SocketFor(int fd) {
    const char* list = std::getenv(sim::line_link::kVariable);
    if (list == nullptr) return std::nullopt;
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) return std::nullopt;
    const std::string_view terminal(target, static_cast<size_t>(length));
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == terminal) {
            return std::string(pair.substr(equals + 1));
        }
    }
    return std::nullopt;
}

bool Tell(const std::string& path, sim::line_link::ModemLines lines) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string message = sim::line_link::Format(lines);
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size())) {
        char answer[8] = {};
        const ssize_t got = read(fd, answer, sizeof(answer));
        answered = got > 0 &&
                   std::string_view(answer, static_cast<size_t>(got)) == sim::line_link::kAnswer;
    }
    close(fd);
    return answered;
}

std::mutex mutex;
// Per descriptor, the TIOCM_ bits set; a port's open leaves DTR and RTS asserted.
std::map<int, int> modem_bits;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC) {
        return Real()(fd, request, argument);
    }
    const std::optional<std::string> socket_path = SocketFor(fd);
    if (!socket_path) return Real()(fd, request, argument);

    const std::lock_guard lock(mutex);
    int& bits = modem_bits.try_emplace(fd, TIOCM_DTR | TIOCM_RTS).first->second;
    int* value = static_cast<int*>(argument);
    if (request == TIOCMGET) {
        *value = bits;
        return 0;
    }
    if (request == TIOCMSET) bits = *value;
    if (request == TIOCMBIS) bits |= *value;
    if (request == TIOCMBIC) bits &= ~*value;
    if (!Tell(*socket_path, {(bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0})) {
        errno = EIO;
        return -1;
    }
    return 0;
}
