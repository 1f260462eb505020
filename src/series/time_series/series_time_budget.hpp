// Time limits of the tick time-series functions: the call's deadline and the
// "<text>(<seconds>s)" message with the seconds in their shortest round-trip plain decimal form.
// Python-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/plain_number.hpp"

namespace zb::ts {

// A time limit measured from one start instant. Without a limit, check() never reads the clock.
struct TimeBudget {
    common::Deadline deadline;
    std::string_view text;  // the function's time-out text

    bool limited() const noexcept { return deadline.limited(); }
    // The time-out error when the elapsed time is strictly greater than the limit.
    std::optional<PendingPyError> check() const {
        const auto e = deadline.overrun();
        if (!e) return std::nullopt;
        std::string msg(text);
        msg += '(';
        msg += common::shortest_plain(*e);
        msg += "s)";
        return value_error(std::move(msg));
    }
};

}  // namespace zb::ts
