// The full-test queue's worker threads and the relay of their processes' standard error.
#include "factor/pipeline/fulltest_workers.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "core/forced_unwind.hpp"
#include "core/thread_start.hpp"
#include "engine/ipc/child_process.hpp"
#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/relay_done.hpp"
#include "factor/pipeline/fulltest_message_text.hpp"

namespace zb::redo_r4 {

namespace pl = zb::pools;
using Clock = std::chrono::steady_clock;

namespace {

// Relay lines of different workers never interleave: each is one write under this lock.
std::mutex& stderr_lock() {
    static std::mutex mu;
    return mu;
}

// A worker's child and what its relay keeps of its standard error. `status` holds the wait
// status once the child is reaped (pid then -1).
struct WorkerChild {
    pl::Child c;
    int status = 0;
    bool reaped = false;
    std::shared_ptr<pl::RelayDone> relay_done = std::make_shared<pl::RelayDone>();
    std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
    zb::common::Thread relay;

    void kill_and_reap() noexcept {
        if (reaped || c.pid < 0) return;
        if (!pl::child_has_exited(c.pid)) ::kill(c.pid, SIGKILL);
        status = pl::reap(c.pid);
        reaped = true;
        c.pid = -1;
    }
    // Reaps the child once it has ended, waiting at most until `deadline`.
    bool reap_by(Clock::time_point deadline) noexcept {
        if (reaped) return true;
        if (c.pid < 0 || !pl::wait_child_exit(c.pid, deadline)) return false;
        status = pl::reap(c.pid);
        reaped = true;
        c.pid = -1;
        return true;
    }
};

// The end of one worker's child: the stop frame, both protocol pipes closed (a child still
// writing meets a broken pipe instead of a full one), the exit awaited for the grace period, or
// not at all once the call is interrupted, then a kill; the child is always reaped. The relay
// gets a moment to pass on the last lines.
void shut_down_child(WorkerChild& w, std::chrono::milliseconds grace, const std::atomic<bool>& drop) noexcept {
    pl::Child& c = w.c;
    if (!w.reaped) {
        pl::send_stop_frame(c.in);
        c.close_in();
        c.close_out();
        const auto deadline = Clock::now() + grace;
        while (!drop.load() && Clock::now() < deadline)
            if (w.reap_by(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)))) break;
        w.kill_and_reap();
    }
    c.close_in();
    c.close_out();
    c.close_err();
    try {
        // A process the child left behind may hold its standard error open: the relay then goes on alone.
        pl::join_relay_within(w.relay, *w.relay_done,
                              drop.load() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(2000));
    } ZB_CATCH_ALL {
    }
}

enum class ReplyStatus { Ok, Eof, Error, TooLarge, Interrupted, ChildGone, Stalled };

struct ReplyRead {
    ReplyStatus status = ReplyStatus::Ok;
    bool at_length = true;        // the failure struck while the length was read
    int error = 0;                // the errno of ReplyStatus::Error
    std::size_t got = 0;          // bytes of the reply received (length included)
    std::size_t expected = 4;     // bytes the reply has (known once its length is read)
};

