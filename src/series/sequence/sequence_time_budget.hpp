// Optional time limit of one call, read from a monotonic clock, and its error text. Python-free.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/plain_number.hpp"

namespace zb::seq {

inline std::string shortest_fixed(double v) { return common::shortest_plain(v); }

class TimeBudget {
public:
    explicit TimeBudget(std::optional<double> limit) : start_(std::chrono::steady_clock::now()), limit_(limit) {}
    bool limited() const noexcept { return limit_.has_value(); }
    double elapsed() const { return common::elapsed_seconds(start_); }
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
