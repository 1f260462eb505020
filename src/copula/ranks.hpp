// Rank transform to pseudo-observations and Kendall's tau-b counted in O(n log n). Python-free.
//
// Values are ordered by the total order of common/sorting.hpp: numbers by value, every NaN after
// every number and NaNs equal to each other, so that data holding NaN still has defined ranks and
// a defined tau (NaN behaves as one common value above all numbers).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "binding/views.hpp"
#include "common/sorting.hpp"

namespace zb::copula {

// Equality under the total order: exact float64 equality, and NaN equal to NaN.
inline bool total_equal(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

// Pseudo-observations of v[0..n) written to out[0..n): the element at position p of the stable
// ascending order receives (p + 1)/(n + 1). Equal values keep their input order.
template <class Src>
inline void uniform_ranks_into(const Src& v, std::size_t n, double* out) {
    if (n == 0) return;
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    zb::stable_sort_by_key(idx.begin(), idx.end(), [&](std::size_t i) { return v[static_cast<std::ptrdiff_t>(i)]; });
    const double denom = static_cast<double>(n + 1);
    for (std::size_t p = 0; p < n; ++p) out[idx[p]] = static_cast<double>(p + 1) / denom;
}

inline std::vector<double> uniform_ranks(const ArrayView1<double>& v) {
    std::vector<double> out(v.size());
    uniform_ranks_into(v, v.size(), out.data());
    return out;
}

namespace detail {
inline uint64_t merge_swaps(double* v, double* scratch, std::size_t len) noexcept {
    if (len < 2) return 0;
    const std::size_t half = len / 2;
    uint64_t s = merge_swaps(v, scratch, half) + merge_swaps(v + half, scratch, len - half);
    std::size_t i = 0, j = half, k = 0;
    while (i < half && j < len) {
        if (!zb::nan_last_less(v[j], v[i])) {  // left <= right
            scratch[k++] = v[i++];
        } else {
            scratch[k++] = v[j++];
            s += half - i;
        }
    }
    while (i < half) scratch[k++] = v[i++];
    while (j < len) scratch[k++] = v[j++];
    std::copy(scratch, scratch + len, v);
    return s;
}
}  // namespace detail

// Sorts values[0..len) ascending in place (top-down merge sort, left half ⌊len/2⌋) with a scratch
// buffer of at least len entries, and returns the number of exchanges: the count of positions
// i < j with values[i] > values[j] before the sort.
inline uint64_t count_merge_swaps(double* values, double* scratch, std::size_t len) noexcept {
    return detail::merge_swaps(values, scratch, len);
}

// Number of unordered pairs among t items: t(t−1)/2 without overflow of the intermediate product.
inline uint64_t pairs_of(uint64_t t) noexcept {
    if (t < 2) return 0;
    return (t % 2 == 0) ? (t / 2) * (t - 1) : t * ((t - 1) / 2);
}

// Kendall's tau-b of the first min(len x, len y) pairs; 0.0 below two pairs or when all x or all
// y are equal.
inline double compute_kendall_tau(const ArrayView1<double>& x, const ArrayView1<double>& y) {
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return 0.0;
    std::vector<std::pair<double, double>> pairs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        pairs[i] = {x[ii], y[ii]};
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (zb::nan_last_less(a.first, b.first)) return true;
        if (zb::nan_last_less(b.first, a.first)) return false;
        return zb::nan_last_less(a.second, b.second);
    });

    uint64_t tx = 0, txy = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && total_equal(pairs[j].first, pairs[i].first)) ++j;
        tx += pairs_of(j - i);
        for (std::size_t a = i; a < j;) {
            std::size_t b = a + 1;
            while (b < j && total_equal(pairs[b].second, pairs[a].second)) ++b;
            txy += pairs_of(b - a);
            a = b;
        }
        i = j;
    }

    std::vector<double> ys(n), scratch(n);
    for (std::size_t i = 0; i < n; ++i) ys[i] = pairs[i].second;
    std::vector<std::pair<double, double>>().swap(pairs);
    const uint64_t s = count_merge_swaps(ys.data(), scratch.data(), n);

    uint64_t ty = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && total_equal(ys[j], ys[i])) ++j;
        ty += pairs_of(j - i);
        i = j;
    }

    const uint64_t big_n = pairs_of(n);
    const double den = static_cast<double>(big_n - tx) * static_cast<double>(big_n - ty);
    if (den == 0.0) return 0.0;
    // Exact in wrapping unsigned arithmetic; the true value lies in [-N, N].
    const uint64_t num_bits = big_n - tx - ty + txy - 2 * s;
    const auto num = static_cast<int64_t>(num_bits);
    return static_cast<double>(num) / std::sqrt(den);
}

}  // namespace zb::copula
