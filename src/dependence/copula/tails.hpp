// Empirical tail dependence: same-direction lower and upper tails and the two cross tails, all
// over the first m = min(len x, len y) pairs, with inclusive thresholds taken from the order
// statistics of x and y. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "dependence/copula/ranks.hpp"
#include "dependence/copula/special_functions.hpp"

namespace zb::copula {

// Index of a threshold: ⌊product⌋ as an unsigned index (negative or NaN gives 0), kept below m so
// that q ≥ 1, q ≤ 0 or 1 − q rounding to 1 never reads past the order statistics. m >= 1.
inline std::size_t threshold_index(double product, std::size_t m) noexcept {
    const auto k = common::saturate_cast<uint64_t>(std::floor(product));
    return k >= m ? m - 1 : static_cast<std::size_t>(k);
}

// The order statistics at the two threshold indexes of the first m values of x and of y (NaN
// after every number): equal to the elements of sorted copies at those indexes, found by selection
// on order keys.
struct TailThresholds {
    double x_lo, y_lo, x_hi, y_hi;  // at ⌊m·q⌋ and ⌊m·(1 − q)⌋
};

inline double value_of_key(uint64_t k) noexcept {
    if (k == ~uint64_t{0}) return kNaN;
    const uint64_t b = (k >> 63) ? (k & ~(uint64_t{1} << 63)) : ~k;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

inline TailThresholds tail_thresholds(const ArrayView1<double>& x, const ArrayView1<double>& y, std::size_t m,
                                      double q) {
    const double dm = static_cast<double>(m);
    const std::size_t k_lo = threshold_index(q * dm, m);
    const std::size_t k_hi = threshold_index(dm * (1.0 - q), m);
    std::vector<uint64_t> keys(m);
    const common::StopToken stop = common::current_stop_token();
    auto select = [&](const ArrayView1<double>& v, double& lo, double& hi) {
        for (std::size_t i = 0; i < m; ++i) keys[i] = order_key(v[static_cast<std::ptrdiff_t>(i)]);
        const auto at = [&](std::size_t k) {
            std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
            return value_of_key(keys[k]);
        };
        lo = at(k_lo);
        if (!stop.stop_requested()) hi = at(k_hi);
    };
    TailThresholds t{};
    if (!stop.stop_requested()) select(x, t.x_lo, t.x_hi);
    if (!stop.stop_requested()) select(y, t.y_lo, t.y_hi);
    return t;
}

// b/a over i < m: a counts the i with in_x(x_i), b those that also have in_y(y_i); 0 when a = 0.
template <class InX, class InY>
inline double conditional_share(const ArrayView1<double>& x, const ArrayView1<double>& y, std::size_t m, InX in_x,
                                InY in_y) {
    uint64_t a = 0, b = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        if (in_x(x[ii])) {
            ++a;
            if (in_y(y[ii])) ++b;
        }
    }
    return a == 0 ? 0.0 : static_cast<double>(b) / static_cast<double>(a);
}

// The four empirical tails over the first m pairs; NaN for every one when m = 0. Once the call's
// stop token is set the passes not yet started are skipped (the caller drops the result).
struct EmpiricalTails {
    double lower, upper, cross_lower, cross_upper;
};

inline EmpiricalTails estimate_tails(const ArrayView1<double>& x, const ArrayView1<double>& y, double q,
                                     bool with_cross) {
    const std::size_t m = std::min(x.size(), y.size());
    if (m == 0 || common::current_stop_token().stop_requested()) return {kNaN, kNaN, kNaN, kNaN};
    const auto t = tail_thresholds(x, y, m, q);
    EmpiricalTails r{};
    if (common::current_stop_token().stop_requested()) return r;
    r.lower = conditional_share(x, y, m, [&](double v) { return v <= t.x_lo; }, [&](double v) { return v <= t.y_lo; });
    r.upper = conditional_share(x, y, m, [&](double v) { return v >= t.x_hi; }, [&](double v) { return v >= t.y_hi; });
    r.cross_lower = r.cross_upper = kNaN;
    if (with_cross) {
        // the share of large-x observations whose y is small, and of small-x ones whose y is large
        r.cross_lower =
            conditional_share(x, y, m, [&](double v) { return v >= t.x_hi; }, [&](double v) { return v <= t.y_lo; });
        r.cross_upper =
            conditional_share(x, y, m, [&](double v) { return v <= t.x_lo; }, [&](double v) { return v >= t.y_hi; });
    }
    return r;
}

inline double estimate_lower_tail(const ArrayView1<double>& x, const ArrayView1<double>& y, double q) {
    return estimate_tails(x, y, q, false).lower;
}

inline double estimate_upper_tail(const ArrayView1<double>& x, const ArrayView1<double>& y, double q) {
    return estimate_tails(x, y, q, false).upper;
}

inline std::pair<double, double> estimate_cross_tails(const ArrayView1<double>& x, const ArrayView1<double>& y,
                                                      double q) {
    const auto t = estimate_tails(x, y, q, true);
    return {t.cross_lower, t.cross_upper};
}

}  // namespace zb::copula
