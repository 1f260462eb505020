// Time limits of the tick time-series functions: a start instant on the monotonic clock, the
// elapsed time as whole seconds plus nanoseconds / 1e9, and the "<text>(<seconds>s)" message with
// the seconds in their shortest round-trip plain decimal form. Python-free.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/error.hpp"

namespace zb::ts {

using Clock = std::chrono::steady_clock;

// Seconds since `start` as float64: whole seconds plus the remaining nanoseconds / 1e9.
inline double elapsed_seconds(Clock::time_point start) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    const int64_t whole = ns / 1000000000;
    const int64_t rest = ns % 1000000000;
    return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// Shortest decimal text that reads back to `v`, in plain notation (no exponent); a whole
// number has no decimal point ("2", "0.5", "0.000123").
inline std::string format_plain_shortest(double v) {
    char buf[512];  // the longest plain form of a finite float64 needs about 330 characters
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    if (res.ec != std::errc()) return std::to_string(v);
    return std::string(buf, res.ptr);
}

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
