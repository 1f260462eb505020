// The interpreter's exit while pool runs go on (on daemon threads). Python-free.
//
// At its exit the interpreter ends its daemon threads, a pool's driver among them, and the
// process then runs its static destructors: the threads a run started (workers, monitor,
// collector, standard-error relays) must not run on under them. So the exit's first step (the
// module's atexit callback, run before the interpreter ends any thread) calls
// `stop_runs_for_exit()`: every run is stopped as a Ctrl-C stops it (no task is handed out, every
// child is ended and reaped, what was received is stored), and the exit waits, a bounded time,
// until every thread the runs started has ended. The children are killed at once then: the
// reply of a task under way would not be read anyway. A run that registers later is stopped at
// once. A relay that a process left behind still holds open after that parks for good
// (`park_if_exit_passed`) instead of touching anything.
//
// Every thread of a run is started with a `PoolThreadCount` in its callable: counted from before
// its start to the end of its body.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>

namespace zb::pools {

namespace exit_detail {

struct Entry {
    void (*stop)(void*) noexcept = nullptr;
    void* ctx = nullptr;
    Entry* prev = nullptr;
    Entry* next = nullptr;
};

// Plain globals with nothing to destroy: they are used while the process runs its destructors.
inline std::mutex runs_mu;
inline Entry* runs = nullptr;   // under runs_mu
inline bool exiting = false;    // under runs_mu
inline std::atomic<long> threads{0};
inline std::atomic<bool> begun{false};
inline std::atomic<bool> wait_over{false};

// A forked child has none of its parent's runs or threads.
inline void after_fork_in_child() noexcept {
    new (&runs_mu) std::mutex;
    runs = nullptr;
    threads.store(0, std::memory_order_relaxed);
}
inline const int fork_handler = ::pthread_atfork(nullptr, nullptr, &after_fork_in_child);

}  // namespace exit_detail

// How long the exit waits for the runs' threads: the collector stores what it holds, and a
// relay of a child's standard error ends with the stream.
inline constexpr std::chrono::milliseconds kExitWait{5000};

// Held by the callable of every thread a run starts (moved in with it).
class PoolThreadCount {
public:
    PoolThreadCount() noexcept { exit_detail::threads.fetch_add(1, std::memory_order_relaxed); }
    PoolThreadCount(PoolThreadCount&& o) noexcept : held_(o.held_) { o.held_ = false; }
    PoolThreadCount(const PoolThreadCount&) = delete;
    PoolThreadCount& operator=(const PoolThreadCount&) = delete;
    PoolThreadCount& operator=(PoolThreadCount&&) = delete;
    ~PoolThreadCount() {
        if (held_) exit_detail::threads.fetch_sub(1, std::memory_order_release);
    }

private:
    bool held_ = true;
};

// A run, registered for its life: `stop` (noexcept, outliving this object) is called once by the
// exit, at once when the exit has already begun.
class RunExitStop {
public:
    template <class Stop>
    explicit RunExitStop(Stop& stop) noexcept {
        entry_.stop = [](void* ctx) noexcept { (*static_cast<Stop*>(ctx))(); };
        entry_.ctx = &stop;
        bool now;
        {
            std::lock_guard<std::mutex> g(exit_detail::runs_mu);
            entry_.next = exit_detail::runs;
            if (entry_.next) entry_.next->prev = &entry_;
            exit_detail::runs = &entry_;
            now = exit_detail::exiting;
        }
        if (now) stop();
    }
    RunExitStop(const RunExitStop&) = delete;
    RunExitStop& operator=(const RunExitStop&) = delete;
    ~RunExitStop() {
        std::lock_guard<std::mutex> g(exit_detail::runs_mu);
        if (entry_.prev) entry_.prev->next = entry_.next;
        else if (exit_detail::runs == &entry_) exit_detail::runs = entry_.next;
        if (entry_.next) entry_.next->prev = entry_.prev;
    }

private:
    exit_detail::Entry entry_;
};

// Run once at the start of the interpreter's exit: stops every run and waits, at most kExitWait,
// until none of their threads is left.
inline void stop_runs_for_exit() noexcept {
    exit_detail::begun.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> g(exit_detail::runs_mu);
        exit_detail::exiting = true;
        for (exit_detail::Entry* e = exit_detail::runs; e; e = e->next) e->stop(e->ctx);
    }
    const auto end = std::chrono::steady_clock::now() + kExitWait;
    while (exit_detail::threads.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    exit_detail::wait_over.store(true, std::memory_order_release);
}

// Whether the exit has begun stopping the runs: their children are then killed without a wait.
inline bool exit_begun() noexcept { return exit_detail::begun.load(std::memory_order_acquire); }

// A thread of a run that is still going once the exit stopped waiting for it never returns: the
// process is ending under it.
inline void park_if_exit_passed() noexcept {
    if (!exit_detail::wait_over.load(std::memory_order_acquire)) return;
    for (;;) ::pause();
}

}  // namespace zb::pools
