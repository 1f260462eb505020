// Cooperative cancellation of one call: a `StopSource` owned by whoever watches for Ctrl-C, the
// `StopToken`s it hands out, and the token of the call the current thread is working for.
// Python-free.
//
//   const auto stop = zb::common::current_stop_token();   // once, on the kernel's own thread
//   for (std::size_t w = 0; w < windows; ++w) {
//       if (stop.stop_requested()) return zb::common::stopped();  // per window, never per element
//       ...
//   }
//
// A stopped kernel may return anything (its result is dropped by the caller that asked it to
// stop), but it must leave no thread, child process or file behind. Outside a watched call the
// current token never stops, so a kernel called from anywhere else runs to its end as before.
//
// A watched call runs its kernel on the thread it came in on. Its token carries the call's
// `StopWatch`: a poll on that thread runs the watcher's check (the binding layer's: the
// interpreter's signal handlers) once per tick of the poll clock, a counter that the binding
// layer advances every few milliseconds while watched calls run. Between ticks a poll costs two
// relaxed loads and a compare; on any other thread the watcher is never run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if !(defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__)))
#include <pthread.h>
#endif

#include "core/error.hpp"

namespace zb::common {

class StopSource;

// The poll clock (see above). Only its changes matter, never its value.
alignas(64) inline std::atomic<std::uint32_t> g_poll_clock{0};

// What tells threads apart without a call into the C library.
inline const void* this_thread_tag() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
    return __builtin_thread_pointer();
#else
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(pthread_self()));
#endif
}

// The watcher of one call, living on the stack of the thread the call came in on (its owner).
// `check` runs on the owner only (`now_asked` for poll(), else on a tick); it sets the flag of the
// call's source when the call must stop.
class StopWatch {
public:
    using Check = void (*)(StopWatch&, bool now_asked);
    StopWatch(Check check, bool may_block) noexcept
        : owner_(this_thread_tag()), check_(check), may_block_(may_block),
          seen_(g_poll_clock.load(std::memory_order_relaxed)) {}
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    bool owned_here() const noexcept { return this_thread_tag() == owner_; }
    // Whether the check may wait (for the interpreter lock): such a check is not run inside the
    // tasks of a parallel loop, where the calling thread may be running another caller's work.
    bool may_block() const noexcept { return may_block_; }
    // On a poll that saw the clock move: the owner takes the tick and runs the check.
    __attribute__((noinline)) void on_tick() noexcept {
        if (!owned_here()) return;
        seen_.store(g_poll_clock.load(std::memory_order_relaxed), std::memory_order_relaxed);
        check_(*this, false);
    }
    // For poll(): the owner runs the check at once.
    void check_now() noexcept {
        if (!owned_here()) return;
        seen_.store(g_poll_clock.load(std::memory_order_relaxed), std::memory_order_relaxed);
        check_(*this, true);
    }
    bool ticked() const noexcept {
        return g_poll_clock.load(std::memory_order_relaxed) != seen_.load(std::memory_order_relaxed);
    }

private:
    const void* owner_;
    Check check_;
    bool may_block_;
    std::atomic<std::uint32_t> seen_;  // the clock's value at the owner's last check
};

// A cheap view of a stop flag; default-constructed it never stops.
class StopToken {
public:
    StopToken() noexcept = default;
    // The flag; on the watched call's own thread, once per tick of the poll clock, the watcher's
    // check first.
    bool stop_requested() const noexcept {
        if (flag_ == nullptr) return false;
        if (flag_->load(std::memory_order_relaxed)) return true;
        if (watch_ == nullptr || !watch_->ticked()) return false;
        watch_->on_tick();
        return flag_->load(std::memory_order_relaxed);
    }
    bool stop_possible() const noexcept { return flag_ != nullptr; }
    // The same flag without the watcher's check: what other threads get.
    StopToken unwatched() const noexcept { return StopToken(flag_, nullptr); }
    // What the tasks of a parallel loop get: the watcher stays unless its check may wait.
    StopToken for_tasks() const noexcept {
        return (watch_ != nullptr && watch_->may_block()) ? unwatched() : *this;
    }
    // For a driver that waits on the thread the call came in on (every ~50 ms): runs the
    // watcher's check now, then answers like stop_requested(). Elsewhere the same as it.
    bool poll() const {
        if (watch_ != nullptr && !(flag_ != nullptr && flag_->load(std::memory_order_relaxed))) watch_->check_now();
        return stop_requested();
    }

private:
    friend class StopSource;
    StopToken(const std::atomic<bool>* flag, StopWatch* watch) noexcept : flag_(flag), watch_(watch) {}
    const std::atomic<bool>* flag_ = nullptr;
    StopWatch* watch_ = nullptr;
};

// A token looked at every `every` units of work, for loops whose pieces (a group, a window, a date)
// can be as large as the whole input: the loop counts what it did, and only a count that reached
// `every` since the last look costs a poll. Count per row or per inner run, not per element, where
// the innermost loop must stay plain.
//
//   zb::common::StopEvery stop(zb::common::current_stop_token());
//   for (...) { ...; if (stop.after(row_length)) return zb::common::stopped(); }
inline constexpr std::size_t kStopEveryWork = std::size_t{1} << 16;

class StopEvery {
public:
    explicit StopEvery(StopToken token, std::size_t every = kStopEveryWork) noexcept
        : token_(token), every_(every == 0 ? 1 : every) {}
    // Counts `units` more of work; true when the token was looked at and is set.
    bool after(std::size_t units) noexcept {
        done_ += units;
        if (done_ < every_) return false;
        done_ = 0;
        return token_.stop_requested();
    }
    // Looks at the token now, whatever the count.
    bool now() noexcept {
        done_ = 0;
        return token_.stop_requested();
    }
    const StopToken& token() const noexcept { return token_; }

private:
    StopToken token_;
    std::size_t every_;
    std::size_t done_ = 0;
};

// The flag itself. It must outlive every token handed out (the watcher joins the kernel first).
class StopSource {
public:
    StopSource() noexcept = default;
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    StopToken token() const noexcept { return StopToken(&flag_, nullptr); }
    // A token whose polls on the watcher's own thread run its check (see StopToken).
    StopToken watched_token(StopWatch& watch) const noexcept { return StopToken(&flag_, &watch); }
    void request_stop() noexcept { flag_.store(true, std::memory_order_relaxed); }
    bool stop_requested() const noexcept { return flag_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

namespace detail {
inline StopToken& current_stop_slot() noexcept {
    thread_local StopToken token;
    return token;
}
}  // namespace detail

// The token of the call this thread works for (a never-stopping token when there is none).
inline StopToken current_stop_token() noexcept { return detail::current_stop_slot(); }

// Makes `token` the current one of this thread for the scope's lifetime.
class StopScope {
public:
    explicit StopScope(StopToken token) noexcept : saved_(detail::current_stop_slot()) {
        detail::current_stop_slot() = token;
    }
    ~StopScope() { detail::current_stop_slot() = saved_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopToken saved_;
};

// What a stopped kernel returns in place of its result; the watcher drops it and raises the
// interpreter's own exception (KeyboardInterrupt) instead, so no user ever sees this text.
inline PendingPyError stopped() { return runtime_error("call stopped"); }

}  // namespace zb::common
