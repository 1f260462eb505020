// Rank transform to pseudo-observations and Kendall's tau-b counted in O(n log n). Python-free.
//
// Values are ordered by the total order of core/sorting.hpp: numbers by value, every NaN after
// every number and NaNs equal to each other, so that data holding NaN still has defined ranks and
// a defined tau (NaN behaves as one common value above all numbers).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

#include "core/views.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::copula {

// Unsigned key of a double under the total order: keys compare as the values do, -0.0 and 0.0
// share one key, and every NaN has the largest key.
inline uint64_t order_key(double d) noexcept {
    if (std::isnan(d)) return ~uint64_t{0};
    if (d == 0.0) d = 0.0;
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
}

// Calls at(index, p) for every element of v[0..n), p being its position in the stable ascending
// order (equal values keep their input order). Once the call's stop token is set the positions
// are not meaningful (the caller drops its result).
template <class Src, class At>
inline void for_each_ordinal_position(const Src& v, std::size_t n, At&& at) {
    if (n == 0) return;
    struct Item {
        uint64_t key;
        std::size_t index;
    };
    std::vector<Item> items(n);
    for (std::size_t i = 0; i < n; ++i) items[i] = {order_key(v[static_cast<std::ptrdiff_t>(i)]), i};
    // (key, index) order: ascending values, equal values in input order.
    common::sort_or_stop(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.key < b.key || (a.key == b.key && a.index < b.index);
    });
    for (std::size_t p = 0; p < n; ++p) at(items[p].index, p);
}

// Position of every element of v[0..n) in the stable ascending order, written to pos[0..n).
template <class Src>
inline void ordinal_positions_into(const Src& v, std::size_t n, std::size_t* pos) {
    for_each_ordinal_position(v, n, [pos](std::size_t i, std::size_t p) { pos[i] = p; });
}

// The pseudo-observation of the element at position p of n: (p + 1)/(n + 1).
inline double pseudo_observation(std::size_t p, std::size_t n) noexcept {
    return static_cast<double>(p + 1) / static_cast<double>(n + 1);
}

// Pseudo-observations of v[0..n) written to out[0..n): the element at position p of the stable
// ascending order receives (p + 1)/(n + 1). Equal values keep their input order.
template <class Src>
inline void uniform_ranks_into(const Src& v, std::size_t n, double* out) {
    for_each_ordinal_position(v, n, [out, n](std::size_t i, std::size_t p) { out[i] = pseudo_observation(p, n); });
}

inline std::vector<double> uniform_ranks(const ArrayView1<double>& v) {
    std::vector<double> out(v.size());
    uniform_ranks_into(v, v.size(), out.data());
    return out;
}

namespace detail {
// Top-down merge sort of v[0..len) (left half ⌊len/2⌋) counting, for every element taken from the
// right half, the elements still waiting in the left half. `less` is a strict total order.
// Once `stop` is set, the merges of long runs are skipped.
template <class T, class Less>
uint64_t merge_swaps(T* v, T* scratch, std::size_t len, Less less, const common::StopToken& stop = {}) noexcept {
    if (len < 2) return 0;
    if (len >= (std::size_t{1} << 16) && stop.stop_requested()) return 0;
    const std::size_t half = len / 2;
    uint64_t s = merge_swaps(v, scratch, half, less, stop) + merge_swaps(v + half, scratch, len - half, less, stop);
    std::size_t i = 0, j = half, k = 0;
    while (i < half && j < len) {
        if (!less(v[j], v[i])) {  // left <= right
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
    return detail::merge_swaps(values, scratch, len, [](double a, double b) { return zb::nan_last_less(a, b); });
}

// Number of unordered pairs among t items: t(t−1)/2 without overflow of the intermediate product.
inline uint64_t pairs_of(uint64_t t) noexcept {
    if (t < 2) return 0;
    return (t % 2 == 0) ? (t / 2) * (t - 1) : t * ((t - 1) / 2);
}

// Kendall's tau-b of the first min(len x, len y) pairs; 0.0 below two pairs or when all x or all
// y are equal. Once the call's stop token is set it returns 0.0 early (the caller drops it).
inline double compute_kendall_tau(const ArrayView1<double>& x, const ArrayView1<double>& y) {
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return 0.0;
    // The pairs as order keys: key equality is the exact float64 equality of numbers (NaN equal
    // to NaN), key order the total order.
    std::vector<std::pair<uint64_t, uint64_t>> pairs(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        pairs[i] = {order_key(x[ii]), order_key(y[ii])};
    }
    const common::StopToken stop = common::current_stop_token();
    common::sort_or_stop(pairs.begin(), pairs.end());  // by x, equal x by y
    if (stop.stop_requested()) return 0.0;

    uint64_t tx = 0, txy = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && pairs[j].first == pairs[i].first) ++j;
        tx += pairs_of(j - i);
        for (std::size_t a = i; a < j;) {
            std::size_t b = a + 1;
            while (b < j && pairs[b].second == pairs[a].second) ++b;
            txy += pairs_of(b - a);
            a = b;
        }
        i = j;
    }

    std::vector<uint64_t> ys(n), scratch(n);
    for (std::size_t i = 0; i < n; ++i) ys[i] = pairs[i].second;
    std::vector<std::pair<uint64_t, uint64_t>>().swap(pairs);
    const uint64_t s = detail::merge_swaps(ys.data(), scratch.data(), n, std::less<uint64_t>{}, stop);
    if (stop.stop_requested()) return 0.0;

    uint64_t ty = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && ys[j] == ys[i]) ++j;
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
