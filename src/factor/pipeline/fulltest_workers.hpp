// The worker threads of the full-test queue: each keeps one worker process, sends it one task at
// a time and hands every reply, or the failure that stops the run, to the driver. Python-free.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/ipc/channels.hpp"
#include "engine/ipc/run_dir.hpp"
#include "factor/pipeline/fulltest_queue.hpp"

namespace zb::redo_r4 {

// The worker scripts' names in the run directory: this, the worker's number, ".py".
inline constexpr const char* kFulltestScriptPrefix = "redo_r4_fulltest_worker_";

// What a worker thread hands the driver: a reply to the task it sent, or an error text.
struct FulltestResultMessage {
    bool failed = false;
    std::string error;
    // The failure's child was ended by SIGINT: a terminal's Ctrl-C reaches the whole process
    // group, so this may be the caller's own interrupt rather than a failed task.
    bool child_sigint = false;
    FulltestTaskRecord task;
    RedoR4FulltestWorkerResult reply;
};

using FulltestResultChannel = pools::ResultChannel<FulltestResultMessage>;

class FulltestTaskQueue {
public:
    explicit FulltestTaskQueue(std::deque<FulltestTaskRecord> q) : q_(std::move(q)) {}
    std::optional<FulltestTaskRecord> take() {
        std::lock_guard<std::mutex> g(mu_);
        if (q_.empty()) return std::nullopt;
        FulltestTaskRecord t = std::move(q_.front());
        q_.pop_front();
        return t;
    }

private:
    std::mutex mu_;
    std::deque<FulltestTaskRecord> q_;
};

// The interpreter check runs beside the children's starts: a worker sends its first task only
// once the check has answered, and none when it failed.
class FulltestStartGate {
public:
    enum class State { Pending, Open, Closed };
    void set(State s) {
        {
            std::lock_guard<std::mutex> g(mu_);
            state_ = s;
        }
        cv_.notify_all();
    }
    // The check's answer; Pending when the run is stopping before it came.
    State wait(const std::atomic<bool>& stop, const std::atomic<bool>& drop) {
        std::unique_lock<std::mutex> g(mu_);
        while (state_ == State::Pending && !stop.load() && !drop.load()) cv_.wait_for(g, std::chrono::milliseconds(20));
        return state_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Pending;
};

// What every worker thread shares with the driver; the driver outlives every worker thread.
struct FulltestWorkerShared {
    FulltestTaskQueue* queue = nullptr;
    FulltestResultChannel* channel = nullptr;
    std::atomic<bool>* stop = nullptr;
    std::atomic<bool>* drop = nullptr;  // Ctrl-C: the tasks in hand are dropped, their children killed
    pools::RunDir* dir = nullptr;
    FulltestStartGate* gate = nullptr;
    std::string python_path;
    std::string script;
    std::vector<std::string> env;
    std::chrono::milliseconds exit_grace{60000};
    std::chrono::milliseconds stall_grace{2000};
    bool verbose = false;
};

// The body of one worker thread: it ends having released its sending end, its child reaped.
void fulltest_worker_loop(std::size_t n, FulltestWorkerShared& sh) noexcept;

}  // namespace zb::redo_r4
