// The full-test queue's worker threads and the relay of their processes' standard error.
#include "factor/pipeline/fulltest_workers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "engine/ipc/child_process.hpp"
#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/relay_done.hpp"
#include "factor/pipeline/fulltest_message_text.hpp"

namespace zb::redo_r4 {

namespace pl = zb::pools;

namespace {

// Relay lines of different workers never interleave: each is one write under this lock.
std::mutex& stderr_lock() {
    static std::mutex mu;
    return mu;
}

// The end of one worker's child: the stop frame, both protocol pipes closed (a child still
// writing meets a broken pipe instead of a full one), the exit awaited for the grace period,
// then a kill; the child is always reaped. The relay gets a moment to pass on the last lines.
void shut_down_child(pl::Child& c, std::chrono::milliseconds grace, const std::shared_ptr<pl::RelayDone>& relay_done,
                     std::thread& relay) noexcept {
    pl::send_stop_frame(c.in);
    c.close_in();
    c.close_out();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!pl::child_has_exited(c.pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!pl::child_has_exited(c.pid)) ::kill(c.pid, SIGKILL);
    pl::reap(c.pid);
    c.pid = -1;
    c.close_err();
    try {
        // A process the child left behind may hold its standard error open: the relay then goes on alone.
        pl::join_relay_within(relay, *relay_done, std::chrono::seconds(2));
    } catch (...) {
    }
}

void worker_body(std::size_t n, FulltestWorkerShared& sh) {
    auto fail = [&](std::string text) {
        sh.stop->store(true);
        FulltestResultMessage m;
        m.failed = true;
        m.error = std::move(text);
        sh.channel->send(std::move(m));
    };

    // 1-2: the script and the child.
    const std::string script_name = "redo_r4_fulltest_worker_" + std::to_string(n) + ".py";
    if (int e = sh.dir->write_file(script_name, sh.script)) {
        fail("创建 fulltest worker 脚本失败: " + err_text(e));
        return;
    }
    pl::Child child;
    if (int e = pl::spawn_child(sh.python_path, {sh.dir->path() + "/" + script_name}, sh.env, child)) {
        sh.dir->remove_file(script_name);
        fail("启动 fulltest worker 失败: " + err_text(e));
        return;
    }

    // 3: the relay owns the child's standard error.
    auto relay_done = std::make_shared<pl::RelayDone>();
    std::thread relay;
    try {
        const int fd = child.err;
        const bool verbose = sh.verbose;
        relay = std::thread([fd, n, verbose, relay_done] {
            pl::block_all_signals();
            relay_fulltest_worker_stderr(fd, n, verbose);
            relay_done->mark();
        });
        child.err = -1;
    } catch (...) {
        pl::discard_child(child);
        sh.dir->remove_file(script_name);
        fail("启动 fulltest worker 失败: stderr relay thread could not start");
        return;
    }

    // Whatever happens below, the child is stopped and reaped and the script removed.
    struct Cleanup {
        pl::Child& c;
        FulltestWorkerShared& sh;
        const std::string& script;
        std::shared_ptr<pl::RelayDone>& done;
        std::thread& relay;
        ~Cleanup() {
            shut_down_child(c, sh.drop->load() ? std::chrono::milliseconds(0) : sh.exit_grace, done, relay);
            sh.dir->remove_file(script);
        }
    } cleanup{child, sh, script_name, relay_done, relay};

    // 4-5: one task at a time; the stop flag is read only between tasks.
    if (sh.stop->load()) return;
    const pid_t pid = child.pid;
    // A child that has exited while a process it started keeps its output open would never
    // deliver the end of the stream: its exit ends the read instead.
    auto child_gone = [&] { return sh.drop->load() || (pl::child_has_exited(pid) && !pl::readable_now(child.out)); };
    for (;;) {
        std::optional<FulltestTaskRecord> task = sh.queue->take();
        if (!task) return;
        auto doc = encode_fulltest_task(*task);
        if (!doc.ok()) {
            fail(doc.error().message);
            return;
        }
        if (!pl::send_frame(child.in, doc.value())) {
            fail("发送 fulltest 任务失败: " + err_text(errno ? errno : EIO));
            return;
        }
        std::vector<uint8_t> buf;
        bool at_length = false;
        const pl::IoStatus st = pl::read_frame(child.out, buf, child_gone, &at_length);
        if (st != pl::IoStatus::Ok) {
            const std::string why =
                st == pl::IoStatus::Aborted ? "worker process exited, its output still held open" : pl::io_status_text(st);
            fail(std::string(at_length ? "读取 fulltest worker 结果长度失败: " : "读取 fulltest worker 结果失败: ") + why);
            return;
        }
        FulltestResultMessage m;
        std::string err;
        if (!decode_fulltest_worker_result(buf.data(), buf.size(), m.reply, err)) {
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

void relay_fulltest_worker_stderr(int fd, std::size_t index, bool verbose) noexcept {
    const std::string prefix = "[Redo R4 Fulltest][worker " + std::to_string(index) + "] ";
    pl::relay_lines(fd, verbose, [&](std::string_view line) {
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
        } catch (...) {
        }
    } catch (...) {
        sh.stop->store(true);
    }
    sh.channel->sender_done();
}

}  // namespace zb::redo_r4
