// Ctrl-C for long calls. `run_interruptible(f)` runs the Python-free kernel f() on a parked
// runner thread (kept for the process, one per concurrent call) while the calling thread waits in
// slices of 50 ms and lets the interpreter run its signal handlers after each slice
// (PyErr_CheckSignals). The calling thread keeps the interpreter lock while it waits, as these
// functions always have; a call that has always computed without the lock passes
// `CallLock::Released`, and then the lock is released for each slice and taken back for the check. When a handler
// raises (KeyboardInterrupt from SIGINT), the call's stop token is set; the kernel, polling
// `zb::common::current_stop_token()` per window, column, pair block or task, winds down and
// returns, its result is dropped, and the exception stays set for the caller to return NULL.
//
//   auto r = run_interruptible([&] { return zb::stats::kernel(view, ...); });
//   if (!r) return nullptr;                       // interrupted: the handler's exception is set
//   return ret(std::move(*r), ...);
//   // or in one step: return ret_interruptible([&] { return kernel(...); }, convert);
//
// f must not touch any Python object. An exception f throws is rethrown on the calling thread.
// `signal_raised()` is the check for loops that hold the lock themselves.
#pragma once

#include "binding/binding.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "core/stop_token.hpp"

namespace zb::py {

// How long the calling thread waits between two signal checks.
inline constexpr std::chrono::milliseconds kSignalCheckSlice{50};

// Runs the interpreter's pending signal handlers (the lock held). True when one raised: its
// exception is set and the caller unwinds with it. Cheap when nothing is pending.
inline bool signal_raised() { return PyErr_CheckSignals() != 0; }

namespace detail {

// A parked thread that runs one call's kernel at a time. Runners are kept for the life of the
// process (like the default pool's threads), so a call costs a hand-over, not a thread start,
// and its kernel finds a warm thread. A runner idles on its own condition variable; nothing of a
// finished job is touched after `finished` is set.
class CallRunner {
public:
    // An idle runner of this process, or a new one (std::system_error when no thread can start).
    static CallRunner* acquire() {
        (void)fork_handlers;
        auto& f = free_list();
        {
            std::lock_guard<std::mutex> g(f.mu);
            while (!f.idle.empty()) {
                CallRunner* r = f.idle.back();
                f.idle.pop_back();
                if (r->pid_ == ::getpid()) return r;  // a runner inherited through fork has no thread
            }
        }
        auto* r = new CallRunner();
        try {
            std::thread(&CallRunner::loop, r).detach();
        } catch (...) {
            delete r;
            throw;
        }
        return r;
    }
    static void release(CallRunner* r) {
        auto& f = free_list();
        std::lock_guard<std::mutex> g(f.mu);
        f.idle.push_back(r);
    }
    void start(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> g(mu_);
            job_ = std::move(job);
            finished_.store(false, std::memory_order_relaxed);
            has_job_.store(true, std::memory_order_release);
        }
        cv_.notify_all();  // no system call when the runner is still looking (not parked)
    }
    // True once the job has returned (waits at most `d`). With `look` it first looks for the end
    // for up to kSpin without sleeping, so that a short job costs no wake-up of this thread.
    bool wait_for(std::chrono::milliseconds d, bool look = false) {
        if (look && spin_until([&] { return finished_.load(std::memory_order_acquire); })) return true;
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, d, [&] { return finished_.load(std::memory_order_relaxed); });
    }

private:
    struct FreeList {
        std::mutex mu;
        std::vector<CallRunner*> idle;
    };
    static FreeList& free_list() {
        static auto* f = new FreeList();
        return *f;
    }
    // A fork never finds the list half changed: it waits for the list's lock and both processes
    // release it. The runners the child inherits have no thread there and are passed over.
    static void lock_before_fork() noexcept { free_list().mu.lock(); }
    static void unlock_after_fork() noexcept { free_list().mu.unlock(); }
    static inline const int fork_handlers = ::pthread_atfork(&lock_before_fork, &unlock_after_fork, &unlock_after_fork);
    // How long a thread looks at a flag before it sleeps on the condition variable: a runner for
    // its next job after one ended (calls in a loop then find it awake), the calling thread for
    // the end of its job (a short call then needs no wake-up to return). A wake-up of a sleeping
    // thread costs tens of microseconds, on a virtual machine often more.
    static constexpr std::chrono::microseconds kSpin{50};
    template <class Pred>
    static bool spin_until(Pred&& done) noexcept {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        do {
            for (int i = 0; i < 64; ++i) {
                if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
        } while (std::chrono::steady_clock::now() < until);
        return done();
    }
    void loop() noexcept {
        for (;;) {
            spin_until([&] { return has_job_.load(std::memory_order_acquire); });
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> g(mu_);
                cv_.wait(g, [&] { return has_job_.load(std::memory_order_relaxed); });
                job = std::move(job_);
                job_ = nullptr;
                has_job_.store(false, std::memory_order_relaxed);
            }
            job();          // the job catches what its kernel throws
            job = nullptr;  // drop its captures before the caller may return
            {
                std::lock_guard<std::mutex> g(mu_);
                finished_.store(true, std::memory_order_release);
            }
            cv_.notify_all();
        }
    }
    pid_t pid_ = ::getpid();
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_;
    std::atomic<bool> has_job_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace detail

// Whether the calling thread keeps the interpreter lock while the kernel runs.
enum class CallLock { Held, Released };

template <class F>
std::optional<std::invoke_result_t<F&>> run_interruptible(F&& f, CallLock lock = CallLock::Held) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "run_interruptible needs a kernel that returns a value");
    zb::common::StopSource source;
    std::optional<R> out;
    std::exception_ptr failure;
    detail::CallRunner* runner = nullptr;
    try {
        runner = detail::CallRunner::acquire();
    } catch (const std::system_error&) {
        // No thread to spare: run on this thread, the lock held, as an unwatched call.
        return std::optional<R>(f());
    }
    runner->start([&] {
        zb::common::StopScope scope(source.token());
        try {
            out.emplace(f());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    bool interrupted = false;
    for (bool first = true;; first = false) {
        bool finished;
        if (lock == CallLock::Released) {
            AllowThreads nogil;
            finished = runner->wait_for(kSignalCheckSlice, first);
        } else {
            finished = runner->wait_for(kSignalCheckSlice, first);
        }
        if (finished) break;
        if (!interrupted && signal_raised()) {
            interrupted = true;
            source.request_stop();
        }
    }
    detail::CallRunner::release(runner);
    if (interrupted) return std::nullopt;
    if (failure) std::rethrow_exception(failure);
    return out;
}

// For a Python-free driver that waits on the calling thread anyway (a result channel, in slices
// of about 50 ms) and must not add a thread: f() runs here with the interpreter lock released;
// each `current_stop_token().poll()` of the driver takes the lock back for the signal check and
// sets the stop token when a handler raised. nullopt: interrupted, the handler's exception set.
namespace detail {
struct HereWatch {
    zb::common::StopSource source;
    PyThreadState* saved = nullptr;
    std::thread::id owner;
    bool raised = false;
    static void check(void* ctx) {
        auto* w = static_cast<HereWatch*>(ctx);
        if (w->raised || std::this_thread::get_id() != w->owner || w->saved == nullptr) return;
        PyEval_RestoreThread(w->saved);
        w->raised = signal_raised();
        w->saved = PyEval_SaveThread();
        if (w->raised) w->source.request_stop();
    }
};
}  // namespace detail

template <class F>
std::optional<std::invoke_result_t<F&>> run_watched_here(F&& f) {
    using R = std::invoke_result_t<F&>;
    detail::HereWatch w;
    w.owner = std::this_thread::get_id();
    std::optional<R> out;
    {
        zb::common::StopScope scope(w.source.watched_token(&detail::HereWatch::check, &w));
        w.saved = PyEval_SaveThread();
        try {
            out.emplace(f());
        } catch (...) {
            PyEval_RestoreThread(w.saved);
            throw;
        }
        PyEval_RestoreThread(w.saved);
        w.saved = nullptr;
    }
    if (w.raised) return std::nullopt;
    return out;
}

// run_interruptible over a kernel returning Result<T>, then `ret` with `convert`.
template <class F, class C>
PyObject* ret_interruptible(F&& f, C&& convert) {
    auto r = run_interruptible(std::forward<F>(f));
    if (!r) return nullptr;
    return ret(std::move(*r), std::forward<C>(convert));
}

// run_interruptible for calls whose size may be small: a `short_call` (one sized to end well before
// a Ctrl-C would be felt to wait on it) runs f() here, without the hand-over to a runner.
template <class F>
std::optional<std::invoke_result_t<F&>> run_interruptible_unless_short(bool short_call, F&& f) {
    if (short_call) return f();
    return run_interruptible(std::forward<F>(f));
}

// The same with `ret` and `convert`, for a kernel returning Result<T>.
template <class F, class C>
PyObject* ret_interruptible_unless_short(bool short_call, F&& f, C&& convert) {
    if (short_call) return ret(f(), std::forward<C>(convert));
    return ret_interruptible(std::forward<F>(f), std::forward<C>(convert));
}

}  // namespace zb::py
