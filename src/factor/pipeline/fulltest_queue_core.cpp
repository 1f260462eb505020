// The full-test queue's driver: the done directory, the task list and what is already done, the
// worker threads, the markers of the replies as they arrive and the progress lines.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/forced_unwind.hpp"
#include "core/thread_start.hpp"
#include "core/stop_token.hpp"
#include "engine/ipc/frame_io.hpp"
#include "engine/ipc/interpreter_check.hpp"
#include "engine/ipc/pool_log.hpp"
#include "engine/ipc/run_dir.hpp"
#include "factor/pipeline/fulltest_done.hpp"
#include "factor/pipeline/fulltest_message_text.hpp"
#include "factor/pipeline/fulltest_queue.hpp"
#include "factor/pipeline/fulltest_workers.hpp"

namespace zb::redo_r4 {

namespace pl = zb::pools;

namespace {

// Writes a console line to fd 1 at once; false with errno set when it cannot be written.
bool console_line(const std::string& text) { return pl::write_all(1, text.data(), text.size()); }

}  // namespace

Result<FulltestOutcome> run_fulltest_queue(const FulltestSettings& s) {
    // 1: the clock.
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - t0; };

    // 2: the done directory.
    auto prepared = prepare_fulltest_done_dir(s.cache_root, s.resume);
    if (!prepared.ok()) return prepared.error();
    const std::string done_dir = std::move(prepared.value());

    // 3-4: factor list and task list.
    const std::vector<std::string> factors = fulltest_factor_list(s.gap5_selected, s.gap1_selected);
    std::vector<FulltestTaskRecord> tasks = fulltest_task_list(s.gap5_selected, s.gap1_selected);
    if (auto e = fulltest_task_list_error(tasks)) return *e;
    const uint64_t total = tasks.size();

    // 5: resume.
    FulltestOutcome out;
    std::deque<FulltestTaskRecord> queue;
    for (auto& t : tasks) {
        if (s.resume && fulltest_marker_exists(done_dir, t)) {
            ++out.restored;
            count_fulltest_bucket(out.buckets, t.stage, t.gap);
        } else {
            queue.push_back(std::move(t));
        }
    }
    const uint64_t pending = queue.size();

    // 6: the start line.
    if (!console_line(fulltest_start_line(pl::local_time_text(false), pending, total, out.restored)))
        return runtime_error("刷新 fulltest 启动进度失败: " + err_text(errno));

    auto progress = [&]() -> bool {
        return console_line(
            fulltest_progress_line(pl::local_time_text(false), out.processed, out.restored, total, elapsed(), out.buckets));
    };

    // 7: nothing to run.
    if (pending == 0) {
        if (!progress()) return runtime_error("刷新 fulltest 进度失败: " + err_text(errno));
        console_line("\n");
        return out;
    }

