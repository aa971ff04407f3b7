#include "bench/timed_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace bench {
namespace {

constexpr std::size_t kReadChunkBytes = 4096;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> MergedEnvironment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& pair) {
            return text.starts_with(pair.first + "=");
        });
        if (!replaced) merged.emplace_back(text);
    }
    for (const auto& [name, value] : extra) merged.push_back(name + "=" + value);
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Moves the whole lines of `pending` into `lines`, stamped with `seconds`.
void TakeLines(std::string& pending, double seconds, std::vector<TimedLine>& lines) {
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos) {
        lines.push_back({seconds, pending.substr(0, end)});
        pending.erase(0, end + 1);
    }
}

}  // namespace

std::optional<double> ProcessRun::LineAt(std::string_view prefix) const {
    for (const TimedLine& line : lines) {
        if (std::string_view(line.text).starts_with(prefix)) return line.seconds;
    }
    return std::nullopt;
}

ProcessRun RunTimed(const std::vector<std::string>& argv,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    std::chrono::milliseconds limit) {
    if (argv.empty()) throw std::invalid_argument("no program to run");
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = MergedEnvironment(environment);
    std::vector<char*> arg_pointers = Pointers(args);
    std::vector<char*> env_pointers = Pointers(env);

    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                                   env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (error != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
    // The system call itself: glibc 2.36 declares pidfd_open without C linkage for C++.
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(errno));
    }

    ProcessRun run;
    std::string pending_out;
    std::array<char, kReadChunkBytes> chunk{};
    bool ended = false;
    bool out_open = true;
    bool err_open = true;
    const Clock::time_point deadline = start + limit;
    // The end is taken when the process descriptor reports it, but the pipes are drained
    // until their writers are gone, so no late line is lost.
    while (!ended || out_open || err_open) {
        std::array<pollfd, 3> fds = {{{out_open ? out[0] : -1, POLLIN, 0},
                                      {err_open ? err[0] : -1, POLLIN, 0},
                                      {ended ? -1 : process, POLLIN, 0}}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                run.exit_status = -1;
            }
            break;
        }
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        if (fds[2].revents != 0) {
            int status = 0;
            rusage usage{};
            if (wait4(pid, &status, 0, &usage) == pid) {
                run.seconds = Since(start);
                run.max_rss_kib = usage.ru_maxrss;
                run.voluntary_switches = usage.ru_nvcsw;
                run.cpu_seconds =
                    static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
                run.exit_status =
                    WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            }
            ended = true;
        }
        if (fds[0].revents != 0) {
            const ssize_t count = read(out[0], chunk.data(), chunk.size());
            if (count <= 0) {
                out_open = false;
            } else {
                pending_out.append(chunk.data(), static_cast<std::size_t>(count));
                TakeLines(pending_out, Since(start), run.lines);
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t count = read(err[0], chunk.data(), chunk.size());
            if (count <= 0) {
                err_open = false;
            } else {
                run.errors.append(chunk.data(), static_cast<std::size_t>(count));
            }
        }
    }
    if (!pending_out.empty()) run.lines.push_back({Since(start), pending_out});
    close(process);
    close(out[0]);
    close(err[0]);
    return run;
}

}  // namespace bench