// Reads one reply frame. While nothing arrives it looks every 50 ms: an interrupted call ends the
// read at once; a child that has exited while something else holds its output ends it; once the
// run is stopping, a reply that has begun and then sends nothing for `stall_grace` is given up.
// A reply that has not begun is a task still running: it is waited for without limit.
ReplyRead read_reply(int fd, std::vector<uint8_t>& out, pid_t pid, const FulltestWorkerShared& sh) {
    ReplyRead r;
    uint8_t head[4];
    auto last_byte = Clock::now();
    auto fill = [&](uint8_t* dst, std::size_t n) -> bool {
        std::size_t done = 0;
        while (done < n) {
            pollfd p{fd, POLLIN, 0};
            const int pr = ::poll(&p, 1, 50);
            if (pr < 0) {
                if (errno == EINTR) continue;
                r.status = ReplyStatus::Error;
                r.error = errno;
                return false;
            }
            if (pr == 0) {
                if (sh.drop->load()) {
                    r.status = ReplyStatus::Interrupted;
                    return false;
                }
                if (pl::child_has_exited(pid) && !pl::readable_now(fd)) {
                    r.status = ReplyStatus::ChildGone;
                    return false;
                }
                if (r.got > 0 && sh.stop->load() && Clock::now() - last_byte >= sh.stall_grace) {
                    r.status = ReplyStatus::Stalled;
                    return false;
                }
                continue;
            }
            const ssize_t k = ::read(fd, dst + done, n - done);
            if (k < 0) {
                if (errno == EINTR) continue;
                r.status = ReplyStatus::Error;
                r.error = errno;
                return false;
            }
            if (k == 0) {
                r.status = ReplyStatus::Eof;
                return false;
            }
            done += static_cast<std::size_t>(k);
            r.got += static_cast<std::size_t>(k);
            last_byte = Clock::now();
        }
        return true;
    };
    if (!fill(head, 4)) return r;
    const uint32_t n = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                       (static_cast<uint32_t>(head[2]) << 16) | (static_cast<uint32_t>(head[3]) << 24);
    r.at_length = false;
    r.expected = 4 + static_cast<std::size_t>(n);
    if (n > pl::kMaxFrameBytes) {
        r.status = ReplyStatus::TooLarge;
        return r;
    }
    out.resize(n);
    if (n > 0 && !fill(out.data(), n)) return r;
    r.status = ReplyStatus::Ok;
    return r;
}

// The reader's error after the fixed prefix.
std::string reply_error_text(const ReplyRead& r, const FulltestWorkerShared& sh) {
    switch (r.status) {
        case ReplyStatus::Ok: return "ok";
        case ReplyStatus::Eof: return pl::io_status_text(pl::IoStatus::Eof);
        case ReplyStatus::Error: return err_text(r.error);
        case ReplyStatus::TooLarge: return pl::io_status_text(pl::IoStatus::TooLarge);
        case ReplyStatus::Interrupted: return "aborted";
        case ReplyStatus::ChildGone: return "worker process exited, its output still held open";
        case ReplyStatus::Stalled:
            return "reply stalled: nothing more within " + std::to_string(sh.stall_grace.count()) + " ms after " +
                   std::to_string(r.got) + " of " + (r.at_length ? std::string("4 length") : std::to_string(r.expected)) +
                   " bytes, while the run was stopping";
    }
    return "";
}

// What the error adds after the reader's text: the task, how the child ended (awaited a moment
// when it is ending anyway; a stalled one is ended here) and the last lines of its standard error.
std::string what_happened(WorkerChild& w, const FulltestTaskRecord& task, bool first_task, bool end_child,
                          const FulltestWorkerShared& sh) {
    if (end_child) w.kill_and_reap();
    if (!sh.drop->load()) {
        w.reap_by(Clock::now() + std::chrono::seconds(1));
        if (w.reaped) w.relay_done->wait_for(std::chrono::milliseconds(500));  // the last lines
    }
    std::string out = "；任务 " + task.task_key + "（因子 " + in_quotes(task.factor_name) + "，" + task.stage + "，gap " +
                      std::to_string(task.gap) + "）；";
    out += w.reaped ? fulltest_child_end_text(w.status) : std::string("worker 进程仍在运行");
    const std::vector<std::string> lines = w.tail->lines();
    if (lines.empty()) {
        out += "；它的标准错误没有输出";
    } else {
        out += "；它的标准错误的最后 " + std::to_string(lines.size()) + " 行:";
        for (const std::string& l : lines) out += "\n    " + l;
    }
    if (first_task && w.reaped)
        out += "\n（worker 进程在回复第一个任务之前就结束了: 请确认解释器 " + sh.python_path +
               " 能导入研究包 vellum_kit 及其依赖（如 msgpack），或用参数 python_path 选择另一个Python解释器）";
    return out;
}

// Whether the child has been reaped and SIGINT ended it.
bool ended_by_sigint(const WorkerChild& w) noexcept {
    return w.reaped && WIFSIGNALED(w.status) && WTERMSIG(w.status) == SIGINT;
}

