// Detection of abnormal resting-volume intervals in a long-form ten-level book (one row per
// snapshot time and level) and their feature matrix. Python-free.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orderbook/abnormal_asks/interval_features.hpp"
#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_select.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::asks {

struct AskBook {
    ArrayView1<double> exchtime;
    ArrayView1<int32_t> number;
    ArrayView1<double> price;
    ArrayView1<double> volume;
};

// Snapshot key of a time stamp: truncation toward zero, saturated, NaN -> 0.
inline int64_t time_key(double t) noexcept { return zb::common::saturate_cast<int64_t>(t); }

// Fixed-point text with six decimals, rounded to nearest, independent of the C locale.
inline std::string price_key(double p) {
    if (std::isnan(p)) return "NaN";
    if (std::isinf(p)) return p > 0 ? "inf" : "-inf";
    char buf[400];  // the largest double has 309 integer digits
    const auto r = std::to_chars(buf, buf + sizeof buf, p, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

// Threshold: the ascending volumes (NaN last) at index trunc(p * n), clamped to n - 1. Only that
// one element of the order is needed, so it is selected rather than fully sorted.
inline double volume_threshold(const ArrayView1<double>& volume, double percentile) {
    std::vector<double> sorted = volume.to_vector();
    const std::size_t n = sorted.size();
    const uint64_t idx = zb::common::saturate_cast<uint64_t>(percentile * static_cast<double>(n));
    const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(idx, n - 1));
    // (a lambda, not the function's address: the comparisons are then inlined)
    zb::common::nth_element_or_stop(sorted.begin(), at, sorted.end(),
                                    [](double x, double y) { return zb::nan_last_less(x, y); });
    return *at;
}

// Row indices grouped by snapshot key: `rows` holds every group's rows in ascending row order,
// the groups in ascending key order; group g is rows[start[g] .. start[g + 1]).
struct TimeGroups {
    std::vector<int64_t> key;
    std::vector<std::size_t> start;
    std::vector<std::size_t> rows;
};

inline TimeGroups group_by_time(const std::vector<int64_t>& keys) {
    const std::size_t n = keys.size();
    TimeGroups g;
    g.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) g.rows[i] = i;
    // A stable order by key keeps row order inside each key; books arrive time-ordered as a rule.
    // (with the row as the tie: one order, the stable sort's, which a sort that looks at Ctrl-C gives too)
    if (!std::is_sorted(keys.begin(), keys.end()))
        zb::common::sort_or_stop(g.rows.begin(), g.rows.end(), [&](std::size_t a, std::size_t b) {
            return keys[a] < keys[b] || (keys[a] == keys[b] && a < b);
        });
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t k = keys[g.rows[i]];
        if (i == 0 || k != g.key.back()) {
            g.key.push_back(k);
            g.start.push_back(i);
        }
    }
    g.start.push_back(n);
    return g;
}

namespace detail {

struct OpenInterval {
    AbnormalInterval iv;
    uint64_t opened = 0;  // opening step, orders intervals with equal start times
};

class IntervalTracker {
public:
    explicit IntervalTracker(uint64_t min_duration) : min_duration_(min_duration) {}

    void abnormal(double price, int32_t level, double time) {
        std::string key = price_key(price);
        auto it = open_.find(key);
        if (it != open_.end()) {
            AbnormalInterval& iv = it->second.iv;
            const int64_t dl = static_cast<int64_t>(level) - static_cast<int64_t>(iv.level);
            if (dl >= -1 && dl <= 1 && std::fabs(price - iv.open_price) < kEps) {
                iv.end_time = time;
                ++iv.count;
                return;
            }
            keep(iv);
            it->second = fresh(price, level, time);
            return;
        }
        open_.emplace(std::move(key), fresh(price, level, time));
    }

    // Closes every open interval, the kept ones appended by ascending start time.
    void close_all() {
        if (open_.empty()) return;
        std::vector<OpenInterval> closing;
        closing.reserve(open_.size());
        for (auto& kv : open_) closing.push_back(kv.second);
        open_.clear();
        std::sort(closing.begin(), closing.end(), [](const OpenInterval& a, const OpenInterval& b) {
            if (zb::nan_last_less(a.iv.start_time, b.iv.start_time)) return true;
            if (zb::nan_last_less(b.iv.start_time, a.iv.start_time)) return false;
            return a.opened < b.opened;
        });
        for (const auto& o : closing) keep(o.iv);
    }

    std::vector<AbnormalInterval>& closed() { return closed_; }

private:
    OpenInterval fresh(double price, int32_t level, double time) {
        return OpenInterval{AbnormalInterval{price, level, time, time, 1}, step_++};
    }
    void keep(const AbnormalInterval& iv) {
        if (iv.count >= min_duration_) closed_.push_back(iv);
    }

    uint64_t min_duration_;
    uint64_t step_ = 0;
    std::unordered_map<std::string, OpenInterval> open_;
    std::vector<AbnormalInterval> closed_;
};

}  // namespace detail

