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
#pragma once

#include <atomic>

#include "core/error.hpp"

namespace zb::common {

class StopSource;

// A cheap view of a stop flag (one relaxed load per poll); default-constructed it never stops.
class StopToken {
public:
    StopToken() noexcept = default;
    bool stop_requested() const noexcept { return flag_ != nullptr && flag_->load(std::memory_order_relaxed); }
    bool stop_possible() const noexcept { return flag_ != nullptr; }
    // For a driver that waits on the thread the call came in on (every ~50 ms): runs the
    // watcher's check first when the source has one (the binding layer's: the interpreter's
    // signal handlers), then answers like stop_requested(). Elsewhere the same as it.
    // The same flag without the watcher's check: what other threads get.
    StopToken unwatched() const noexcept { return StopToken(flag_, nullptr, nullptr); }
    bool poll() const {
        if (watch_ != nullptr && !stop_requested()) watch_(watch_ctx_);
        return stop_requested();
    }

private:
    friend class StopSource;
    StopToken(const std::atomic<bool>* flag, void (*watch)(void*), void* ctx) noexcept
        : flag_(flag), watch_(watch), watch_ctx_(ctx) {}
    const std::atomic<bool>* flag_ = nullptr;
    void (*watch_)(void*) = nullptr;  // set only in the token of the calling thread
    void* watch_ctx_ = nullptr;
};

// The flag itself. It must outlive every token handed out (the watcher joins the kernel first).
class StopSource {
public:
    StopSource() noexcept = default;
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    StopToken token() const noexcept { return StopToken(&flag_, nullptr, nullptr); }
    // A token whose poll() runs watch(ctx) first; to be used on the watcher's own thread only.
    StopToken watched_token(void (*watch)(void*), void* ctx) const noexcept { return StopToken(&flag_, watch, ctx); }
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
