// Time limits of the tick time-series functions: a start instant on the monotonic clock, the
// elapsed time as whole seconds plus nanoseconds / 1e9, and the "<text>(<seconds>s)" message with
// the seconds in their shortest round-trip plain decimal form. Python-free.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/plain_number.hpp"

namespace zb::ts {

using Clock = std::chrono::steady_clock;

inline double elapsed_seconds(Clock::time_point start) noexcept { return common::elapsed_seconds(start); }
inline std::string format_plain_shortest(double v) { return common::shortest_plain(v); }

// A time limit measured from one start instant. Without a limit, check() never reads the clock.
struct TimeBudget {
    Clock::time_point start;
    std::optional<double> limit;
    std::string_view text;  // the function's time-out text

    // The time-out error when the elapsed time is strictly greater than the limit.
    std::optional<PendingPyError> check() const {
        if (!limit) return std::nullopt;
        const double e = elapsed_seconds(start);
        if (!(e > *limit)) return std::nullopt;
        std::string msg(text);
        msg += '(';
        msg += format_plain_shortest(e);
        msg += "s)";
        return value_error(std::move(msg));
    }
};

}  // namespace zb::ts
