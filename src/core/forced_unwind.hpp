// A thread that is ended with pthread_exit unwinds its stack with a forced unwind
// (abi::__forced_unwind). The interpreter ends its daemon threads that way at its exit, when one
// of them takes the interpreter lock back. The unwind must run to the thread's start: a handler
// that catches it and does not rethrow it aborts the process ("exception not rethrown"), and so
// does a noexcept frame it meets (std::terminate). Python-free.
//
// Every catch-all of this library is written ZB_CATCH_ALL, which passes a forced unwind on before
// anything else sees it; tests/core/test_forced_unwind.py fails on a plain catch-all below src/.
//
//   try {
//       ...
//   } ZB_CATCH_ALL {
//       // any other exception
//   }
//
// A thread being ended holds no interpreter lock, and the interpreter is being torn down under
// it. `thread_ending()` is up from the moment a forced unwind passes a ZB_CATCH_ALL, and while
// the thread waits to take the interpreter lock back (binding::detail::retake_lock), the wait a
// forced unwind starts from; it is down everywhere else. A forced unwind may also start inside a
// call into Python (the interpreter's own loop takes the lock back), out of sight of both: once
// the interpreter's exit has started (`note_exit_started`, run by the exiting thread before it
// ends any other), every other thread counts as one that may be ended at any moment.
// `leave_python_alone()` tells holders of Python references to leave them then (the process is
// ending: leaking is right).
//
// No forced unwind starts inside a task of a parallel loop, whose scheduler would catch it: the
// tasks run Python-free kernels, and the one check of theirs that may take the lock back (the
// Ctrl-C check of a call that released it) is left out of tasks (StopToken::for_tasks). A call
// that keeps the lock runs its Ctrl-C check in tasks on the interpreter's main thread only, the
// thread that runs the interpreter's exit and so is never ended by it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cxxabi.h>

namespace zb::common {

namespace detail {
inline thread_local bool thread_ending_flag = false;
// Threads whose flag is up, plus one once the exit has started. A holder's release reads it
// first: one load of a global, where the thread-local flag costs a call into the dynamic loader
// in a shared library.
inline std::atomic<int> threads_ending{0};
inline std::atomic<bool> exit_started{false};
inline pthread_t exit_thread{};  // written before exit_started is set
}  // namespace detail

// True while this thread is being ended, or waits for the interpreter lock (see above).
inline bool thread_ending() noexcept {
    return detail::threads_ending.load(std::memory_order_relaxed) != 0 && detail::thread_ending_flag;
}

// Raised by a forced unwind seen on this thread, and around a lock retake.
inline void set_thread_ending(bool on) noexcept {
    if (detail::thread_ending_flag == on) return;
    detail::thread_ending_flag = on;
    detail::threads_ending.fetch_add(on ? 1 : -1, std::memory_order_relaxed);
}

// Run once by the thread that runs the interpreter's exit, at its start.
inline void note_exit_started() noexcept {
    if (detail::exit_started.load(std::memory_order_relaxed)) return;
    detail::exit_thread = pthread_self();
    detail::exit_started.store(true, std::memory_order_release);
    detail::threads_ending.fetch_add(1, std::memory_order_relaxed);
}

// Whether a holder of Python references on this thread must leave them: the thread is being
// ended, or the interpreter's exit runs on another thread (see above).
inline bool leave_python_alone() noexcept {
    if (detail::threads_ending.load(std::memory_order_relaxed) == 0) return false;
    if (detail::thread_ending_flag) return true;
    return detail::exit_started.load(std::memory_order_acquire) && !pthread_equal(detail::exit_thread, pthread_self());
}

}  // namespace zb::common

// `try { ... } ZB_CATCH_ALL { ... }`: a catch-all that rethrows a forced unwind first. In a
// noexcept function the rethrow ends in std::terminate, as the unwind would at that frame anyway;
// such functions take no lock back and run no Python code, so no forced unwind starts below them
// (the compiler's note that the rethrow terminates is silenced for them).
#define ZB_CATCH_ALL                                                \
    catch (const ::abi::__forced_unwind&) {                         \
        ::zb::common::set_thread_ending(true);                      \
        _Pragma("GCC diagnostic push")                              \
        _Pragma("GCC diagnostic ignored \"-Wterminate\"") throw;    \
        _Pragma("GCC diagnostic pop")                               \
    }                                                               \
    catch (...)
