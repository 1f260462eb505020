// Extreme-position summaries of feature columns: where each column's first smallest and first
// largest rows lie in the trade sequence, in time, in traded volume and in buying. Shared by the
// pattern feature generations. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/views.hpp"

namespace zb::pattern {

inline constexpr const char* kSummarySuffixes[6] = {"_min_time_diff",      "_min_vol_ratio_diff",
                                                    "_min_buy_ratio_diff", "_max_time_diff",
                                                    "_max_vol_ratio_diff", "_max_buy_ratio_diff"};

struct SummaryColumn {
    std::string name;
    ArrayView1<double> values;  // any stride (a column of a row-major matrix)
};

// Volume sums around a row r: V_before = volumes[0..r], V_after = volumes[r+1..], and the buy
// volume of each side. Only volumes that exist are summed, and a buy counts only where both a
// flag and a volume exist.
struct VolumeSplit {
    double before = 0.0, after = 0.0, buy_before = 0.0, buy_after = 0.0;
};

// Sums computed directly, left to right.
struct DirectVolumeSums {
    std::span<const double> volumes;
    std::span<const int32_t> flags;
    double total() const noexcept {
        double t = 0.0;
        for (double v : volumes) t += v;
        return t;
    }
    VolumeSplit at(std::size_t r) const noexcept {
        VolumeSplit s;
        const std::size_t nv = volumes.size(), nb = std::min(nv, flags.size());
        for (std::size_t k = 0; k < nv; ++k) {
            const double v = volumes[k];
            const bool buy = k < nb && flags[k] == 66;
            if (k <= r) {
                s.before += v;
                if (buy) s.buy_before += v;
            } else {
                s.after += v;
                if (buy) s.buy_after += v;
            }
        }
        return s;
    }
};

// DirectVolumeSums' values with the "before" sums read from running sums kept once: a running
// left-to-right sum after row r is exactly the sum over rows 0..r. The "after" sums still start
// from zero at row r+1, as the direct ones do.
struct RunningVolumeSums {
    std::span<const double> volumes;
    std::span<const int32_t> flags;
    std::vector<double> before, buy_before;  // after row r, r < len(volumes)
    bool buy(std::size_t k) const noexcept { return k < std::min(volumes.size(), flags.size()) && flags[k] == 66; }
    RunningVolumeSums(std::span<const double> v, std::span<const int32_t> f) : volumes(v), flags(f) {
        before.resize(v.size());
        buy_before.resize(v.size());
        double s = 0.0, b = 0.0;
        for (std::size_t k = 0; k < v.size(); ++k) {
            s += v[k];
            if (buy(k)) b += v[k];
            before[k] = s;
            buy_before[k] = b;
        }
    }
    double total() const noexcept { return before.empty() ? 0.0 : before.back(); }
    VolumeSplit at(std::size_t r) const noexcept {
        VolumeSplit s;
        const std::size_t nv = volumes.size();
        if (nv == 0) return s;
        const std::size_t last = std::min(r, nv - 1);
        s.before = before[last];
        s.buy_before = buy_before[last];
        for (std::size_t k = last + 1; k < nv; ++k) {
            const double v = volumes[k];
            s.after += v;
            if (buy(k)) s.buy_after += v;
        }
        return s;
    }
};

// Another sums provider's splits, each row's computed once: the summaries of many columns often
// fall on the same rows. The values are the provider's own.
template <class Sums>
struct RememberedVolumeSums {
    const Sums& sums;
    mutable std::vector<std::pair<std::size_t, VolumeSplit>> seen{};
    double total() const { return sums.total(); }
    VolumeSplit at(std::size_t r) const {
        for (const auto& [row, split] : seen)
            if (row == r) return split;
        const VolumeSplit s = sums.at(r);
        seen.emplace_back(r, s);
        return s;
    }
};

// times[b] - times[a] in seconds; the nanosecond difference is exact for any int64 stamps.
inline double seconds_between(int64_t a, int64_t b) noexcept {
    const __int128 d = static_cast<__int128>(b) - static_cast<__int128>(a);
    return static_cast<double>(d) / 1e9;
}

// The six values of one column. `Sums` provides total() and at(r) (see DirectVolumeSums).
template <class Sums>
void summarize_column(const ArrayView1<double>& x, std::span<const int64_t> times, const Sums& sums, double total,
                      std::vector<double>& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    std::ptrdiff_t imin = -1, imax = -1;
    for (std::ptrdiff_t i = 0; i < x.len; ++i) {
        const double v = x[i];
        if (std::isnan(v)) continue;
        if (v < lo) {
            lo = v;
            imin = i;
        }
        if (v > hi) {
            hi = v;
            imax = i;
        }
    }
    for (const std::ptrdiff_t pos : {imin, imax}) {
        // A row beyond the time stamps has no place in the sequence (columns are never longer
        // than the times in the feature functions).
        if (pos < 0 || static_cast<std::size_t>(pos) >= times.size()) {
            out.insert(out.end(), {nan, nan, nan});
            continue;
        }
        const std::size_t r = static_cast<std::size_t>(pos);
        const double time_diff = seconds_between(times[0], times[r]) - seconds_between(times[r], times.back());
        const VolumeSplit s = sums.at(r);
        const double vol_ratio_diff = s.before / total - s.after / total;
        const double share_before = s.before > 0.0 ? s.buy_before / s.before : 0.0;
        const double share_after = s.after > 0.0 ? s.buy_after / s.after : 0.0;
        out.insert(out.end(), {time_diff, vol_ratio_diff, share_before - share_after});
    }
}

// (values, labels): six per column, in column order.
template <class Sums>
std::pair<std::vector<double>, std::vector<std::string>> extreme_position_summaries(
    const std::vector<SummaryColumn>& columns, std::span<const int64_t> times, const Sums& sums) {
    std::pair<std::vector<double>, std::vector<std::string>> res;
    res.first.reserve(columns.size() * 6);
    res.second.reserve(columns.size() * 6);
    const double total = sums.total();
    for (const auto& c : columns) {
        summarize_column(c.values, times, sums, total, res.first);
        for (const char* suffix : kSummarySuffixes) res.second.push_back(c.name + suffix);
    }
    return res;
}

inline std::pair<std::vector<double>, std::vector<std::string>> extreme_position_summaries(
    const std::vector<SummaryColumn>& columns, std::span<const int64_t> times, std::span<const double> volumes,
    std::span<const int32_t> flags) {
    return extreme_position_summaries(columns, times, DirectVolumeSums{volumes, flags});
}

}  // namespace zb::pattern
