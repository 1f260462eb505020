// Ctrl-C for long calls. `run_interruptible(f)` runs the Python-free kernel f() on the calling
// thread with a watched stop token (core/stop_token.hpp): the kernel's polls on this thread run the
// interpreter's signal handlers (PyErr_CheckSignals) once per tick of the poll clock, which a ticker
// thread of this process advances every 10 ms while watched calls run. The calling thread keeps the
// interpreter lock while the kernel runs, as these functions always have, and the check then costs
// a load and a call; a call that has always computed without the lock passes `CallLock::Released`,
// and then the lock is taken back for the check every 50 ms. When a handler raises (KeyboardInterrupt
// from SIGINT), the call's stop token is set; the kernel, polling `zb::common::current_stop_token()`
// per window, column, pair block or task, winds down and returns, its result is dropped, and the
// exception stays set for the caller to return NULL. Nothing is handed to another thread, so a small
// call costs what the kernel costs.
//
//   auto r = run_interruptible([&] { return zb::stats::kernel(view, ...); });
//   if (!r) return nullptr;                       // interrupted: the handler's exception is set
//   return ret(std::move(*r), ...);
//   // or in one step: return ret_interruptible([&] { return kernel(...); }, convert);
//
// f must not touch any Python object. An exception f throws propagates with the lock held.
// Signals are handled on the interpreter's main thread only: a call on another thread runs its
// kernel unwatched. `signal_raised()` is the check for loops that hold the lock themselves.
#pragma once

#include "binding/binding.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "core/stop_token.hpp"

namespace zb::py {

// Runs the interpreter's pending signal handlers (the lock held). True when one raised: its
// exception is set and the caller unwinds with it. Cheap when nothing is pending.
inline bool signal_raised() { return PyErr_CheckSignals() != 0; }

// Whether the calling thread keeps the interpreter lock while the kernel runs.
enum class CallLock { Held, Released };

namespace detail {

// False when the calling thread is known not to be the interpreter's main thread, the only one
// whose signal check runs handlers (the lock held).
bool on_signal_thread() noexcept;

// The watcher of one call on its calling thread (the lock held when it is made and when it ends).
// It keeps the poll clock running while it lives.
class CallWatch : public zb::common::StopWatch {
public:
    explicit CallWatch(CallLock lock) noexcept;
    ~CallWatch();
    zb::common::StopToken token() noexcept { return source_.watched_token(*this); }
    // Around the kernel of a CallLock::Released call.
    void release_lock() noexcept { saved_ = PyEval_SaveThread(); }
    void take_lock() {
        PyThreadState* s = saved_;
        saved_ = nullptr;
        retake_lock(s);
    }
    bool raised() const noexcept { return raised_; }

private:
    static void check(zb::common::StopWatch& w, bool now_asked) noexcept;
    zb::common::StopSource source_;
    PyThreadState* saved_ = nullptr;  // set while a Released call's kernel runs
    std::uint32_t checked_at_ = 0;    // poll clock of the last check of a Released call
    bool raised_ = false;
};

}  // namespace detail

template <class F>
std::optional<std::invoke_result_t<F&>> run_interruptible(F&& f, CallLock lock = CallLock::Held) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "run_interruptible needs a kernel that returns a value");
    if (!detail::on_signal_thread()) {
        if (lock == CallLock::Released) {
            // The lock is taken back in a handler, not in a cleanup, when f throws: the retake may
            // end the thread (a daemon thread at the interpreter's exit), and a forced unwind
            // that starts in a cleanup terminates the process.
            std::optional<R> out;
            PyThreadState* state = PyEval_SaveThread();
            try {
                out.emplace(f());
            } ZB_CATCH_ALL {
                detail::retake_lock(state);
                throw;
            }
            detail::retake_lock(state);
            return out;
        }
        return std::optional<R>(f());
    }
    std::optional<R> out;
    detail::CallWatch w(lock);
    {
        zb::common::StopScope scope(w.token());
        if (lock == CallLock::Released) {
            w.release_lock();
            try {
                out.emplace(f());
            } ZB_CATCH_ALL {
                w.take_lock();
                throw;
            }
            w.take_lock();
        } else {
            out.emplace(f());
        }
    }
    if (w.raised()) return std::nullopt;
    return out;
}

// For a Python-free driver that waits on the calling thread anyway (a result channel, in slices
// of about 50 ms): f() runs here with the interpreter lock released, and each
// `current_stop_token().poll()` of the driver takes the lock back for the signal check at once.
// nullopt: interrupted, the handler's exception set.
template <class F>
std::optional<std::invoke_result_t<F&>> run_watched_here(F&& f) {
    return run_interruptible(std::forward<F>(f), CallLock::Released);
}

// run_interruptible over a kernel returning Result<T>, then `ret` with `convert`.
template <class F, class C>
PyObject* ret_interruptible(F&& f, C&& convert) {
    auto r = run_interruptible(std::forward<F>(f));
    if (!r) return nullptr;
    return ret(std::move(*r), std::forward<C>(convert));
}

}  // namespace zb::py