void worker_body(std::size_t n, FulltestWorkerShared& sh) {
    auto fail = [&](std::string text, bool child_sigint = false) {
        sh.stop->store(true);
        FulltestResultMessage m;
        m.failed = true;
        m.error = std::move(text);
        m.child_sigint = child_sigint;
        sh.channel->send(std::move(m));
    };

    // 1-2: the script and the child.
    const std::string script_name = kFulltestScriptPrefix + std::to_string(n) + ".py";
    if (int e = sh.dir->write_file(script_name, sh.script)) {
        fail("创建 fulltest worker 脚本失败: " + err_text(e));
        return;
    }
    WorkerChild w;
    if (int e = pl::spawn_child(sh.python_path, {sh.dir->path() + "/" + script_name}, sh.env, w.c)) {
        sh.dir->remove_file(script_name);
        fail("启动 fulltest worker 失败: " + err_text(e) + fulltest_interpreter_hint(sh.python_path));
        return;
    }

    // 3: the relay owns the child's standard error.
    try {
        const int fd = w.c.err;
        const bool verbose = sh.verbose;
        auto done = w.relay_done;
        auto tail = w.tail;
        w.relay = zb::common::Thread([fd, n, verbose, done, tail] {
            pl::block_all_signals();
            relay_fulltest_worker_stderr(fd, n, verbose, tail.get());
            done->mark();
        });
        w.c.err = -1;
    } ZB_CATCH_ALL {
        pl::discard_child(w.c);
        sh.dir->remove_file(script_name);
        fail("启动 fulltest worker 失败: stderr relay thread could not start");
        return;
    }

    // Whatever happens below, the child is stopped and reaped and the script removed. A child
    // whose reply failed is given a short grace only: it no longer keeps the protocol.
    bool reply_failed = false;
    struct Cleanup {
        WorkerChild& w;
        FulltestWorkerShared& sh;
        const std::string& script;
        const bool& reply_failed;
        ~Cleanup() {
            const auto grace = sh.drop->load() ? std::chrono::milliseconds(0)
                               : reply_failed  ? std::min(sh.exit_grace, std::chrono::milliseconds(1000))
                                               : sh.exit_grace;
            shut_down_child(w, grace, *sh.drop);
            sh.dir->remove_file(script);
        }
    } cleanup{w, sh, script_name, reply_failed};

    // The first task waits for the interpreter check; a failed check sends none, and the child,
    // which cannot import what it needs, gets the short grace.
    if (sh.gate != nullptr) {
        const FulltestStartGate::State g = sh.gate->wait(*sh.stop, *sh.drop);
        if (g == FulltestStartGate::State::Closed) reply_failed = true;
        if (g != FulltestStartGate::State::Open) return;
    }

    // 4-5: one task at a time; the stop flag is read only between tasks.
    if (sh.stop->load()) return;
    bool first_task = true;
    for (;;) {
        std::optional<FulltestTaskRecord> task = sh.queue->take();
        if (!task) return;
        auto doc = encode_fulltest_task(*task);
        if (!doc.ok()) {
            fail(doc.error().message);
            return;
        }
        if (!pl::send_frame(w.c.in, doc.value())) {
            const int e = errno ? errno : EIO;
            reply_failed = true;
            std::string text = "发送 fulltest 任务失败: " + err_text(e) + what_happened(w, *task, first_task, false, sh);
            fail(std::move(text), ended_by_sigint(w));
            return;
        }
        std::vector<uint8_t> buf;
        const ReplyRead rd = read_reply(w.c.out, buf, w.c.pid, sh);
        if (rd.status != ReplyStatus::Ok) {
            reply_failed = true;
            std::string text = std::string(rd.at_length ? "读取 fulltest worker 结果长度失败: " : "读取 fulltest worker 结果失败: ") +
                               reply_error_text(rd, sh);
            // A child that has ended, or is ended here for a stalled reply, is described; one that
            // sent a length beyond the bound is still writing and is simply shut down.
            if (rd.status != ReplyStatus::Interrupted && rd.status != ReplyStatus::TooLarge)
                text += what_happened(w, *task, first_task, rd.status == ReplyStatus::Stalled, sh);
            fail(std::move(text), ended_by_sigint(w));
            return;
        }
        first_task = false;
        FulltestResultMessage m;
        std::string err;
        if (!decode_fulltest_worker_result(buf.data(), buf.size(), m.reply, err)) {
            reply_failed = true;
            fail("解析 fulltest worker 结果失败: " + err);
            return;
        }
        if (m.reply.task_key != task->task_key) {
            fail("解析 fulltest worker 结果失败: 回复的 task_key " + in_quotes(m.reply.task_key) + " 与发送的任务 " +
                 in_quotes(task->task_key) + " 不符");
            return;
        }
        if (!m.reply.ok) {
            fail("fulltest 任务 " + m.reply.task_key + " 失败: " + (m.reply.error ? *m.reply.error : "未知错误"));
            return;
        }
        m.task = std::move(*task);
        if (!sh.channel->send(std::move(m))) {
            sh.stop->store(true);
            return;
        }
        if (sh.stop->load()) return;
    }
}

}  // namespace

