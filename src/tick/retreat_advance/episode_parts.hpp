// Building blocks of the retreat-advance episodes: local extremes of a trade price series, the
// large-order threshold of an order book, the price key, and an order-book index that answers
// "first snapshot in array order" questions without walking the whole book. Python-free. The
// selection and the sorts of the book look at the call's stop token between pieces of work.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_select.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::retreat {

inline constexpr double kEps = 2.220446049250313e-16;  // 2^-52
inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Loops over trades or book rows look at the call's stop token when (count & kPollMask) hits one value.
inline constexpr std::size_t kPollMask = common::kStopEveryWork - 1;
// Scans that run to an end instead look between runs of kPollMask + 1 rows, the loop inside a run
// the plain one: the end of the run from a, the scan ending at b.
inline std::size_t run_end(std::size_t a, std::size_t b) noexcept { return b - a <= kPollMask ? b : a + kPollMask + 1; }

inline bool within_eps(double a, double b) noexcept { return std::fabs(a - b) < kEps; }

// Price key: x * 1000 rounded half away from zero, saturated to int64 (NaN gives 0).
inline int64_t price_key(double price) noexcept { return common::saturate_cast<int64_t>(std::round(price * 1000.0)); }

// Number of distinct price keys over p[a..b]; 0 once the call's stop token is set (the caller stops).
inline double price_count(const std::vector<double>& p, std::size_t a, std::size_t b) {
    const common::StopToken stop = common::current_stop_token();
    std::vector<int64_t> keys;
    keys.reserve(b - a + 1);
    for (std::size_t j = a; j <= b; ++j) {
        if (((j - a) & kPollMask) == kPollMask && stop.stop_requested()) return 0.0;
        keys.push_back(price_key(p[j]));
    }
    common::sort_or_stop(keys.begin(), keys.end());
    if (stop.stop_requested()) return 0.0;
    return static_cast<double>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

// Local highs (or lows): 1 <= k <= n-2 whose nearest differing price on each side (prices within
// 2^-52 of p[k] and NaN prices skipped) is strictly lower (higher). Ascending index order; a part
// of them once the call's stop token is set (the caller stops).
inline std::vector<std::size_t> local_extremes(const std::vector<double>& p, bool lows) {
    const std::size_t n = p.size();
    std::vector<std::size_t> out;
    if (n < 3) return out;
    // nearest[k]: index of the nearest differing number on one side, or kNone. A neighbour equal
    // to p[k] shares its own answer (same reference price), so flat runs cost O(1) per element.
    auto scan = [&](std::size_t k, std::size_t from, bool left) {
        for (std::size_t j = from;; ) {
            if (!std::isnan(p[j]) && !within_eps(p[j], p[k])) return j;
            if (left) {
                if (j == 0) return kNone;
                --j;
            } else {
                if (j + 1 >= n) return kNone;
                ++j;
            }
        }
    };
    const common::StopToken stop = common::current_stop_token();
    auto side = [&](bool left) {
        std::vector<std::size_t> nearest(n, kNone);
        std::size_t last = kNone;  // nearest number already passed on this side
        for (std::size_t s = 0; s < n; ++s) {
            if ((s & kPollMask) == 0 && stop.stop_requested()) break;
            const std::size_t k = left ? s : n - 1 - s;
            if (std::isnan(p[k])) continue;
            if (last != kNone) {
                if (!within_eps(p[last], p[k])) nearest[k] = last;
                else if (p[last] == p[k]) nearest[k] = nearest[last];
                else nearest[k] = scan(k, last, left);
            }
            last = k;
        }
        return nearest;
    };
    const std::vector<std::size_t> l = side(true), r = side(false);
    for (std::size_t k = 1; k + 1 < n; ++k) {
        if ((k & kPollMask) == 0 && stop.stop_requested()) return {};
        if (l[k] == kNone || r[k] == kNone) continue;
        const bool ok = lows ? (p[l[k]] > p[k] && p[r[k]] > p[k]) : (p[l[k]] < p[k] && p[r[k]] < p[k]);
        if (ok) out.push_back(k);
    }
    return out;
}

// The value at index min(q, m-1) of the volumes ordered finite ascending, then the non-finite
// ones in input order (stable), with q = percentile * m / 100 truncated and saturated. m > 0.
inline double large_order_threshold(const std::vector<double>& volumes, double percentile) {
    const std::size_t m = volumes.size();
    const uint64_t q = common::saturate_cast<uint64_t>(percentile * static_cast<double>(m) / 100.0);
    const std::size_t idx = q >= m ? m - 1 : static_cast<std::size_t>(q);
    std::vector<double> finite;
    finite.reserve(m);
    for (double v : volumes)
        if (std::isfinite(v)) finite.push_back(v);
    if (idx < finite.size()) {
        common::nth_element_or_stop(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(idx), finite.end());
        return finite[idx];
    }
    std::size_t rest = idx - finite.size();
    for (double v : volumes)
        if (!std::isfinite(v) && rest-- == 0) return v;
    return std::numeric_limits<double>::quiet_NaN();  // not reached
}

// std::stable_sort's order, reached by a stable sort of pieces of 2^20 values and stable merges of
// pairs of sorted runs, the call's stop token looked at before each piece and each merge. Once it is
// set it returns with `v` a permutation of its values, not sorted.
template <class T, class Less>
void stable_sort_or_stop(std::vector<T>& v, Less less) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const common::StopToken stop = common::current_stop_token();
    const std::size_t n = v.size();
    if (n <= kPiece) {
        std::stable_sort(v.begin(), v.end(), less);
        return;
    }
    auto at = [](std::vector<T>& x, std::size_t i) { return x.begin() + static_cast<std::ptrdiff_t>(i); };
    for (std::size_t a = 0; a < n; a += kPiece) {
        if (stop.stop_requested()) return;
        std::stable_sort(at(v, a), at(v, std::min(a + kPiece, n)), less);
    }
    std::vector<T> merged(n);
    for (std::size_t w = kPiece; w < n; w *= 2) {
        for (std::size_t a = 0; a < n; a += 2 * w) {
            if (stop.stop_requested()) return;
            const std::size_t mid = std::min(a + w, n), end = std::min(a + 2 * w, n);
            std::merge(at(v, a), at(v, mid), at(v, mid), at(v, end), at(merged, a), less);
        }
        v.swap(merged);
    }
}

