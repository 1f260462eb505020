// The simple pool's worker side: its log, the standard-error relay of its children, the task
// queue, the acknowledgement reader and the body of one worker thread. Nothing here touches
// Python objects.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/thread_start.hpp"
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "engine/ipc/channels.hpp"
#include "engine/ipc/exit_stop.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/interpreter_check.hpp"
#include "io/msgpack/msgpack.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/protocol.hpp"
#include "engine/ipc/relay_done.hpp"
#include "engine/ipc/run_dir.hpp"
#include "engine/ipc/worker_scripts.hpp"
#include "engine/pools/child_end.hpp"
#include "engine/pools/memory_shortage.hpp"
#include "engine/pools/task_issues.hpp"
#include "core/forced_unwind.hpp"

namespace zb::simple {

using pools::PoolLog;
using pools::PoolLogPtr;
using pools::RelayDone;

// ---------------------------------------------------------------------------------------------
// Log: always written; "[time] [Worker N] [EVENT] message\n", no milliseconds, no level.
// ---------------------------------------------------------------------------------------------

// Creates or truncates the log, without following a link planted at its name.
inline Result<PoolLogPtr> open_simple_log(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return os_error("创建日志文件失败 " + path + ": " + std::strerror(errno));
    return std::make_shared<PoolLog>(fd);
}

inline std::string format_simple_log_line(const std::string& time_text, std::size_t worker, std::string_view event,
                                          std::string_view message) {
    std::string line;
    line.reserve(48 + event.size() + message.size());
    line += '[';
    line += time_text;
    line += "] [Worker ";
    line += std::to_string(worker);
    line += "] [";
    line += event;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

inline void write_simple_log_line(const PoolLogPtr& log, std::size_t worker, std::string_view event,
                                  std::string_view message) noexcept {
    if (!log) return;
    try {
        log->write_whole(format_simple_log_line(pools::local_time_text(false), worker, event, message));
    } ZB_CATCH_ALL {
    }
}

// One thread per child: every line of the child's standard error ("\n" or "\r\n" removed,
// decoded lossily) becomes a PYTHON_STDERR line. Drains to the end of the stream, so one bad
// byte never leaves the child blocked on a full pipe. Closes `fd`.
inline void relay_simple_worker_stderr(int fd, std::size_t worker, PoolLogPtr log,
                                       std::shared_ptr<RelayDone> done) noexcept {
    pools::relay_lines(fd, true, [&](std::string_view line) {
        write_simple_log_line(log, worker, "PYTHON_STDERR", pools::utf8_lossy(line));
    });
    ::close(fd);
    log.reset();
    if (done) done->mark();
}

// ---------------------------------------------------------------------------------------------
// Tasks and acknowledgements
// ---------------------------------------------------------------------------------------------

struct SimpleTask {
    std::string date;
    std::string code;
};

// Every task is queued before the workers start; an empty queue is a closed channel. A task
// that never reached a child (its child was already gone) is handed back for another worker.
class SimpleTaskQueue {
public:
    explicit SimpleTaskQueue(std::vector<SimpleTask> tasks) : q_(std::make_move_iterator(tasks.begin()),
                                                                 std::make_move_iterator(tasks.end())) {}
    std::optional<SimpleTask> take() {
        std::lock_guard<std::mutex> g(mu_);
        if (q_.empty()) return std::nullopt;
        SimpleTask t = std::move(q_.front());
        q_.pop_front();
        return t;
    }
    void give_back(SimpleTask t) {
        std::lock_guard<std::mutex> g(mu_);
        q_.push_front(std::move(t));
    }
    std::size_t remaining() {
        std::lock_guard<std::mutex> g(mu_);
        return q_.size();
    }

private:
    std::mutex mu_;
    std::deque<SimpleTask> q_;
};

struct Ack {};
using CompletionChannel = pools::ResultChannel<Ack>;

// Lines of the child's standard output through one buffer of 8192 bytes kept for the life of
// the child: bytes up to and including "\n", or up to the end of the stream.
class AckReader {
public:
    explicit AckReader(int fd) noexcept : fd_(fd) {}
    // False on a read error, or when `stop` (asked every 50 ms while nothing arrives) turned
    // true; aborted() then tells the two apart. At the end of the stream the line holds what was
    // left (often nothing) and at_eof() turns true.
    bool read_line(std::string& line, const std::atomic<bool>* stop = nullptr) {
        line.clear();
        for (;;) {
            if (pos_ < len_) {
                const char* b = buf_ + pos_;
                const void* nl = std::memchr(b, '\n', len_ - pos_);
                std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1 : len_ - pos_;
                line.append(b, take);
                pos_ += take;
                if (nl) return true;
            }
            if (eof_) return true;
            if (stop && !wait_readable(*stop)) return false;
            ssize_t r = ::read(fd_, buf_, sizeof buf_);
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            pos_ = 0;
            len_ = static_cast<std::size_t>(r);
            if (r == 0) eof_ = true;
        }
    }
    bool at_eof() const noexcept { return eof_ && pos_ >= len_; }
    bool aborted() const noexcept { return aborted_; }

private:
    // Waits until a read would not block; false once `stop` is true (aborted_ set) or poll fails.
    bool wait_readable(const std::atomic<bool>& stop) {
        for (;;) {
            if (stop.load()) {
                aborted_ = true;
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    int fd_;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    bool aborted_ = false;
};

// The line, trimmed of leading and trailing whitespace, is exactly "DONE".
inline bool is_done_line(std::string_view line) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!line.empty() && ws(line.front())) line.remove_prefix(1);
    while (!line.empty() && ws(line.back())) line.remove_suffix(1);
    return line == "DONE";
}

// ---------------------------------------------------------------------------------------------
// Worker thread
// ---------------------------------------------------------------------------------------------

inline constexpr int kStartAttempts = 3;  // script writing and spawning, with back-off

struct SimpleWorkerInputs {
    std::size_t id = 0;
    std::string code_text;
    std::string interpreter;
    SimpleTaskQueue* tasks = nullptr;
    CompletionChannel* done = nullptr;
    PoolLogPtr log;
    pools::RunDir* dir = nullptr;
    const std::vector<std::string>* env = nullptr;
    pools::TaskIssues* issues = nullptr;  // the tasks whose child ended during them
    const std::atomic<bool>* cancel = nullptr;  // set by the driver on Ctrl-C
    pools::MemoryShortage* shortage = nullptr;  // an allocation that failed here stops the run
};

struct SimpleWorkerOutcome {
    bool child_started = false;
};

// Waits for the child to leave after its stop frame and reaps it. When the run is cancelled the
// wait is cut short: a child inside a task gets SIGINT (the task's `finally` blocks run), and
// any child still there half a second later is killed; at the interpreter's exit it is killed at
// once. Returns the wait status.
inline int end_simple_child(pid_t pid, bool in_task, const std::atomic<bool>* cancel) {
    using clock = std::chrono::steady_clock;
    while (!(cancel && cancel->load()))
        if (pools::wait_child_exit(pid, clock::now() + std::chrono::milliseconds(100))) return pools::reap(pid);
    if (pools::exit_begun()) ::kill(pid, SIGKILL);
    if (in_task) ::kill(pid, SIGINT);
    if (!pools::wait_child_exit(pid, clock::now() + std::chrono::milliseconds(500))) ::kill(pid, SIGKILL);
    return pools::reap(pid);
}

// How long a worker whose child SIGINT ended waits for the run's cancel before it takes the end
// for a death of its own: a terminal's Ctrl-C reaches the children and the caller together, and
// the driver notices it within about 100 ms.
inline constexpr std::chrono::milliseconds kCtrlCGrace{2000};

// Whether `status` is an end by SIGINT that the run's cancel follows within kCtrlCGrace.
inline bool ended_by_run_interrupt(int status, const std::atomic<bool>* cancel) {
    if (!cancel || !WIFSIGNALED(status) || WTERMSIG(status) != SIGINT) return false;
    const auto end = std::chrono::steady_clock::now() + kCtrlCGrace;
    while (!cancel->load()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The body of a worker thread. Nothing escapes it but a forced unwind of the thread, which goes on
// to the thread's start.
inline void run_simple_worker(SimpleWorkerInputs in, SimpleWorkerOutcome& outcome) {
    // The process's signals go to the interpreter's thread; a broken pipe is an EPIPE here.
    pools::block_all_signals();

    struct SenderGuard {
        CompletionChannel* ch;
        ~SenderGuard() { ch->sender_done(); }
    } sender_guard{in.done};

    try {
        auto log = [&](std::string_view event, const std::string& msg) { write_simple_log_line(in.log, in.id, event, msg); };
        const std::string script_name =
            std::string(pools::worker_script_prefix(pools::ScriptKind::Simple)) + std::to_string(in.id) + ".py";
        const std::string script_path = in.dir->path() + "/" + script_name;
        const std::string script = pools::worker_script_text(pools::ScriptKind::Simple, 0);

        // 1-2: script and child, each tried a few times with growing pauses.
        pools::Child child;
        bool started = false;
        for (int attempt = 1; attempt <= kStartAttempts && !started; ++attempt) {
            if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100 << (attempt - 2)));
            if (int e = in.dir->write_file(script_name, script)) {
                log("SCRIPT_CREATE", std::string("创建脚本失败: ") + std::strerror(e));
                continue;
            }
            if (int e = pools::spawn_child(in.interpreter, {script_path}, *in.env, child, true)) {
                log("PROCESS_START", std::string("启动Python进程失败: ") + std::strerror(e));
                in.dir->remove_file(script_name);
                continue;
            }
            started = true;
        }
        if (!started) return;

        // From here on the child and its relay are ended whatever way the thread leaves (an
        // allocation that failed): no child is left unreaped, no thread object joinable.
        std::shared_ptr<RelayDone> relay_done;
        zb::common::Thread relay;
        struct ChildGuard {
            pools::Child& c;
            zb::common::Thread& relay;
            std::shared_ptr<RelayDone>& done;
            bool reaped = false;
            ~ChildGuard() {
                if (!reaped && c.pid > 0) {
                    ::kill(c.pid, SIGKILL);
                    pools::reap(c.pid);
                }
                c.close_in();
                c.close_out();
                c.close_err();
                if (relay.joinable()) {
                    if (done) pools::join_relay_within(relay, *done, std::chrono::milliseconds(300));
                    else relay.detach();
                }
            }
        } guard{child, relay, relay_done};

        // 3: the relay owns the child's standard error from here on.
        try {
            relay_done = std::make_shared<RelayDone>();
            relay = zb::common::Thread([counted = pools::PoolThreadCount(), fd = child.err, id = in.id, log = in.log,
                                 done = relay_done]() mutable {
                relay_simple_worker_stderr(fd, id, std::move(log), std::move(done));
            });
            child.err = -1;
        } ZB_CATCH_ALL {
            pools::discard_child(child);
            guard.reaped = true;
            in.dir->remove_file(script_name);
            log("PROCESS_START", "启动Python进程失败: stderr relay thread could not start");
            return;
        }
        outcome.child_started = true;

        // 4-5: one request, one acknowledgement line.
        std::optional<SimpleTask> died_in;      // the task the child ended during
        std::optional<SimpleTask> stopped_in;  // the task a Ctrl-C of the run cut short
        bool unsent = false;                   // the child had gone before a task reached it (given back)
        // What the loop found wrong with a child that has gone: logged once it is known that the
        // run's Ctrl-C did not end it.
        std::vector<std::pair<const char*, std::string>> held;
        auto cancelled = [&] { return (in.cancel && in.cancel->load()) || (in.shortage && in.shortage->noted()); };
        try {
            AckReader reader(child.out);
            std::string line;
            for (;;) {
                if (cancelled()) break;
                std::optional<SimpleTask> task = in.tasks->take();
                if (!task) break;
                std::vector<uint8_t> doc;
                try {
                    doc = pools::write_simple_task_request(in.code_text, task->date, task->code);
                } catch (const std::bad_alloc&) {
                    if (in.shortage) in.shortage->note(pools::MemoryShortage::Where::Request, in.code_text.size());
                    in.tasks->give_back(std::move(*task));
                    break;
                } catch (const std::exception& e) {
                    log("SERIALIZE", "任务(date=" + task->date + ", code=" + task->code + ")序列化失败: " + e.what());
                    continue;
                }
                if (doc.size() > 0xffffffffULL) {
                    log("SERIALIZE", "任务(date=" + task->date + ", code=" + task->code + ")序列化失败: 请求超过4GiB");
                    continue;
                }
                const uint32_t n = static_cast<uint32_t>(doc.size());
                const uint8_t head[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
                // A child that is gone never saw the task: it goes back to the other workers.
                if (!pools::write_all(child.in, head, sizeof head)) {
                    held.emplace_back("COMMUNICATION", "写入任务长度失败");
                    unsent = true;
                    in.tasks->give_back(std::move(*task));
                    break;
                }
                if (!pools::write_all(child.in, doc.data(), doc.size())) {
                    held.emplace_back("COMMUNICATION", "写入任务数据失败");
                    unsent = true;
                    in.tasks->give_back(std::move(*task));
                    break;
                }
                if (!reader.read_line(line, in.cancel) || !pools::mp::utf8_valid(line)) {
                    if (reader.aborted()) {
                        stopped_in = std::move(task);
                        break;
                    }
                    held.emplace_back("COMMUNICATION", "读取确认信号失败");
                    if (reader.at_eof()) died_in = std::move(task);
                    break;
                }
                if (!is_done_line(line)) {
                    // The child's output has ended: it will answer nothing more.
                    if (reader.at_eof()) {
                        held.emplace_back("PROTOCOL", "收到异常确认信号: " + line);
                        died_in = std::move(task);
                        break;
                    }
                    log("PROTOCOL", "收到异常确认信号: " + line);
                    continue;
                }
                in.done->send(Ack{});
            }
        } catch (const std::bad_alloc&) {
            // Out of memory in the loop: the run stops, and this child is still ended below.
            if (in.shortage) in.shortage->note(pools::MemoryShortage::Where::Other, 0);
        }

        // 6: stop frame, wait, clean up.
        pools::send_stop_frame(child.in);
        child.close_in();
        const int status = end_simple_child(child.pid, stopped_in.has_value(), in.cancel);
        guard.reaped = true;
        in.dir->remove_file(script_name);
        // A child that the terminal's Ctrl-C ended before the run noticed it was stopped by the
        // interrupt like the others: its task is INTERRUPT, and nothing went wrong with it.
        // A task that never reached the child is not named.
        if (!stopped_in && (died_in || unsent) && ended_by_run_interrupt(status, in.cancel)) {
            stopped_in = std::move(died_in);
            died_in.reset();
            held.clear();
        }
        for (const auto& [event, message] : held) log(event, message);
        if (stopped_in)
            log("INTERRUPT", "任务(date=" + stopped_in->date + ", code=" + stopped_in->code + ")因中断未完成");
        // A task whose child ended during it is named in the log and in the run's warning.
        if (died_in) {
            const std::string how = pools::child_end_text(status);
            log("PROCESS_DIED", "任务(date=" + died_in->date + ", code=" + died_in->code + ")未完成: " + how);
            if (in.issues) in.issues->record(pools::TaskIssues::Kind::Lost, died_in->date, died_in->code, how);
        }
        child.close_out();
        // Normally the relay meets the end of the stream as soon as the child has exited; a
        // process the callable left behind may keep it open, and then the relay goes on alone.
        pools::join_relay_within(relay, *relay_done, std::chrono::milliseconds(cancelled() ? 300 : 2000));
    } catch (const std::bad_alloc&) {
        // Nothing escapes a worker thread: a failed allocation stops the run with MemoryError.
        if (in.shortage) in.shortage->note(pools::MemoryShortage::Where::Other, 0);
    } ZB_CATCH_ALL {
        // Nothing else escapes a worker thread; the run goes on with the others.
    }
}

}  // namespace zb::simple