void StderrTail::add(std::string_view line) {
    std::string kept = pl::utf8_lossy(line.substr(0, kLineBytes));
    if (line.size() > kLineBytes) kept += "…";
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::move(kept));
    while (lines_.size() > kLines) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return {lines_.begin(), lines_.end()};
}

// Drains `fd` to its end and hands each line's first bytes (at most `keep`, "\r\n" or "\n" taken
// off) to `emit`, so that a line without end costs no more memory than that.
template <class Emit>
void drain_line_heads(int fd, std::size_t keep, Emit&& emit) noexcept {
    try {
        char buf[8192];
        std::string head;
        bool cut = false;  // the current line is longer than `keep`
        auto end_line = [&] {
            if (!cut && !head.empty() && head.back() == '\r') head.pop_back();
            emit(std::string_view(head));
            head.clear();
            cut = false;
        };
        bool any = false;
        for (;;) {
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (r == 0) break;
            for (ssize_t i = 0; i < r; ++i) {
                if (buf[i] == '\n') {
                    end_line();
                    any = false;
                    continue;
                }
                any = true;
                if (head.size() <= keep) head += buf[i];
                else cut = true;
            }
        }
        if (any) end_line();
    } ZB_CATCH_ALL {
    }
}

void relay_fulltest_worker_stderr(int fd, std::size_t index, bool verbose, StderrTail* tail) noexcept {
    if (!verbose) {
        if (tail != nullptr) drain_line_heads(fd, StderrTail::kLineBytes, [&](std::string_view l) { tail->add(l); });
        else pl::relay_lines(fd, false, [](std::string_view) {});
        ::close(fd);
        return;
    }
    const std::string prefix = "[Redo R4 Fulltest][worker " + std::to_string(index) + "] ";
    pl::relay_lines(fd, true, [&](std::string_view line) {
        if (tail != nullptr) tail->add(line);
        std::string text = prefix + pl::utf8_lossy(line) + "\n";
        std::lock_guard<std::mutex> g(stderr_lock());
        pl::write_all(2, text.data(), text.size());
    });
    ::close(fd);
}

void fulltest_worker_loop(std::size_t n, FulltestWorkerShared& sh) noexcept {
    pl::block_all_signals();  // the process's signals go to the interpreter's thread; EPIPE here
    try {
        worker_body(n, sh);
    } catch (const std::exception& e) {
        sh.stop->store(true);
        try {
            FulltestResultMessage m;
            m.failed = true;
            m.error = std::string("fulltest worker 内部错误: ") + e.what();
            sh.channel->send(std::move(m));
        } ZB_CATCH_ALL {
        }
    } ZB_CATCH_ALL {
        sh.stop->store(true);
    }
    sh.channel->sender_done();
}

}  // namespace zb::redo_r4
