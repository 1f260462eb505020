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
// it. `thread_ending()` tells holders of Python references to leave Python alone then (the
// process is ending: leaking is right). It is up from the moment a forced unwind passes a
// ZB_CATCH_ALL, and while the thread waits to take the interpreter lock back (see
// binding::detail::retake_lock), the wait a forced unwind starts from; it is down everywhere else.
//
// No forced unwind starts inside a task of a parallel loop, whose scheduler would catch it: the
// tasks run Python-free kernels, and the one check of theirs that may take the lock back (the
// Ctrl-C check of a call that released it) is left out of tasks (StopToken::for_tasks). A call
// that keeps the lock runs its Ctrl-C check in tasks on the interpreter's main thread only, the
// thread that runs the interpreter's exit and so is never ended by it.
#pragma once

#include <cxxabi.h>

#include <atomic>

namespace zb::common {

namespace detail {
inline thread_local bool thread_ending_flag = false;
// How many threads have their flag up. A holder's release reads it first: one load of a global,
// where the thread-local flag costs a call into the dynamic loader in a shared library.
inline std::atomic<int> threads_ending{0};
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
