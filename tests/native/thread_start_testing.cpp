// Test entries for starting threads that may fail: the thread group and the poll clock's start.
#include <atomic>
#include <chrono>
#include <thread>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/stop_token.hpp"
#include "core/thread_start.hpp"

using namespace zb::py;
namespace zc = zb::common;

// Exercises thread starts that fail on demand, first in a thread group and then in the clock
// behind watched calls. Both probes arm failures through inject_thread_start_failures and reset
// them to zero afterwards, so that later starts are not affected.
ZB_FUNCTION(thread_group_probe, 4,
            "Starts n threads in a group, the starts after the first `good` failing with `code` (0: no "
            "memory). Returns (threads started, bodies run after the join); raises the failure's "
            "MemoryError or RuntimeError with `prefix` when a start failed and `raise_failure` is true.",
            "n", "good", "code", "raise_failure", "prefix") {
    uint64_t n = 0, good = 0;
    int32_t code = 0;
    bool raise_failure = false;
    std::string prefix;
    if (!call.arg<kind::U64>(0, n) || !call.arg<kind::U64>(1, good) || !call.arg<kind::I32>(2, code) ||
        !call.arg<kind::Bool>(3, raise_failure) || !call.opt<kind::Str>(4, prefix))
        return nullptr;
    std::atomic<uint64_t> ran{0};
    std::size_t started = 0;
    // Declared outside the block because the group is gone by the time the results are packed; ran
    // is read only after the join, when the bodies have finished.
    std::optional<zc::ThreadStartFailure> failure;
    {
        zc::ThreadGroup group;
        for (uint64_t i = 0; i < n; ++i) {
            // Armed just before start number `good`: with n = 5 and good = 2, starts 0 and 1 go
            // ahead and the third is the first to fail. If good >= n, nothing is armed.
            if (i == good) zc::inject_thread_start_failures(static_cast<int>(n), code);
            if (!group.start([&ran] { ran.fetch_add(1); })) break;
        }
        // The loop stops at the first failed start, so armed failures can be left over and must be
        // cleared.
        zc::inject_thread_start_failures(0, 0);
        started = group.size();
        failure = group.failure();
    }  // joined here
    if (failure && raise_failure) return raise(zc::thread_start_error(*failure, prefix));
    return tuple_steal({to_py(static_cast<uint64_t>(started)), to_py(ran.load())});
}

namespace {
// Poll clock ticks seen while a watched kernel sleeps 100 ms.
uint64_t ticks_in_a_watched_call() {
    auto r = run_interruptible([] {
        const std::uint32_t before = zc::g_poll_clock.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Unsigned subtraction stays right when the counter wraps: from 4294967295 to 4 gives 5.
        return static_cast<uint64_t>(zc::g_poll_clock.load() - before);
    });
    // An empty result also gives 0, so callers check PyErr_Occurred to tell an error from no
    // ticks.
    return r ? *r : 0;
}
}  // namespace

ZB_FUNCTION(watched_calls_with_a_clock_that_cannot_start, 1,
            "Runs three watched calls, the first one with its clock thread failing to start with `code` "
            "(0: no memory), the second at once, the third 1.1 s after the first. Returns the clock's "
            "ticks seen during each, the second's as -1 when it began a second or more after the "
            "failed start (call them before any other watched call of this module).",
            "code") {
    int32_t code = 0;
    if (!call.arg<kind::I32>(0, code)) return nullptr;
    zc::inject_thread_start_failures(1, code);
    // Taken before the first call, so both time limits below count from just before the failed
    // start.
    const auto failed_at = std::chrono::steady_clock::now();
    const uint64_t first = ticks_in_a_watched_call();
    zc::inject_thread_start_failures(0, 0);
    if (PyErr_Occurred()) return nullptr;
    // Measured before the second call begins; the 900 ms limit leaves a margin below the full
    // second. When it is missed, the call still runs but -1 is reported.
    const bool within = std::chrono::steady_clock::now() - failed_at < std::chrono::milliseconds(900);
    const uint64_t second = ticks_in_a_watched_call();
    if (PyErr_Occurred()) return nullptr;
    {
        AllowThreads nogil;
        // An absolute deadline absorbs the time already spent: if 200 ms have passed, about 900 ms
        // remain, and a deadline already past returns at once.
        std::this_thread::sleep_until(failed_at + std::chrono::milliseconds(1100));
    }
    const uint64_t third = ticks_in_a_watched_call();
    if (PyErr_Occurred()) return nullptr;
    return tuple_steal({to_py(first), within ? to_py(second) : to_py(static_cast<int64_t>(-1)), to_py(third)});
}
