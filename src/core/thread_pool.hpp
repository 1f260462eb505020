// Work-stealing thread pools: a dedicated pool of n threads built for one call
// (`ThreadPoolHandle`, a oneTBB task arena), the process-wide default pool, and the routine that
// turns a failed pool build into the RuntimeError the user sees. Python-free.
//
//   auto built = zb::common::build_pool(n);           // Result<ThreadPoolHandle>
//   if (!built) return std::move(built.error());      // RuntimeError "创建线程池失败: ..."
//   built->run([&] { zb::common::parallel_for_index(0, c, [&](std::size_t i) { ... }); });
//
// Parallel algorithms called inside `run` use that pool; the pool is dropped with its handle.
// They carry the caller's stop token (core/stop_token.hpp) into their tasks;
// parallel_for_index_or_stop also skips the indices not started once it is set.
//
// A process made by fork() after this library had entered the scheduler has none of its threads,
// and the scheduler's state it inherited may be held by threads that no longer exist; entering it
// there hangs. Such a process runs every pool's work on the calling thread (`scheduler_usable()`
// says which kind of process this is). The pools keep their sizes, so work cut into parts by the
// pool's size is cut as before, and no result depends on the thread that ran a part: the results
// are the same bits. Code that calls oneTBB directly asks first.
//
// Asking first also keeps a process that is short of threads (address space nearly full, a pids
// limit) alive: the scheduler may start only the workers that were shown to fit
// (detail::WorkerBudget), and the work runs on those, the calling thread at least, with the same
// bits.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/thread_start.hpp"

#if defined(ZEMBRA_HAVE_TBB) && ZEMBRA_HAVE_TBB
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#define ZB_POOL_TBB 1
#else
#define ZB_POOL_TBB 0
#endif

namespace zb::common {

using ::zb::PendingPyError;
using ::zb::Result;

// Upper bound on a pool's requested concurrency. A larger request is served as a request of this
// size; the threads that run it are bounded again when the pool is built, at max(16, CPUs).
inline constexpr std::size_t kMaxPoolThreads = 1024;

// The two message prefixes callers use for a failed build.
inline constexpr std::string_view kPoolBuildFailedPrefix = "创建线程池失败: ";
inline constexpr std::string_view kPoolCreateFailedPrefix = "线程池创建失败: ";

enum class PoolBuildErrorKind : int {
    GlobalPoolAlreadyInitialized = 0,
    CurrentThreadInAnotherPool = 1,
    ThreadStartFailed = 2,  // a worker thread failed to start; carries the OS error text
};

// Why a pool could not be built.
struct PoolBuildError {
    PoolBuildErrorKind kind = PoolBuildErrorKind::ThreadStartFailed;
    std::string io_text;  // ThreadStartFailed: the operating system's error text

    std::string display() const {
        switch (kind) {
            case PoolBuildErrorKind::GlobalPoolAlreadyInitialized:
                return "The global thread pool has already been initialized.";
            case PoolBuildErrorKind::CurrentThreadInAnotherPool:
                return "The current thread is already part of another thread pool.";
            case PoolBuildErrorKind::ThreadStartFailed:
                break;
        }
        return io_text;
    }
};

// RuntimeError `prefix` + the build error's display text. Callers return it at once as the
// result of the call; no pool exists at that moment.
inline PendingPyError thread_pool_error_to_runtime_error(const PoolBuildError& err,
                                                         std::string_view prefix = kPoolBuildFailedPrefix) {
    std::string msg(prefix);
    msg += err.display();
    return PendingPyError{ErrKind::RuntimeError, std::move(msg)};
}

// Logical processors available to this process (its CPU affinity set), at least 1. Read once.
inline std::size_t logical_cpu_count() {
    static const std::size_t n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            const int c = CPU_COUNT(&set);
            if (c > 0) return static_cast<std::size_t>(c);
        }
        const unsigned h = std::thread::hardware_concurrency();
        return h > 0 ? static_cast<std::size_t>(h) : std::size_t{1};
    }();
    return n;
}

namespace detail {

// Positive decimal integer in ZEMBRA_NUM_THREADS, or 0 when unset, empty, zero or not a number.
inline std::size_t env_thread_count() {
    const char* s = std::getenv("ZEMBRA_NUM_THREADS");
    if (!s || !*s) return 0;
    std::size_t v = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        const std::size_t d = static_cast<std::size_t>(*p - '0');
        if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) return kMaxPoolThreads;
        v = v * 10 + d;
    }
    return v;
}

