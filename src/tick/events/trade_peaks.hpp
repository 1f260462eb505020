// Local volume peaks of a trade stream and the statistics of the large trades around each peak.
// Python-free. The passes look at the call's stop token per block of rows, inside one candidate's
// scan of the unordered road and one peak's window too (a window may hold every trade).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/centered_sums.hpp"
#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/stoppable_select.hpp"

namespace zb::peaks {

// Finds trades whose volume is a local maximum within a time window and describes the other large
// trades around each of them in 17 figures. Two volume thresholds are taken from one working copy;
// the peaks are then found by one of three searches, for a negative window, for ascending times or
// for unordered times. For each peak the volumes and time distances of its neighbours are
// gathered, and fill_row turns the two lists into a row. The statistics helpers return 0 where the
// sample is too small or a spread lies below kEps, so a row without neighbours and a degenerate
// figure both read as 0.
constexpr double kEps = 2.220446049250313e-16;
constexpr std::size_t kColumns = 17;

// The order must match the row[] indexes in fill_row, and the length must match kColumns.
inline const std::vector<std::string>& column_names() {
    static const std::vector<std::string> names = {
        "小峰成交量总和比值", "小峰平均成交量比值", "小峰个数", "时间间隔均值秒", "成交量时间相关系数", "DTW距离",
        "成交量变异系数", "成交量偏度", "成交量峰度", "成交量趋势", "成交量自相关", "时间变异系数",
        "时间偏度", "时间峰度", "时间趋势", "时间自相关", "成交量加权时间距离"};
    return names;
}

struct PeakOptions {
    double top_tier1 = 0.01, top_tier2 = 0.1, time_window = 0.0;
    bool flag_different = false, with_forth = false;
};

// Exact |a - b| of two int64 times.
inline uint64_t time_distance(int64_t a, int64_t b) noexcept {
    // Subtracting as unsigned avoids signed overflow: the largest and smallest int64 are 2^64 - 1
    // apart, which only uint64_t can hold.
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

// An empty list would give 0 / 0, so callers pass at least one value.
inline double mean_of(const std::vector<double>& x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s / static_cast<double>(x.size());
}

inline double sample_sd(const std::vector<double>& x, double mean) {
    const std::size_t m = x.size();
    if (m < 2) return 0.0;
    double d2 = 0.0;
    for (double v : x) d2 += (v - mean) * (v - mean);
    return std::sqrt(d2 / static_cast<double>(m - 1));
}

inline double cv(const std::vector<double>& x) {
    const double mean = mean_of(x);
    // A mean near zero gives 0 instead of a huge ratio, and a NaN mean fails the comparison and
    // gives 0 as well. For 1 and 3 the mean is 2, sd about 1.414 and the result about 0.707.
    return std::fabs(mean) > kEps ? sample_sd(x, mean) / mean : 0.0;
}

inline double skew(const std::vector<double>& x) {
    const std::size_t m = x.size();
    if (m < 3) return 0.0;
    const double mean = mean_of(x), s = sample_sd(x, mean);
    // Written as a negated >= so that a NaN deviation also returns 0.
    if (!(std::fabs(s) >= kEps)) return 0.0;
    double z3 = 0.0;
    for (double v : x) {
        const double z = (v - mean) / s;
        z3 += z * z * z;
    }
    const double md = static_cast<double>(m);
    // The divisor md - 2 is why three values are needed. For 1, 2, 6 sd is sqrt(7), z3 / md about
    // 0.324, and the result about 0.794.
    return (z3 / md) * std::sqrt(md * (md - 1)) / (md - 2);
}

inline double kurt(const std::vector<double>& x) {
    const std::size_t m = x.size();
    // The closing formula divides by md - 3, which would be 0 for three values.
    if (m < 4) return 0.0;
    const double mean = mean_of(x), s = sample_sd(x, mean);
    if (!(std::fabs(s) >= kEps)) return 0.0;
    double z4 = 0.0;
    for (double v : x) {
        const double z = (v - mean) / s;
        z4 += z * z * z * z;
    }
    const double md = static_cast<double>(m);
    const double g = z4 / md;
    return ((md + 1) * g - 3 * (md - 1)) * (md - 1) / ((md - 2) * (md - 3));
}

// x[off_x .. off_x + m) against y[off_y .. off_y + m).
inline double corr(const double* x, const double* y, std::size_t m) {
    const auto s = common::centered_sums(x, y, m);
    if (std::fabs(s.sxx) < kEps || std::fabs(s.syy) < kEps) return 0.0;
    // Taking the two roots separately avoids forming sxx * syy, which could overflow or underflow.
    return s.sxy / (std::sqrt(s.sxx) * std::sqrt(s.syy));
}

// Correlation of the values with their positions 0, 1, 2 and so on, so the sign tells whether they
// rise or fall along the list.
inline double trend(const std::vector<double>& x) {
    if (x.size() < 2) return 0.0;
    std::vector<double> idx(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) idx[i] = static_cast<double>(i);
    return corr(x.data(), idx.data(), x.size());
}

inline double autocorr(const std::vector<double>& x) {
    // Pairs each value with its successor. Two values would give a single pair, which has no
    // spread.
    if (x.size() <= 2) return 0.0;
    return corr(x.data(), x.data() + 1, x.size() - 1);
}

// Minimum of the operands that are not NaN (NaN when all are).
inline double min_skip_nan(double a, double b, double c) {
    // NaN marks that nothing has been taken yet, so the first usable operand always replaces it:
    // NaN, 3, 2 gives 2.
    double m = std::numeric_limits<double>::quiet_NaN();
    for (double v : {a, b, c})
        if (!std::isnan(v) && (std::isnan(m) || v < m)) m = v;
    return m;
}

// Warping cost between two lists of equal, non-zero length, with a full k by k table. For v = 5, 3
// and t = 1, 2 the corner is 4, its neighbours are 6 and 7, and the last cell is 1 + min(4, 6, 7)
// = 5.
inline double dtw(const std::vector<double>& v, const std::vector<double>& t) {
    const std::size_t k = v.size();
    std::vector<double> d(k * k);
    auto at = [&](std::size_t i, std::size_t j) -> double& { return d[i * k + j]; };
    at(0, 0) = std::fabs(v[0] - t[0]);
    for (std::size_t i = 1; i < k; ++i) at(i, 0) = at(i - 1, 0) + std::fabs(v[i] - t[0]);
    for (std::size_t j = 1; j < k; ++j) at(0, j) = at(0, j - 1) + std::fabs(v[0] - t[j]);
    for (std::size_t i = 1; i < k; ++i)
        for (std::size_t j = 1; j < k; ++j)
            at(i, j) = std::fabs(v[i] - t[j]) + min_skip_nan(at(i - 1, j - 1), at(i - 1, j), at(i, j - 1));
    return at(k - 1, k - 1);
}

// Needs at least one neighbour, since it divides by k and dtw reads element 0. Here vp is the
// peak's own volume, and v and tau are matched by index.
inline void fill_row(double* row, double vp, const std::vector<double>& v, const std::vector<double>& tau) {
    const std::size_t k = v.size();
    const double kd = static_cast<double>(k);
    double sv = 0.0, st = 0.0, svt = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        sv += v[i];
        st += tau[i];
        svt += v[i] * tau[i];
    }
    row[0] = sv / vp;
    row[1] = (sv / kd) / vp;
    row[2] = kd;
    row[3] = st / kd;
    row[4] = corr(v.data(), tau.data(), k);
    // The table grows with k squared, so beyond 100 neighbours this column holds the plain
    // Euclidean distance between the two lists instead.
    if (k <= 100) {
        row[5] = dtw(v, tau);
    } else {
        double e = 0.0;
        for (std::size_t i = 0; i < k; ++i) e += (v[i] - tau[i]) * (v[i] - tau[i]);
        row[5] = std::sqrt(e);
    }
    row[6] = cv(v);
    row[7] = skew(v);
    row[8] = kurt(v);
    row[9] = trend(v);
    row[10] = autocorr(v);
    row[11] = cv(tau);
    row[12] = skew(tau);
    row[13] = kurt(tau);
    row[14] = trend(tau);
    row[15] = autocorr(tau);
    // Time distance weighted by volume: volumes 200 and 100 at 1 s and 4 s give 600 / 300 = 2.
    row[16] = std::fabs(sv) >= kEps ? svt / sv : 0.0;
}

// Position of the tier fraction q among n sorted volumes.
inline std::size_t tier_index(double q, std::size_t n) {
    // q = 0.01 with 600 volumes gives index 6. A negative or NaN product gives 0 and a large one
    // is cut to n - 1, so n must not be 0.
    const double x = q * static_cast<double>(n);
    std::size_t idx = 0;
    if (!(x < 0) && !std::isnan(x)) idx = common::saturate_cast<uint64_t>(x);
    return std::min(idx, n - 1);
}

// Must stay a power of two, because two loops below use it minus 1 as a bit mask.
inline constexpr std::ptrdiff_t kRowsPerStopCheck = 65536;

inline Result<Matrix<double>> trade_peak_analysis(ArrayView1<int64_t> t, ArrayView1<double> vol,
                                                  ArrayView1<int32_t> flag, const PeakOptions& opt) {
    const common::StopToken stop = common::current_stop_token();
    const std::ptrdiff_t n = t.len;
    Matrix<double> out(0, kColumns);
    // Leaves before tier_index and n - 1 are evaluated for an empty input.
    if (n == 0) return out;
    // Seconds to nanoseconds; a window of 1e10 s would exceed int64 and is cut to its limit.
    const int64_t w = common::saturate_cast<int64_t>(opt.time_window * 1e9);
    std::vector<double> sorted;
    if (!common::copy_or_stop(vol, sorted)) return common::stopped();
    // Only the element at idx has to be in its sorted place, so a selection is enough. Both calls
    // can share the buffer, as reordering it does not change which value belongs at a given rank.
    auto threshold = [&](double q) {
        const std::size_t idx = tier_index(q, sorted.size());
        common::nth_element_or_stop(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(idx), sorted.end(),
                                    [](double a, double b) { return nan_last_greater(a, b); });
        return sorted[idx];
    };
    const double thr1 = threshold(opt.top_tier1), thr2 = threshold(opt.top_tier2);
    // A selection cut short leaves an arbitrary value at idx, so this test has to come before
    // either threshold is used.
    if (stop.stop_requested()) return common::stopped();
    // The sign test comes first because a negative w cast to unsigned would accept almost any
    // distance.
    auto in_window = [&](std::ptrdiff_t i, std::ptrdiff_t j) { return w >= 0 && time_distance(t[i], t[j]) <= static_cast<uint64_t>(w); };
    bool ascending = true;
    for (std::ptrdiff_t i = 1; i < n && ascending; ++i) {
        if (i % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        ascending = t[i - 1] <= t[i];
    }
    // Window bounds [lo, hi] of position i on ascending times (w >= 0).
    auto bounds = [&](std::ptrdiff_t i, std::ptrdiff_t& lo, std::ptrdiff_t& hi) {
        // Halving works because on ascending times the distance to i only shrinks towards i, and i
        // itself is always inside the window.
        std::ptrdiff_t a = 0, b = i;  // first j in [0, i] inside the window
        while (a < b) {
            const std::ptrdiff_t mid = a + (b - a) / 2;
            if (in_window(i, mid)) b = mid;
            else a = mid + 1;
        }
        lo = a;
        a = i;
        b = n - 1;  // last j in [i, n) inside the window
        while (a < b) {
            // Rounds up: with b = a + 1 a midpoint rounded down would equal a, and the loop would
            // never end.
            const std::ptrdiff_t mid = a + (b - a + 1) / 2;
            if (in_window(i, mid)) a = mid;
            else b = mid - 1;
        }
        hi = a;
    };
    std::vector<std::ptrdiff_t> peaks;
    // With a negative window no trade has neighbours, so the threshold alone decides.
    if (w < 0) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            if (i % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
            if (vol[i] >= thr1) peaks.push_back(i);
        }
    } else if (ascending) {
        // Sliding maximum over the time windows (both ends move forward), NaN volumes left out.
        std::deque<std::ptrdiff_t> dq;
        // Starts as an empty window. Both ends only move forward and a position enters the deque
        // at most once, so the search is linear after the sort test.
        std::ptrdiff_t lo = 0, hi = -1;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            if (i % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
            while (hi + 1 < n && in_window(i, hi + 1)) {
                ++hi;
                if (std::isnan(vol[hi])) continue;
                while (!dq.empty() && vol[dq.back()] <= vol[hi]) dq.pop_back();
                // Smaller or equal volumes were popped before this push, so volumes fall from
                // front to back and the front is the window's maximum: 5, 3, 4 leaves 5, 4.
                dq.push_back(hi);
            }
            while (!in_window(i, lo)) ++lo;
            while (!dq.empty() && dq.front() < lo) dq.pop_front();
            // Only a strictly larger volume rules a trade out, so two equal maxima in one window
            // both become peaks. A NaN volume fails the threshold test.
            if (vol[i] >= thr1 && !dq.empty() && !(vol[dq.front()] > vol[i])) peaks.push_back(i);
        }
    } else {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            // The threshold is tested first because each candidate that passes may cost a scan of
            // the whole array.
            if (!(vol[i] >= thr1)) continue;
            if (stop.stop_requested()) return common::stopped();
            bool peak = true;
            for (std::ptrdiff_t j = 0; j < n && peak; ++j) {
                if ((j & (kRowsPerStopCheck - 1)) == kRowsPerStopCheck - 1 && stop.stop_requested())
                    return common::stopped();
                if (j != i && in_window(i, j) && vol[j] > vol[i]) peak = false;
            }
            if (peak) peaks.push_back(i);
        }
    }
    // Zero-filled, so peaks without neighbours need no further work.
    out = Matrix<double>(peaks.size(), kColumns, 0.0);
    std::vector<double> v, tau;
    for (std::size_t r = 0; r < peaks.size(); ++r) {
        if (stop.stop_requested()) return common::stopped();
        const std::ptrdiff_t p = peaks[r];
        v.clear();
        tau.clear();
        // For unordered times the whole array is the search range, and in_window below does the
        // selecting.
        std::ptrdiff_t lo = 0, hi = n - 1;
        if (w < 0) continue;
        if (ascending) bounds(p, lo, hi);
        for (std::ptrdiff_t j = lo; j <= hi; ++j) {
            if (((j - lo) & (kRowsPerStopCheck - 1)) == kRowsPerStopCheck - 1 && stop.stop_requested())
                return common::stopped();
            if (j == p) continue;
            // Without with_forth only strictly later trades count; one with the same timestamp as
            // the peak is left out.
            if (!opt.with_forth && !(t[j] > t[p])) continue;
            if (!in_window(p, j)) continue;
            // Other peaks are not excluded: one that lies in the window and passes the tests
            // counts as a neighbour.
            if (!(vol[j] >= thr2)) continue;
            if (opt.flag_different && flag[j] == flag[p]) continue;
            v.push_back(vol[j]);
            // The distance has no sign, so trades 2 s before and 2 s after the peak both give 2.0.
            tau.push_back(static_cast<double>(time_distance(t[j], t[p])) / 1000000000.0);
        }
        if (!v.empty()) fill_row(out.row_ptr(r), vol[p], v, tau);
    }
    return out;
}

}  // namespace zb::peaks
