// The debug log of a pool run, the child liveness test and the relay that copies a child's
// standard error into the log line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/forced_unwind.hpp"
#include "core/utf8.hpp"
#include "engine/ipc/exit_stop.hpp"

namespace zb::pools {

enum class LogLevel { Info, Warn, Error };

// An open log file behind a lock, shared by every thread of a run (shared_ptr: closed when the
// last holder lets go). A disabled log holds no file at all.
class PoolLog {
public:
    explicit PoolLog(int fd) noexcept : fd_(fd) {}
    ~PoolLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    PoolLog(const PoolLog&) = delete;
    PoolLog& operator=(const PoolLog&) = delete;

    void write_whole(const std::string& line) noexcept {
        if (fd_ < 0) return;
        try {
            std::lock_guard<std::mutex> g(mu_);
            const char* p = line.data();
            std::size_t n = line.size();
            while (n > 0) {
                ssize_t w = ::write(fd_, p, n);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    // The line is dropped; the first such error is kept for the run to report.
                    int none = 0;
                    write_error_.compare_exchange_strong(none, errno, std::memory_order_relaxed);
                    return;
                }
                p += w;
                n -= static_cast<std::size_t>(w);
            }
        } ZB_CATCH_ALL {
            // an unusable lock drops the line
        }
    }

    // The errno of the first line that could not be written whole (a full disk), 0 while every
    // line was.
    int write_error() const noexcept { return write_error_.load(std::memory_order_relaxed); }

private:
    int fd_;
    std::mutex mu_;
    std::atomic<int> write_error_{0};
};

using PoolLogPtr = std::shared_ptr<PoolLog>;

// Opens (creates or truncates) the log. The file is opened without following a link planted at
// its name. Disabled: no file is created. Error: the OSError text of the drivers.
inline Result<PoolLogPtr> open_pool_log(const std::string& file_name, bool enabled) {
    if (!enabled) return std::make_shared<PoolLog>(-1);
    int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return os_error(std::string("创建日志文件失败: ") + std::strerror(errno));
    return std::make_shared<PoolLog>(fd);
}

// "%Y-%m-%d %H:%M:%S" in local time, with ".mmm" when `millis`.
inline std::string local_time_text(bool millis) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::time_t t = tv.tv_sec;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[48];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::string s(buf, n);
    if (millis) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
        s += ms;
    }
    return s;
}

// "[time] [Worker N] LEVEL [EVENT] message\n"; without a worker the line has two blanks after
// the time. The level is filled with blanks to five characters.
inline std::string format_pool_log_line(const std::string& time_text, LogLevel level,
                                        std::optional<std::size_t> worker, std::string_view event,
                                        std::string_view message) {
    std::string line;
    line.reserve(64 + event.size() + message.size());
    line += '[';
    line += time_text;
    line += "] ";
    if (worker) {
        line += "[Worker ";
        line += std::to_string(*worker);
        line += ']';
    }
    line += ' ';
    line += level == LogLevel::Info ? "INFO " : level == LogLevel::Warn ? "WARN " : "ERROR";
    line += " [";
    line += event;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

inline void write_pool_log_line(const PoolLogPtr& log, bool enabled, LogLevel level, std::optional<std::size_t> worker,
                                std::string_view event, std::string_view message) noexcept {
    if (!enabled || !log) return;
    try {
        log->write_whole(format_pool_log_line(local_time_text(true), level, worker, event, message));
    } ZB_CATCH_ALL {
    }
}

// True when /proc/<pid> exists. No signal is sent.
inline bool process_is_alive(long pid) noexcept {
    if (pid <= 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld", pid);
    struct stat st;
    return ::stat(path, &st) == 0;
}

using common::utf8_lossy;

// Reads `fd` to its end and calls `emit` with every line, "\n" or "\r\n" removed; an unended last
// line is passed too. With `split` false the bytes are drained unread. A failure inside ends the
// relay quietly. With `stop` given, the relay also ends (within 100 ms) once it is set, and what
// is still unread or unended is dropped. Does not close `fd`.
template <class Emit>
void relay_lines(int fd, bool split, Emit&& emit, const std::atomic<bool>* stop = nullptr) noexcept {
    try {
        char buf[8192];
        std::string pending;
        auto line_out = [&](std::string_view line) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            emit(line);
        };
        for (;;) {
            if (stop) {
                if (stop->load()) return;
                pollfd p{fd, POLLIN, 0};
                const int pr = ::poll(&p, 1, 100);
                if (pr < 0 && errno != EINTR) break;
                if (pr <= 0) continue;
            }
            ssize_t r = ::read(fd, buf, sizeof buf);
            park_if_exit_passed();  // the process may be ending under a relay left running
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (r == 0) break;
            if (!split) continue;
            pending.append(buf, static_cast<std::size_t>(r));
            std::size_t start = 0;
            for (;;) {
                std::size_t nl = pending.find('\n', start);
                if (nl == std::string::npos) break;
                line_out(std::string_view(pending).substr(start, nl - start));
                start = nl + 1;
            }
            pending.erase(0, start);
        }
        if (!pending.empty()) line_out(pending);
    } ZB_CATCH_ALL {
    }
}

// The body of one relay thread per child: reads the child's standard error to its end in
// lines, strips "\n" / "\r\n", and logs each line (decoded lossily) as PYTHON_STDERR. It keeps
// draining when the log is disabled so the child never blocks on a full pipe; a set `*stop` ends
// it early, dropping what is unread. Closes `fd`.
inline void relay_worker_stderr(int fd, std::size_t worker_id, PoolLogPtr log, bool enabled,
                                const std::atomic<bool>* stop = nullptr) noexcept {
    relay_lines(
        fd, enabled,
        [&](std::string_view line) {
            write_pool_log_line(log, enabled, LogLevel::Error, worker_id, "PYTHON_STDERR", utf8_lossy(line));
        },
        stop);
    ::close(fd);
}

}  // namespace zb::pools
