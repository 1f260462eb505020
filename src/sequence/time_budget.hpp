// Optional time limit of one call, read from a monotonic clock, and its error text. Python-free.
#pragma once

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "binding/error.hpp"

namespace zb::seq {

// Shortest decimal text that reads back as the same double, without exponent ("2", "0.0015").
inline std::string shortest_fixed(double v) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::to_string(v);
    return std::string(buf, r.ptr);
}

class TimeBudget {
public:
    explicit TimeBudget(std::optional<double> limit) : start_(std::chrono::steady_clock::now()), limit_(limit) {}
    bool limited() const noexcept { return limit_.has_value(); }
    double elapsed() const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
        return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
    }
    // The time-limit error of `stage` when a limit was given and is exceeded (strictly).
    std::optional<PendingPyError> check(const char* stage) const {
        if (!limit_) return std::nullopt;
        const double e = elapsed();
        if (e > *limit_)
            return runtime_error(std::string("计算超时: ") + stage + " (耗时 " + shortest_fixed(e) + "秒)");
        return std::nullopt;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::optional<double> limit_;
};

}  // namespace zb::seq
