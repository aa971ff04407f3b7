#include "tools/uart_sim/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sim {

namespace {
constexpr auto kWaitPollInterval = std::chrono::milliseconds(5);
constexpr std::size_t kReadChunkBytes = 256;
}  // namespace

const char* Stm32UartSimPath() {
    return VANTREL_STM32_UART_SIM_PATH;
}

const char* Stm32UartSimLinesShimPath() {
    return VANTREL_STM32_UART_SIM_LINES_PATH;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file) {
    if (argv.empty()) throw std::invalid_argument("no program to run");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (output_file.empty()) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    output_ = pipe_fds[0];
    if (error != 0) {
        if (output_ >= 0) close(output_);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 std::strerror(error));
    }
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::hours(1));
    }
    if (output_ >= 0) close(output_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_ >= 0) {
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{output_, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[kReadChunkBytes];
        const ssize_t count = read(output_, chunk, sizeof chunk);
        if (count <= 0) break;
        buffered_.append(chunk, static_cast<std::size_t>(count));
    }
    return std::nullopt;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
        } else if (done < 0 && errno != EINTR) {
            status_ = -1;  // not our child any more: nothing left to reap
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(kWaitPollInterval);
        }
    }
    return status_;
}

int ChildProcess::Terminate(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    kill(pid_, SIGTERM);
    if (auto status = Wait(timeout)) return *status;
    kill(pid_, SIGKILL);
    return Wait(std::chrono::hours(1)).value_or(-1);
}

}  // namespace sim
