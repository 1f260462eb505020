// Empirical tail dependence: same-direction lower and upper tails and the two cross tails, all
// over the first m = min(len x, len y) pairs, with inclusive thresholds taken from the order
// statistics of x and y. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "binding/views.hpp"
#include "common/checked.hpp"
#include "common/sorting.hpp"
#include "copula/special_functions.hpp"

namespace zb::copula {

// Index of a threshold: ⌊product⌋ as an unsigned index (negative or NaN gives 0), kept below m so
// that q ≥ 1, q ≤ 0 or 1 − q rounding to 1 never reads past the order statistics. m >= 1.
inline std::size_t threshold_index(double product, std::size_t m) noexcept {
    const auto k = common::saturate_cast<uint64_t>(std::floor(product));
    return k >= m ? m - 1 : static_cast<std::size_t>(k);
}

// The order statistics at two indexes of the first m values of v (ascending, NaN last). Equal to
// the elements of a sorted copy at those indexes.
class OrderStats {
public:
    OrderStats(const ArrayView1<double>& v, std::size_t m) : s_(m) {
        for (std::size_t i = 0; i < m; ++i) s_[i] = v[static_cast<std::ptrdiff_t>(i)];
    }
    double at(std::size_t k) {
        std::nth_element(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(k), s_.end(),
                         [](double a, double b) { return zb::nan_last_less(a, b); });
        return s_[k];
    }

private:
    std::vector<double> s_;
};

struct TailThresholds {
    double x_lo, y_lo, x_hi, y_hi;  // order statistics at ⌊m·q⌋ and ⌊m·(1 − q)⌋
};

inline TailThresholds tail_thresholds(const ArrayView1<double>& x, const ArrayView1<double>& y, std::size_t m,
                                      double q, bool need_lo, bool need_hi) {
    TailThresholds t{kNaN, kNaN, kNaN, kNaN};
    OrderStats sx(x, m), sy(y, m);
    const double dm = static_cast<double>(m);
    if (need_lo) {
        const std::size_t k = threshold_index(q * dm, m);
        t.x_lo = sx.at(k);
        t.y_lo = sy.at(k);
    }
    if (need_hi) {
        const std::size_t k = threshold_index(dm * (1.0 - q), m);
        t.x_hi = sx.at(k);
        t.y_hi = sy.at(k);
    }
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

inline double estimate_lower_tail(const ArrayView1<double>& x, const ArrayView1<double>& y, double q) {
    const std::size_t m = std::min(x.size(), y.size());
    if (m == 0) return kNaN;
    const auto t = tail_thresholds(x, y, m, q, true, false);
    return conditional_share(x, y, m, [&](double v) { return v <= t.x_lo; }, [&](double v) { return v <= t.y_lo; });
}

inline double estimate_upper_tail(const ArrayView1<double>& x, const ArrayView1<double>& y, double q) {
    const std::size_t m = std::min(x.size(), y.size());
    if (m == 0) return kNaN;
    const auto t = tail_thresholds(x, y, m, q, false, true);
    return conditional_share(x, y, m, [&](double v) { return v >= t.x_hi; }, [&](double v) { return v >= t.y_hi; });
}

// (CL, CU): the share of large-x observations whose y is small, and of small-x observations
// whose y is large.
inline std::pair<double, double> estimate_cross_tails(const ArrayView1<double>& x, const ArrayView1<double>& y,
                                                      double q) {
    const std::size_t m = std::min(x.size(), y.size());
    if (m == 0) return {kNaN, kNaN};
    const auto t = tail_thresholds(x, y, m, q, true, true);
    const double cl =
        conditional_share(x, y, m, [&](double v) { return v >= t.x_hi; }, [&](double v) { return v <= t.y_lo; });
    const double cu =
        conditional_share(x, y, m, [&](double v) { return v <= t.x_lo; }, [&](double v) { return v >= t.y_hi; });
    return {cl, cu};
}

}  // namespace zb::copula
