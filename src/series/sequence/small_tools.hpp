// Small sequence tools: run correlations, power iteration, the max range product and the lane
// skewness matrix. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::seq {

struct RunCorrelations {
    std::vector<double> a_greater;
    std::vector<double> b_greater;
};

// Splits positions into maximal runs of the state a[k] > b[k] and correlates each selected run.
inline RunCorrelations segment_and_correlate(ArrayView1<double> a, ArrayView1<double> b, uint64_t min_length) {
    RunCorrelations out;
    const std::ptrdiff_t n = a.len;
    if (n < 2) return out;
    auto state = [&](std::ptrdiff_t k) { return a[k] > b[k]; };
    auto correlate = [&](std::ptrdiff_t s, std::ptrdiff_t e, bool st) {
        const std::ptrdiff_t m = e - s;
        if (m < 2) return;
        double sa = 0.0, sb = 0.0;
        for (std::ptrdiff_t k = s; k < e; ++k) sa += a[k];
        for (std::ptrdiff_t k = s; k < e; ++k) sb += b[k];
        const double ma = sa / static_cast<double>(m), mb = sb / static_cast<double>(m);
        double sxy = 0.0, sxx = 0.0, syy = 0.0;
        for (std::ptrdiff_t k = s; k < e; ++k) {
            const double da = a[k] - ma, db = b[k] - mb;
            sxy += da * db;
            sxx += da * da;
            syy += db * db;
        }
        const double prod = sxx * syy;
        if (prod == 0.0) return;
        (st ? out.a_greater : out.b_greater).push_back(sxy / std::sqrt(prod));
    };
    std::ptrdiff_t s = 0;
    bool st = state(0);
    for (std::ptrdiff_t k = 1; k < n; ++k) {
        const bool sk = state(k);
        if (sk != st) {
            if (static_cast<uint64_t>(k - s) >= min_length) correlate(s, k, st);
            s = k;
            st = sk;
        }
    }
    if (static_cast<uint64_t>(n - s) >= min_length) correlate(s, n, st);
    return out;
}

struct EigenEstimate {
    double value = 0.0;
    std::vector<double> vector;
};

// Power iteration with a Rayleigh-quotient estimate; at most 30 iterations. `a` must be square.
inline EigenEstimate compute_max_eigenvalue(ArrayView2<double> a) {
    const std::ptrdiff_t n = a.rows;
    EigenEstimate out;
    if (n == 0) return out;
    auto mul = [&](const std::vector<double>& v, std::vector<double>& w) {
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (std::ptrdiff_t j = 0; j < n; ++j) s += a(i, j) * v[static_cast<std::size_t>(j)];
            w[static_cast<std::size_t>(i)] = s;
        }
    };
    auto dot = [&](const std::vector<double>& x, const std::vector<double>& y) {
        double s = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
        return s;
    };
    const std::size_t un = static_cast<std::size_t>(n);
    std::vector<double> v(un, 1.0 / std::sqrt(static_cast<double>(n))), w(un), av(un);
    mul(v, av);
    double lambda = dot(v, av);
    double lambda_new = lambda;
    const common::StopToken stop = common::current_stop_token();  // a stopped call's result is dropped
    for (int it = 0; it < 30; ++it) {
        if (stop.stop_requested()) return out;
        mul(v, w);
        const double norm = std::sqrt(dot(w, w));
        if (norm < 1e-5) return {lambda, std::move(v)};
        for (std::size_t i = 0; i < un; ++i) w[i] = w[i] / norm;
        mul(w, av);
        lambda_new = dot(w, av);
        v.swap(w);
        if (std::fabs(lambda_new) * 1e-4 > std::fabs(lambda_new - lambda)) return {lambda_new, std::move(v)};
        lambda = lambda_new;
    }
    return {lambda_new, std::move(v)};
}

struct RangeProduct {
    uint64_t x = 0;
    uint64_t y = 0;
    double product = 0.0;
};

