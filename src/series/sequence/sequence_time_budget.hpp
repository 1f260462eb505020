// Optional time limit of one sequence call and its error text:
// "计算超时: <stage> (耗时 <seconds>秒)". Python-free.
#pragma once

#include <optional>
#include <string>

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/plain_number.hpp"

namespace zb::seq {

class TimeBudget {
public:
    explicit TimeBudget(std::optional<double> limit) : deadline_(limit) {}
    bool limited() const noexcept { return deadline_.limited(); }
    double elapsed() const { return deadline_.elapsed(); }
    // The time-limit error of `stage` when a limit was given and is exceeded (strictly).
    std::optional<PendingPyError> check(const char* stage) const {
        if (auto e = deadline_.overrun())
            return runtime_error(std::string("计算超时: ") + stage + " (耗时 " + common::shortest_plain(*e) + "秒)");
        return std::nullopt;
    }

private:
    common::Deadline deadline_;
};

}  // namespace zb::seq