    // 8: the workers. A project root that is no directory could never give them the research
    // package: that is said before any process starts.
    {
        struct stat st {};
        if (::stat(s.project_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return runtime_error("fulltest 项目根目录 " + s.project_root +
                                 " 不存在或不是目录: worker 进程从那里导入研究包 vellum_kit。请把环境变量 "
                                 "REDO_R4_PROJECT_ROOT 设为研究包所在的目录，或在那个目录中启动Python");
    }
    pl::RunDir dir;
    if (int e = dir.create("zembra_fulltest_", kFulltestScriptPrefix)) return runtime_error("创建 fulltest worker 脚本失败: " + err_text(e));
    const uint64_t count = std::min<uint64_t>(std::max<uint64_t>(total, 1), s.fulltest_jobs);
    FulltestTaskQueue task_queue(std::move(queue));
    FulltestResultChannel channel(static_cast<std::size_t>(count));
    std::atomic<bool> stop{false}, drop{false};
    FulltestStartGate gate;
    FulltestWorkerShared shared;
    shared.gate = &gate;
    shared.queue = &task_queue;
    shared.channel = &channel;
    shared.stop = &stop;
    shared.drop = &drop;
    shared.dir = &dir;
    shared.python_path = s.python_path;
    shared.script = fulltest_worker_script(s.project_root);
    shared.exit_grace = s.exit_grace;
    shared.stall_grace = s.stall_grace;
    shared.verbose = s.verbose;
    shared.env = fulltest_worker_env(s, factors);

    std::string failure;
    std::vector<zb::common::Thread> workers;
    workers.reserve(static_cast<std::size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        try {
            workers.emplace_back(fulltest_worker_loop, static_cast<std::size_t>(i), std::ref(shared));
        } catch (const std::exception& e) {
            // The threads not started give up their sending ends; the started ones see the stop.
            stop.store(true);
            for (uint64_t j = i; j < count; ++j) channel.sender_done();
            failure = std::string("创建 fulltest worker 线程失败: ") + e.what();
            break;
        }
    }

    // The interpreter is checked while the children start: one that cannot import msgpack or
    // the research package fails the call before any task is sent. A failure of a worker ends
    // the check (the worker's error is the call's); Ctrl-C ends it too.
    const common::StopToken interrupt = common::current_stop_token();
    if (failure.empty()) {
        bool interrupted = false;
        std::optional<std::string> bad;
        try {
            bad = check_fulltest_interpreter(s.python_path, s.project_root, shared.env, [&] {
                if (interrupt.poll()) interrupted = true;
                return interrupted || stop.load();
            });
        } ZB_CATCH_ALL {  // the threads run: nothing may leave here but the gate's answer
        }
        if (interrupted) {
            drop.store(true);
            failure = common::stopped().message;
        } else if (bad && !stop.load()) {
            failure = std::move(*bad);
        }
    }
    gate.set(failure.empty() ? FulltestStartGate::State::Open : FulltestStartGate::State::Closed);

    // 9: collect until every queued task is recorded. Any failure stops the queue; the workers
    // then finish the task in hand, and what they still deliver is not recorded.
    // Ctrl-C is such a failure, except that the tasks in hand are dropped (their children killed).
    while (failure.empty() && out.processed < pending) {
        if (interrupt.poll()) {
            drop.store(true);
            failure = common::stopped().message;
            break;
        }
        if (!channel.wait_for(std::chrono::milliseconds(50))) continue;
        std::optional<FulltestResultMessage> m = channel.recv();
        if (!m) {
            failure = "fulltest worker 通道提前关闭";
            break;
        }
        if (m->failed) {
            // A child ended by SIGINT is taken for the caller's Ctrl-C (which reaches the whole
            // process group) when the caller's own interrupt comes within the grace period; any
            // failure gives way to an interrupt already pending.
            if (m->child_sigint ? pl::stop_comes_within(interrupt, pl::kProbeInterruptGrace) : interrupt.poll()) {
                drop.store(true);
                failure = common::stopped().message;
            } else {
                failure = std::move(m->error);
            }
            break;
        }
        failure = write_fulltest_marker(done_dir, m->task);
        if (!failure.empty()) break;
        count_fulltest_bucket(out.buckets, m->task.stage, m->task.gap);
        ++out.processed;
        if (!progress()) failure = "刷新 fulltest 进度失败: " + err_text(errno);
    }
    if (!failure.empty()) stop.store(true);
    channel.receiver_done();  // what still comes is not recorded

    // 10: every worker has sent its stop frame and reaped its child. Ctrl-C during the wait ends
    // it at once: the children still running are killed and reaped, the markers written stay.
    while (!channel.wait_for(std::chrono::milliseconds(50))) {
        if (!drop.load() && interrupt.poll()) {
            drop.store(true);
            stop.store(true);
        }
    }
    for (auto& w : workers) w.join();
    dir.remove();
    console_line("\n");
    if (!failure.empty()) return runtime_error(std::move(failure));
    return out;
}

}  // namespace zb::redo_r4
