// Local peaks within a forward time window: point j is a peak when no later point inside its
// window has a strictly higher price. Python-free.
//
// The window of j holds the points after j, in array order, up to (not including) the first k
// with t[k] - t[j] > window (seconds; a NaN difference does not end it). NaN prices never
// disqualify, and a point with a NaN price is always a peak.
#pragma once

#include <cmath>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::ts {

// Points between two looks at the call's stop token in the linear passes.
inline constexpr std::size_t kPeaksBlock = std::size_t{1} << 16;

// The scan as defined, for time stamps in any order. Stops early (marks incomplete) once the
// call's stop token is set; it is polled per window.
inline void local_peaks_scan(const std::vector<double>& t, const ArrayView1<double>& p, double window,
                             std::vector<bool>& out) {
    const common::StopToken stop = common::current_stop_token();
    const std::size_t n = t.size();
    for (std::size_t j = 0; j < n; ++j) {
        if (stop.stop_requested()) return;
        const double pj = p[static_cast<std::ptrdiff_t>(j)];
        bool peak = true;
        for (std::size_t k = j + 1; k < n; ++k) {
            if (t[k] - t[j] > window) break;
            if (p[static_cast<std::ptrdiff_t>(k)] > pj) {
                peak = false;
                break;
            }
        }
        out[j] = peak;
    }
}

// Same marks for NaN-free, non-decreasing time stamps: then t[k] - t[j] only grows with k and
// shrinks with j, so every window is an index range [j+1, end) whose both ends only move right,
// and a deque of decreasing non-NaN prices gives each window's maximum. Stops early (marks
// incomplete) once the call's stop token is set; it is polled per block of points.
inline void local_peaks_sorted(const std::vector<double>& t, const ArrayView1<double>& p, double window,
                               std::vector<bool>& out) {
    const common::StopToken stop = common::current_stop_token();
    const std::size_t n = t.size();
    std::deque<std::size_t> dq;  // indices in the window, prices strictly decreasing from the front
    std::size_t end = 0;         // first index not yet pushed
    for (std::size_t lo = 0; lo < n; lo += kPeaksBlock) {
        if (stop.stop_requested()) return;
        const std::size_t hi = n - lo > kPeaksBlock ? lo + kPeaksBlock : n;
        for (std::size_t j = lo; j < hi; ++j) {
            if (end < j + 1) end = j + 1;
            while (!dq.empty() && dq.front() <= j) dq.pop_front();
            while (end < n && !(t[end] - t[j] > window)) {
                const double pe = p[static_cast<std::ptrdiff_t>(end)];
                if (!std::isnan(pe)) {
                    while (!dq.empty() && p[static_cast<std::ptrdiff_t>(dq.back())] <= pe) dq.pop_back();
                    dq.push_back(end);
                }
                ++end;
            }
            out[j] = dq.empty() || !(p[static_cast<std::ptrdiff_t>(dq.front())] > p[static_cast<std::ptrdiff_t>(j)]);
        }
    }
}

inline Result<std::vector<bool>> find_local_peaks(const ArrayView1<double>& times, const ArrayView1<double>& prices,
                                                  double window) {
    const std::size_t n = times.size();
    if (prices.size() < n)
        return value_error("prices 的长度 (" + std::to_string(prices.size()) + ") 小于 times 的长度 (" +
                           std::to_string(n) + ")");
    const common::StopToken stop = common::current_stop_token();
    std::vector<double> t(n);
    bool sorted = true;
    for (std::size_t lo = 0; lo < n; lo += kPeaksBlock) {
        if (stop.stop_requested()) return common::stopped();
        const std::size_t hi = n - lo > kPeaksBlock ? lo + kPeaksBlock : n;
        for (std::size_t i = lo; i < hi; ++i) {
            t[i] = times[static_cast<std::ptrdiff_t>(i)] / 1e9;
            if (std::isnan(t[i]) || (i > 0 && t[i] < t[i - 1])) sorted = false;
        }
    }
    std::vector<bool> out(n, true);
    if (sorted) local_peaks_sorted(t, prices, window, out);
    else local_peaks_scan(t, prices, window, out);
    if (stop.stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::ts
