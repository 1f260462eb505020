// The time limit of one call: a start instant on the monotonic clock and an optional limit in
// seconds. Elapsed time is whole seconds plus the remaining nanoseconds / 1e9; the limit is passed
// when the elapsed time is strictly greater, so a negative limit is passed at the first check and
// a NaN limit never. Without a limit no check reads the clock. Each family keeps its own check
// points and its own message. Python-free.
#pragma once

#include <chrono>
#include <optional>

namespace zb::common {

using SteadyClock = std::chrono::steady_clock;

// Seconds since `start` as float64: whole seconds plus the remaining nanoseconds / 1e9.
inline double elapsed_seconds(SteadyClock::time_point start) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

class Deadline {
public:
    // Starts now; the limit may be given later with set_limit.
    explicit Deadline(std::optional<double> limit = std::nullopt) noexcept : start_(SteadyClock::now()), limit_(limit) {}

    void set_limit(std::optional<double> limit) noexcept { limit_ = limit; }
    bool limited() const noexcept { return limit_.has_value(); }
    double elapsed() const noexcept { return elapsed_seconds(start_); }

    // The elapsed seconds of this reading when a limit is set and passed, else nullopt.
    std::optional<double> overrun() const noexcept {
        if (!limit_) return std::nullopt;
        const double e = elapsed();
        if (e > *limit_) return e;
        return std::nullopt;
    }
    bool expired() const noexcept { return overrun().has_value(); }

private:
    SteadyClock::time_point start_;
    std::optional<double> limit_;
};

}  // namespace zb::common