// Trade times ordered finite ascending, then the non-finite ones in input order (stable); unsorted
// once the call's stop token is set.
inline void sort_finite_first(std::vector<std::size_t>& idx, const std::vector<double>& t) {
    stable_sort_or_stop(idx, [&](std::size_t a, std::size_t b) {
        const bool fa = std::isfinite(t[a]), fb = std::isfinite(t[b]);
        if (fa != fb) return fa;
        return fa && t[a] < t[b];
    });
}

// Snapshot rows sorted by one column (NaN rows left out). For a reference x and a bound w, the
// rows whose |col - x| passes the test form one contiguous run of this order: the rounded
// difference col - x never decreases as col grows, so the run is found by two binary searches
// on the very comparisons the test makes. Once the call's stop token is set the order may be
// left unsorted (the caller stops).
class SortedColumn {
public:
    SortedColumn() = default;
    SortedColumn(const std::vector<double>& col, const std::vector<std::size_t>& rows) : col_(&col) {
        for (std::size_t r : rows)
            if (!std::isnan(col[r])) order_.push_back(r);
        stable_sort_or_stop(order_, [&](std::size_t a, std::size_t b) { return col[a] < col[b]; });
    }
    // Rows with |col - x| <= w (inclusive) or < w, as [first, last) positions into rows().
    std::pair<std::size_t, std::size_t> near(double x, double w, bool inclusive) const {
        const auto& c = *col_;
        auto below = [&](std::size_t r) {  // col - x left of the band
            const double d = c[r] - x;
            return inclusive ? d < -w : d <= -w;
        };
        auto inside_or_below = [&](std::size_t r) {
            const double d = c[r] - x;
            return inclusive ? d <= w : d < w;
        };
        const auto a = std::partition_point(order_.begin(), order_.end(), below) - order_.begin();
        const auto b = std::partition_point(order_.begin(), order_.end(), inside_or_below) - order_.begin();
        if (b <= a) return {0, 0};
        return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
    }
    // Rows with lo <= col <= hi.
    std::pair<std::size_t, std::size_t> between(double lo, double hi) const {
        const auto& c = *col_;
        const auto a = std::partition_point(order_.begin(), order_.end(), [&](std::size_t r) { return c[r] < lo; }) -
                       order_.begin();
        const auto b = std::partition_point(order_.begin(), order_.end(), [&](std::size_t r) { return c[r] <= hi; }) -
                       order_.begin();
        if (b <= a) return {0, 0};
        return {static_cast<std::size_t>(a), static_cast<std::size_t>(b)};
    }
    const std::vector<std::size_t>& rows() const noexcept { return order_; }

private:
    const std::vector<double>* col_ = nullptr;
    std::vector<std::size_t> order_;
};

}  // namespace zb::retreat
