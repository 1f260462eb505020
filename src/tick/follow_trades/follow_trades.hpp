// Follow trades: later trades that repeat a trade's price and volume (and optionally its flag)
// within a short window after it. Group labels and follow-volume sums. Python-free. The scans look
// at the call's stop token once per row that opens a window.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/deadline.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::follow {

inline constexpr double kMatchTolerance = 1e-10;

// One day of trades, read in array order. `n` is the row count (the length of the times);
// every column holds at least `n` elements. `flags` is null in the members without a flag.
struct Trades {
    std::vector<double> seconds;  // times / 1e9
    ArrayView1<double> prices;
    ArrayView1<double> volumes;
    const ArrayView1<int64_t>* flags = nullptr;
    std::size_t n = 0;
};

inline std::vector<double> to_seconds(const ArrayView1<double>& times) {
    std::vector<double> s(times.size());
    for (std::ptrdiff_t i = 0; i < times.len; ++i) s[static_cast<std::size_t>(i)] = times[i] / 1e9;
    return s;
}

// Both differences strictly below the tolerance; NaN matches nothing.
inline bool near(double a, double b) noexcept { return std::fabs(a - b) < kMatchTolerance; }

struct MatchRule {
    bool price = true;
    bool flag = false;
    bool matches(const Trades& tr, std::size_t i, std::size_t j) const noexcept {
        const auto a = static_cast<std::ptrdiff_t>(i), b = static_cast<std::ptrdiff_t>(j);
        if (!near(tr.volumes[b], tr.volumes[a])) return false;
        if (price && !near(tr.prices[b], tr.prices[a])) return false;
        if (flag && (*tr.flags)[b] != (*tr.flags)[a]) return false;
        return true;
    }
    // Whether row i can match anything at all: a row that does not match itself (a NaN or
    // infinite price or volume) matches no other row either.
    bool can_match(const Trades& tr, std::size_t i) const noexcept { return matches(tr, i, i); }
};

// Calls f(j) for every row j of row i's follow window: the rows after i up to, not including,
// the first row more than `window` seconds after row i (a NaN difference does not end it).
template <class F>
inline void for_each_follower(const Trades& tr, std::size_t i, double window, F&& f) {
    const double t0 = tr.seconds[i];
    for (std::size_t j = i + 1; j < tr.n; ++j) {
        if (tr.seconds[j] - t0 > window) break;
        f(j);
    }
}

// Group numbers from 1 in the order of the groups' first rows; 0 for rows in no group.
inline Result<std::vector<int64_t>> mark_groups(const Trades& tr, double window, MatchRule rule) {
    const common::StopToken stop = common::current_stop_token();
    std::vector<int64_t> label(tr.n, 0);
    int64_t counter = 0;
    for (std::size_t i = 0; i < tr.n; ++i) {
        if (label[i] != 0) continue;
        if (!rule.can_match(tr, i)) continue;  // matches nothing, itself included: no group
        if (stop.stop_requested()) return common::stopped();
        const int64_t g = ++counter;  // row i matches itself: the scan's first match
        label[i] = g;
        for_each_follower(tr, i, window, [&](std::size_t j) {
            if (rule.matches(tr, i, j)) label[j] = g;
        });
    }
    return label;
}