// The closed intervals of the book, in closing order.
inline std::vector<AbnormalInterval> detect_intervals(const AskBook& b, const TimeGroups& g, double threshold,
                                                      uint64_t min_duration) {
    detail::IntervalTracker tracker(min_duration);
    const auto stop = zb::common::current_stop_token();
    for (std::size_t gi = 0; gi + 1 < g.start.size(); ++gi) {
        if ((gi & 0xFFFF) == 0 && stop.stop_requested()) break;  // the caller drops what it found
        // The largest volume on levels 3 to 9 that reaches the threshold; the earliest row wins ties.
        double best_volume = 0.0;
        std::ptrdiff_t best = -1;
        for (std::size_t j = g.start[gi]; j < g.start[gi + 1]; ++j) {
            const auto r = static_cast<std::ptrdiff_t>(g.rows[j]);
            const double v = b.volume[r];
            const int32_t lv = b.number[r];
            if (v > best_volume && lv >= 3 && lv <= 9 && v >= threshold) {
                best_volume = v;
                best = r;
            }
        }
        if (best < 0) tracker.close_all();
        else tracker.abnormal(b.price[best], b.number[best], b.exchtime[best]);
    }
    tracker.close_all();
    return std::move(tracker.closed());
}

// The snapshots of the rows whose time stamp lies in [start_time, end_time], in ascending time
// order. Every such row has a key between the keys of the two bounds, since the key is monotone
// in the time stamp, so only those groups are visited.
inline std::vector<LevelSnapshot> interval_snapshots(const AskBook& b, const TimeGroups& g,
                                                     const AbnormalInterval& iv) {
    std::vector<LevelSnapshot> out;
    const double lo = iv.start_time, hi = iv.end_time;
    if (!(lo <= hi)) return out;  // NaN bounds admit no row
    const auto first = std::lower_bound(g.key.begin(), g.key.end(), time_key(lo)) - g.key.begin();
    const auto last = std::upper_bound(g.key.begin(), g.key.end(), time_key(hi)) - g.key.begin();
    for (auto gi = first; gi < last; ++gi) {
        const auto gu = static_cast<std::size_t>(gi);
        bool created = false;
        for (std::size_t j = g.start[gu]; j < g.start[gu + 1]; ++j) {
            const auto r = static_cast<std::ptrdiff_t>(g.rows[j]);
            const double t = b.exchtime[r];
            if (!(t >= lo && t <= hi)) continue;
            if (!created) {
                out.emplace_back();
                out.back().time = t;
                created = true;
            }
            const int32_t lv = b.number[r];
            if (lv >= 1 && lv <= kLevels) {
                const auto k = static_cast<std::size_t>(lv - 1);
                out.back().volume[k] = b.volume[r];
                out.back().price[k] = b.price[r];
            }
        }
    }
    // Distinct keys have strictly ordered time stamps, so the snapshots are already in ascending
    // time order (the order of a stable sort by snapshot time).
    return out;
}

inline Result<NamedMatrix> analyze_asks(const AskBook& b, double volume_percentile, uint64_t min_duration,
                                        bool ratio_mode) {
    const std::size_t n = b.exchtime.size();
    if (b.number.size() != n || b.price.size() != n || b.volume.size() != n)
        return value_error("输入数组长度不一致");
    const std::size_t width = ratio_mode ? kRatioWidth : kPlainWidth;
    NamedMatrix out;
    out.names = ratio_mode ? ratio_feature_names() : plain_feature_names();
    out.matrix = Matrix<double>(0, width);
    if (n == 0) return out;

    // Ctrl-C is looked at between the steps, in the selection and the sort, every 65,536 time groups
    // and every 256 intervals.
    const auto stop = zb::common::current_stop_token();
    const double threshold = volume_threshold(b.volume, volume_percentile);
    if (stop.stop_requested()) return zb::common::stopped();
    std::vector<int64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = time_key(b.exchtime[static_cast<std::ptrdiff_t>(i)]);
    const TimeGroups groups = group_by_time(keys);
    if (stop.stop_requested()) return zb::common::stopped();
    const std::vector<AbnormalInterval> intervals = detect_intervals(b, groups, threshold, min_duration);
    if (stop.stop_requested()) return zb::common::stopped();

    out.matrix = Matrix<double>(intervals.size(), width, 0.0);
    for (std::size_t r = 0; r < intervals.size(); ++r) {
        if ((r & 0xFF) == 0 && stop.stop_requested()) return zb::common::stopped();
        const std::vector<LevelSnapshot> snaps = interval_snapshots(b, groups, intervals[r]);
        double* row = out.matrix.row_ptr(r);
        if (ratio_mode) {
            const auto f = ratio_feature_row(intervals[r], snaps);
            std::copy(f.begin(), f.end(), row);
        } else {
            const auto f = plain_feature_row(intervals[r], snaps);
            std::copy(f.begin(), f.end(), row);
        }
    }
    return out;
}

}  // namespace zb::asks
