#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <QString>
#include <chrono>
#include <string>
#include <vector>

namespace test {

// The master side of a pseudo-terminal; the code under test opens the slave by
// its path. Closed on destruction, whatever the test's outcome.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            path_ = QString::fromLocal8Bit(ptsname(master_));
        }
    }
    ~Pty() { CloseMaster(); }

    // The far end goes away, as when a USB bridge is unplugged.
    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    [[nodiscard]] bool Ok() const { return !path_.isEmpty(); }
    [[nodiscard]] const QString& SlavePath() const { return path_; }
    [[nodiscard]] int Master() const { return master_; }

    void Write(const std::vector<std::byte>& bytes) const {
        (void)!write(master_, bytes.data(), bytes.size());
    }

    // Reads until `count` bytes came or `timeout` passed.
    std::vector<std::byte> Read(std::size_t count, std::chrono::milliseconds timeout) const {
        std::vector<std::byte> bytes;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (bytes.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 20) <= 0 || (fd.revents & POLLIN) == 0) continue;
            std::byte chunk[256];
            const ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // True once no process holds the slave side open.
    [[nodiscard]] bool SlaveClosed() const {
        pollfd fd{master_, POLLIN, 0};
        return poll(&fd, 1, 0) > 0 && (fd.revents & POLLHUP) != 0;
    }

private:
    int master_ = -1;
    QString path_;
};

}  // namespace test