// Where this process stands with the scheduler: 0 never entered, 1 entered (by this process, or
// by its parent before a fork that could not disturb it), 2 forked after it was entered.
inline std::atomic<int> scheduler_state{0};

inline void scheduler_after_fork_in_child() noexcept {
    if (scheduler_state.load(std::memory_order_relaxed) == 1) scheduler_state.store(2, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any thread of ours exists.
inline const int scheduler_fork_handler = ::pthread_atfork(nullptr, nullptr, &scheduler_after_fork_in_child);

#if ZB_POOL_TBB
// The scheduler's library sets itself up at its first use, allocating as it goes, in code that
// ends the process when an allocation fails there. It is used once when this library is loaded,
// with memory there (a read of its settings: no thread is started, nothing is limited), so that a
// process forked later, or one short of memory later, finds it set up.
inline bool warm_scheduler() noexcept {
    try {
        (void)tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        (void)tbb::global_control::active_value(tbb::global_control::thread_stack_size);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
inline const bool scheduler_warmed = warm_scheduler();
#endif

// Size of the pool the calling thread is running in (0: none of ours).
inline std::size_t& current_pool_slot() noexcept {
    thread_local std::size_t size = 0;
    return size;
}

class PoolScope {
public:
    explicit PoolScope(std::size_t n) noexcept : saved_(current_pool_slot()) { current_pool_slot() = n; }
    ~PoolScope() { current_pool_slot() = saved_; }
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    std::size_t saved_;
};

// Test hook: a failure the next pool build reports instead of building.
struct InjectedBuildFailure {
    std::mutex mu;
    std::optional<PoolBuildError> next;
};
inline InjectedBuildFailure& injected_build_failure() {
    static auto* f = new InjectedBuildFailure();
    return *f;
}

#if ZB_POOL_TBB
// Address space a worker takes besides its stack once it runs (this library's thread-local
// storage, about 50 KiB, the scheduler's data for the thread, its first allocations), proven
// with its stack.
inline constexpr std::size_t kWorkerReserve = std::size_t{1} << 20;

// The worker threads the scheduler may start. It starts them lazily, when work comes, on the
// thread that hands the work over or on a worker it has just started, and a worker that cannot
// start there (no memory for its stack, no thread left to the process) ends the process or
// leaves the scheduler waiting for it. So the scheduler is never let start a worker that has not
// been shown to fit: its global limit on parallelism (max_allowed_parallelism, workers + 1) is
// held at 1 + the workers proven, and a proof is made by starting that many threads with the
// scheduler's stack size at once (probe_thread_room), then letting the scheduler start its own
// at once, in their place. Once started, its workers sleep between calls and are reused for the
// life of the process; no further worker is started while the limit stays. A process short of
// threads runs with the workers it has (the calling thread at least) and tries again for the
// rest a second later. Pools keep their size for the split of the work, so the results are the
// same bits on any number of threads.
//
// The workers wanted are the scheduler's default (the CPU count - 1, or less when the host process
// limited it first), raised by a pool larger than that (allow_pool_parallelism); the limit never
// goes down while the process lives. A lower limit the host process set itself stays in force:
// the scheduler applies the smallest one.
struct WorkerBudget {
    std::mutex mu;
    std::atomic<bool> ready{false};    // the limit is in force: the scheduler may be entered
    std::atomic<bool> settled{false};  // every worker wanted is proven
    std::size_t wanted = 0;            // under mu, like the rest
    std::atomic<std::size_t> wanted_seen{0};  // `wanted`, for the check without mu
    std::atomic<std::size_t> granted{0};      // written under mu
    std::size_t stack_size = 0;
    tbb::global_control* limit = nullptr;  // kept for the process, like the default pool
    std::chrono::steady_clock::time_point next_try{};
};

inline WorkerBudget& worker_budget() noexcept {
    static WorkerBudget b;
    return b;
}

// Holds the limit at `workers` + 1. False (the old limit kept) when it cannot be allocated.
inline bool set_worker_limit(WorkerBudget& b, std::size_t workers) noexcept {
    try {
        auto* next = new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers + 1);
        delete b.limit;  // with both alive the smaller one would apply
        b.limit = next;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Lets the scheduler start its `workers` now, while their room is known to be there: every task
// of a parallel loop over workers + 1 indices waits (a short while at most) until all of them run.
inline void start_workers_now(std::size_t workers) noexcept {
    try {
        tbb::task_arena arena(static_cast<int>(workers + 1));
        std::atomic<std::size_t> arrived{0};
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        arena.execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<std::size_t>(0, workers + 1, 1),
                [&](const tbb::blocked_range<std::size_t>&) {
                    claim_thread_locals();
                    arrived.fetch_add(1);
                    while (arrived.load() < workers + 1 && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::yield();
                },
                tbb::simple_partitioner());
        });
    } catch (const std::exception&) {
        // The workers that started stay; the limit is what keeps the others from starting.
    }
}

// Proves what it can of the workers still wanted and raises the limit to them (under b.mu).
inline void grow_workers(WorkerBudget& b) noexcept {
    const std::size_t had = b.granted.load(std::memory_order_relaxed);
    const std::size_t more = probe_thread_room(b.wanted - had, b.stack_size, kWorkerReserve);
    if (more > 0 && set_worker_limit(b, had + more)) {
        b.granted.store(had + more, std::memory_order_release);
        start_workers_now(had + more);
    }
    const bool all = b.granted.load(std::memory_order_relaxed) >= b.wanted;
    if (!all) b.next_try = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    b.settled.store(all, std::memory_order_release);
}

// Whether the calling thread may go into the scheduler, wanting pools of up to `threads` threads
// (0: the default). False when the limit could not be put in force (no memory): the caller then
// runs its work on the calling thread. Proves more workers when wanted; a thread that finds
// another one proving goes on with the workers there are.
inline bool workers_ready(std::size_t threads = 0) noexcept {
    WorkerBudget& b = worker_budget();
    if (b.settled.load(std::memory_order_acquire) && threads <= b.wanted_seen.load(std::memory_order_relaxed) + 1)
        return true;
    std::unique_lock<std::mutex> g(b.mu, std::defer_lock);
    if (b.ready.load(std::memory_order_acquire)) {
        if (!g.try_lock()) return true;
    } else {
        g.lock();
    }
    if (!b.ready.load(std::memory_order_relaxed)) {
        // The scheduler's own values, read before this library's limit exists.
        const std::size_t dflt = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        b.stack_size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
        if (!set_worker_limit(b, 0)) return false;
        b.wanted = dflt > 1 ? dflt - 1 : 0;
        b.ready.store(true, std::memory_order_release);
    }
    if (threads > b.wanted + 1) {
        b.wanted = threads - 1;
        b.settled.store(false, std::memory_order_relaxed);
        b.next_try = {};
    }
    b.wanted_seen.store(b.wanted, std::memory_order_relaxed);
    if (b.granted.load(std::memory_order_relaxed) < b.wanted && std::chrono::steady_clock::now() >= b.next_try)
        grow_workers(b);
    return true;
}

// Worker threads a pool built now may use: those proven so far.
inline std::size_t workers_granted() noexcept {
    return worker_budget().granted.load(std::memory_order_acquire);
}

// Lets the scheduler serve a pool of n threads in full when its workers can start: the first pool
// larger than the workers wanted raises them to its size.
inline void allow_pool_parallelism(std::size_t n) noexcept { (void)workers_ready(n); }
#endif

}  // namespace detail

// False in a process forked after the scheduler was entered, and in a process that could not
// even allocate the scheduler's limit on workers (detail::workers_ready): its pools then run their
// work on the calling thread. Otherwise true, and the scheduler counts as entered from here on,
// so the caller may go into oneTBB. Three atomic loads once every worker wanted runs.
inline bool scheduler_usable() noexcept {
    (void)detail::scheduler_fork_handler;
#if ZB_POOL_TBB
    (void)detail::scheduler_warmed;
#endif
    int s = detail::scheduler_state.load(std::memory_order_acquire);
    // After the exchange s is still 0 when this call marked the entry, else the state it found.
    if (s == 0) detail::scheduler_state.compare_exchange_strong(s, 1);
    if (s == 2) return false;
#if ZB_POOL_TBB
    return detail::workers_ready();
#else
    return true;
#endif
}

// Size of the process-wide default pool: ZEMBRA_NUM_THREADS when it holds a positive integer,
// else the logical CPU count. Read at first use and kept for the process.
inline std::size_t default_pool_size() {
    static const std::size_t n = [] {
        std::size_t v = detail::env_thread_count();
        if (v == 0) v = logical_cpu_count();
        return v > kMaxPoolThreads ? kMaxPoolThreads : v;
    }();
    return n;
}

// Thread count of the pool the calling thread runs in: inside `ThreadPoolHandle::run` that
// pool's size, elsewhere (a Python thread) the default pool's size.
inline std::size_t current_pool_size() {
    const std::size_t n = detail::current_pool_slot();
    return n != 0 ? n : default_pool_size();
}

// Makes the next build_pool / try_build_pool in this library file fail with `err` (tests only:
// a healthy machine never fails to start threads).
inline void inject_pool_build_failure(PoolBuildError err) {
    auto& f = detail::injected_build_failure();
    std::lock_guard<std::mutex> lock(f.mu);
    f.next = std::move(err);
}

// A work-stealing pool with a fixed number of threads. Move-only; dropping it drops the pool.
class ThreadPoolHandle {
public:
    ThreadPoolHandle() = default;
    ThreadPoolHandle(ThreadPoolHandle&&) noexcept = default;
    ThreadPoolHandle& operator=(ThreadPoolHandle&&) noexcept = default;
    ThreadPoolHandle(const ThreadPoolHandle&) = delete;
    ThreadPoolHandle& operator=(const ThreadPoolHandle&) = delete;

    std::size_t size() const noexcept { return size_; }

    // Runs f() on the calling thread inside this pool and waits for it; the parallel algorithms
    // f starts (parallel_for_index, tbb::parallel_for, ...) use this pool's threads.
    template <class F>
    decltype(auto) run(F&& f) {
        detail::PoolScope scope(size_);
#if ZB_POOL_TBB
        if (arena_ && scheduler_usable()) return (growth_ ? grown_arena() : *arena_).execute(std::forward<F>(f));
#endif
        return std::forward<F>(f)();
    }

private:
    friend struct PoolFactory;
    std::size_t size_ = 1;
#if ZB_POOL_TBB
    // The arena of a kept pool that was built with fewer threads than its size, because fewer
    // workers were proven then (asking the scheduler for more than it may start makes it print a
    // warning): a wider one replaces it once more workers are proven, up to `width`. A replaced
    // arena stays (a call may still run in it), like the pool itself, for the process.
    struct Growth {
        std::mutex mu;
        std::atomic<tbb::task_arena*> current{nullptr};
        std::atomic<std::size_t> slots{0};
        std::size_t width = 0;
    };

    tbb::task_arena& grown_arena() {
        Growth& g = *growth_;
        const std::size_t want = std::min(g.width, detail::workers_granted() + 1);
        if (want > g.slots.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(g.mu);
            if (want > g.slots.load(std::memory_order_relaxed)) {
                try {
                    auto wider = std::make_unique<tbb::task_arena>(static_cast<int>(want));
                    wider->initialize();
                    g.current.store(wider.release(), std::memory_order_release);
                    g.slots.store(want, std::memory_order_release);
                } catch (const std::exception&) {
                    // The narrower arena serves this call, with the same bits.
                }
            }
        }
        return *g.current.load(std::memory_order_acquire);
    }

    std::unique_ptr<tbb::task_arena> arena_;
    std::unique_ptr<Growth> growth_;
#endif
};

// Outcome of try_build_pool: the pool, or the raw build error.
struct PoolBuildOutcome {
    std::optional<ThreadPoolHandle> pool;
    PoolBuildError error;
    bool ok() const noexcept { return pool.has_value(); }
};

struct PoolFactory {
    static PoolBuildOutcome build(std::size_t n, bool honour_injection = true, bool kept = false) {
        PoolBuildOutcome out;
        if (honour_injection) {
            auto& f = detail::injected_build_failure();
            std::lock_guard<std::mutex> lock(f.mu);
            if (f.next) {
                out.error = std::move(*f.next);
                f.next.reset();
                return out;
            }
        }
        if (n == 0) n = default_pool_size();
        if (n > kMaxPoolThreads) n = kMaxPoolThreads;
        ThreadPoolHandle h;
        h.size_ = n;
#if ZB_POOL_TBB
        if (!scheduler_usable()) {
            out.pool.emplace(std::move(h));
            return out;
        }
        try {
            // The fixed counts of the functions (at most 16) run at their size on any machine; a
            // still larger request keeps its size for the split of the work but runs on as many
            // threads as the machine has, as the scheduler would give it anyway.
            std::size_t slots = std::min(n, std::max<std::size_t>(16, logical_cpu_count()));
            detail::allow_pool_parallelism(slots);
            // A pool that finds fewer workers proven runs on those: asking the scheduler for more
            // would only make it print a warning. The process's default pool keeps its size and
            // gets the rest when they can start (a wider arena then).
            const std::size_t width = slots;
            slots = std::min(slots, detail::workers_granted() + 1);
            h.arena_ = std::make_unique<tbb::task_arena>(static_cast<int>(slots));
            h.arena_->initialize();
            if (kept && slots < width) {
                h.growth_ = std::make_unique<ThreadPoolHandle::Growth>();
                h.growth_->width = width;
                h.growth_->slots.store(slots);
                h.growth_->current.store(h.arena_.get());
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            out.error = PoolBuildError{PoolBuildErrorKind::ThreadStartFailed, e.what()};
            return out;
        }
#endif
        out.pool.emplace(std::move(h));
        return out;
    }
};

// Builds a dedicated pool of n threads (n = 0: the default pool's size), reporting the raw
// build error on failure.
inline PoolBuildOutcome try_build_pool(std::size_t n) { return PoolFactory::build(n); }

// Builds a dedicated pool of n threads; a failure is already the RuntimeError `prefix` + text.
inline Result<ThreadPoolHandle> build_pool(std::size_t n, std::string_view prefix = kPoolBuildFailedPrefix) {
    auto out = try_build_pool(n);
    if (!out.ok()) return thread_pool_error_to_runtime_error(out.error, prefix);
    return std::move(*out.pool);
}

// The process-wide default pool of default_pool_size() threads, built at first use and kept for
// the life of the process (never destroyed, so exit does not wait on its threads). A forked
// process that may not enter the scheduler gets a pool of the same size without threads of its
// own: the parent's may have been half built when the fork came.
inline ThreadPoolHandle& default_pool() {
    if (!scheduler_usable()) {
        static ThreadPoolHandle* serial =
            new ThreadPoolHandle(std::move(*PoolFactory::build(default_pool_size(), false, true).pool));
        return *serial;
    }
    static ThreadPoolHandle* pool = [] {
        auto out = PoolFactory::build(default_pool_size(), false, true);
        // A pool that cannot start its threads still runs its work on the calling thread.
        return new ThreadPoolHandle(out.ok() ? std::move(*out.pool) : ThreadPoolHandle());
    }();
    return *pool;
}

// body(lo, hi) for disjoint consecutive ranges that together cover [begin, end), split over the
// current pool's threads (the calling thread's pool inside run(), else the scheduler's default).
// A body walks its range in ascending order and may keep scratch state for the whole range.
// The calling thread's stop token (core/stop_token.hpp) is made current in every task, so the
// work of a range can look at it.
template <class Body>
void parallel_for_ranges(std::size_t begin, std::size_t end, Body&& body) {
    if (begin >= end) return;
#if ZB_POOL_TBB
    if (!scheduler_usable()) {
        body(begin, end);
        return;
    }
    const StopToken stop = current_stop_token().for_tasks();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end), [&](const tbb::blocked_range<std::size_t>& r) {
        claim_thread_locals();  // a worker that came after start_workers_now: before its first allocation
        StopScope scope(stop);
        body(r.begin(), r.end());
    });
#else
    body(begin, end);
#endif
}

// body(i) for every i in [begin, end), split as parallel_for_ranges splits. Each index runs
// exactly once.
template <class Body>
void parallel_for_index(std::size_t begin, std::size_t end, Body&& body) {
    parallel_for_ranges(begin, end, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i != hi; ++i) body(i);
    });
}

// parallel_for_index for work that may be cut short: once the calling thread's stop token is
// set, the indices not yet started are skipped (one relaxed load per index; an index is a task,
// file, column or window, never one element). Only for callers whose result is dropped when
// stopped, and whose later steps read nothing an index that did not run would have made.
template <class Body>
void parallel_for_index_or_stop(std::size_t begin, std::size_t end, Body&& body) {
    const StopToken stop = current_stop_token();
    parallel_for_index(begin, end, [&](std::size_t i) {
        if (!stop.stop_requested()) body(i);
    });
}

}  // namespace zb::common