inline double nan_ignoring_min(double p, double q) {
    if (std::isnan(p)) return q;
    if (std::isnan(q)) return p;
    return q < p ? q : p;
}

// Steps of the linear passes of find_max_range_product between two looks at the call's stop token.
inline constexpr std::size_t kRangeProductBlock = std::size_t{1} << 16;

// The pair (x, y) maximising min(arr[x], arr[y]) * |x - y|. Without negative values and NaN the
// two-pointer pass and the neighbour pass are exact; otherwise every pair is scanned (O(n^2)).
// The call's stop token is polled per block of steps (per row of pairs); a stopped call returns
// early (its result is dropped).
inline RangeProduct find_max_range_product(const std::vector<double>& arr) {
    RangeProduct r;
    const std::size_t n = arr.size();
    if (n < 2) return r;
    const common::StopToken stop = common::current_stop_token();
    double best = -std::numeric_limits<double>::infinity();
    bool general = false;
    for (std::size_t lo = 0; lo < n; lo += kRangeProductBlock) {
        if (stop.stop_requested()) return r;
        const std::size_t hi = n - lo > kRangeProductBlock ? lo + kRangeProductBlock : n;
        for (std::size_t k = lo; k < hi; ++k)
            if (std::isnan(arr[k]) || arr[k] < 0.0) general = true;
    }
    if (general) {
        for (std::size_t i = 0; i < n && !stop.stop_requested(); ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                const double m = static_cast<double>(j - i) * nan_ignoring_min(arr[i], arr[j]);
                if (m > best) {
                    best = m;
                    r.x = i;
                    r.y = j;
                }
            }
        r.product = best;
        return r;
    }
    std::size_t i = 0, j = n - 1;
    while (i < j) {
        if (stop.stop_requested()) return r;
        for (std::size_t step = 0; step < kRangeProductBlock && i < j; ++step) {
            const double m = static_cast<double>(j - i) * nan_ignoring_min(arr[i], arr[j]);
            if (m > best) {
                best = m;
                r.x = i;
                r.y = j;
            }
            if (arr[j] > arr[i]) ++i;
            else --j;
        }
    }
    for (std::size_t lo = 1; lo < n; lo += kRangeProductBlock) {
        if (stop.stop_requested()) return r;
        const std::size_t hi = n - lo > kRangeProductBlock ? lo + kRangeProductBlock : n;
        for (std::size_t k = lo; k < hi; ++k) {
            const double m = nan_ignoring_min(arr[k - 1], arr[k]);
            if (m > best) {
                best = m;
                r.x = k - 1;
                r.y = k;
            }
        }
    }
    r.product = best;
    return r;
}

// Population skewness of every lane arr[i, j, :] for i, j < n; the caller checks m >= n.
inline Matrix<double> skew_lanes(const double* data, std::ptrdiff_t n, std::ptrdiff_t len, std::ptrdiff_t s0,
                                 std::ptrdiff_t s1, std::ptrdiff_t s2) {
    Matrix<double> out(static_cast<std::size_t>(n), static_cast<std::size_t>(n), 0.0);
    const double l = static_cast<double>(len);
    for (std::ptrdiff_t i = 0; i < n; ++i)
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const double* lane = data + i * s0 + j * s1;
            double sum = 0.0;
            for (std::ptrdiff_t k = 0; k < len; ++k) sum += lane[k * s2];
            const double mu = sum / l;
            double m2 = 0.0, m3 = 0.0;
            for (std::ptrdiff_t k = 0; k < len; ++k) {
                const double d = lane[k * s2] - mu;
                m2 += d * d;
                m3 += d * d * d;
            }
            const double sigma = std::sqrt(m2 / l);
            if (sigma > 1e-10) out(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = (m3 / l) / (sigma * sigma * sigma);
        }
    return out;
}

}  // namespace zb::seq