// Rows whose volume is one of the most frequent volumes among the rows with followers turn NaN.
// Returns false when the time limit ran out. Looks at the call's stop token every 2^16 rows or
// volumes and inside its sorts; once it is set it returns true with `out` part-filtered (the
// caller stops).
inline bool filter_frequent_volumes(const Trades& tr, double filter_ratio, const common::Deadline& deadline,
                                    std::vector<double>& out) {
    constexpr std::size_t kPollMask = common::kStopEveryWork - 1;
    const common::StopToken stop = common::current_stop_token();
    std::vector<double> vals;
    for (std::size_t i = 0; i < tr.n; ++i) {
        if ((i & kPollMask) == kPollMask && stop.stop_requested()) return true;
        if (!std::isnan(out[i])) vals.push_back(tr.volumes[static_cast<std::ptrdiff_t>(i)]);
    }
    // Volumes of rows with followers are numbers (a NaN volume matches nothing). Equal volumes
    // are counted together, so the one ascending order is all that matters.
    common::sort_or_stop(vals.begin(), vals.end());
    if (stop.stop_requested()) return true;
    std::vector<std::pair<double, std::size_t>> counts;  // ascending by value
    for (std::size_t q = 0; q < vals.size(); ++q) {
        if ((q & kPollMask) == kPollMask && stop.stop_requested()) return true;
        const double v = vals[q];
        if (!counts.empty() && counts.back().first == v) ++counts.back().second;
        else counts.emplace_back(v, 1);
    }
    const std::size_t d = counts.size();
    std::size_t k = 0;
    if (d > 0) {
        const uint64_t kq = common::saturate_cast<uint64_t>(std::ceil(filter_ratio * static_cast<double>(d)));
        k = kq < 1 ? 1 : (kq >= d ? d : static_cast<std::size_t>(kq));
    }
    // Largest count first, smaller value first among equal counts: the values are distinct, so this
    // one order is the stable sort by count of the ascending values.
    common::sort_or_stop(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second > b.second || (a.second == b.second && a.first < b.first);
    });
    if (stop.stop_requested()) return true;
    std::vector<double> top(k);
    for (std::size_t q = 0; q < k; ++q) top[q] = counts[q].first;
    common::sort_or_stop(top.begin(), top.end());
    if (stop.stop_requested()) return true;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < tr.n; ++i) {
        if ((i & kPollMask) == kPollMask && stop.stop_requested()) return true;
        if (deadline.limited() && i % 100 == 0 && deadline.expired()) return false;
        if (top.empty()) continue;
        const double v = tr.volumes[static_cast<std::ptrdiff_t>(i)];
        // The values nearest to v are the two around its insertion point.
        const auto pos = static_cast<std::size_t>(std::lower_bound(top.begin(), top.end(), v) - top.begin());
        const bool hit = (pos < k && near(v, top[pos])) || (pos > 0 && near(v, top[pos - 1]));
        if (hit) out[i] = nan;
    }
    return true;
}

// Own volume plus the followers' volumes; NaN for a row without followers and for the last row.
// All NaN when the time limit runs out.
inline Result<std::vector<double>> follow_volume_sums(const Trades& tr, double window, bool check_price,
                                                      double filter_ratio, const common::Deadline& deadline) {
    const common::StopToken stop = common::current_stop_token();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const MatchRule rule{check_price, false};
    std::vector<double> out(tr.n, nan);
    auto timed_out = [&] { return std::vector<double>(tr.n, nan); };
    for (std::size_t i = 0; i < tr.n; ++i) {
        if (deadline.limited() && i % 100 == 0 && deadline.expired()) return timed_out();
        if (i + 1 == tr.n) break;
        if (!rule.can_match(tr, i)) continue;
        if (stop.stop_requested()) return common::stopped();
        double sum = tr.volumes[static_cast<std::ptrdiff_t>(i)];
        bool found = false;
        for_each_follower(tr, i, window, [&](std::size_t j) {
            if (rule.matches(tr, i, j)) {
                sum += tr.volumes[static_cast<std::ptrdiff_t>(j)];
                found = true;
            }
        });
        if (found) out[i] = sum;
    }
    if (deadline.expired()) return timed_out();
    if (filter_ratio > 0.0 && !filter_frequent_volumes(tr, filter_ratio, deadline, out)) return timed_out();
    if (stop.stop_requested()) return common::stopped();
    return out;
}

// Own volume plus the volumes of the followers with the same price, volume and flag.
inline Result<std::vector<double>> follow_volume_sums_with_flag(const Trades& tr, double window) {
    const common::StopToken stop = common::current_stop_token();
    const MatchRule rule{true, true};
    std::vector<double> out(tr.n);
    for (std::size_t i = 0; i < tr.n; ++i) {
        double sum = tr.volumes[static_cast<std::ptrdiff_t>(i)];
        if (rule.can_match(tr, i)) {
            if (stop.stop_requested()) return common::stopped();
            for_each_follower(tr, i, window, [&](std::size_t j) {
                if (rule.matches(tr, i, j)) sum += tr.volumes[static_cast<std::ptrdiff_t>(j)];
            });
        }
        out[i] = sum;
    }
    return out;
}

}  // namespace zb::follow
