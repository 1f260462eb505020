// An ascending sort of a large range that looks at the call's stop token between pieces of work
// (core/stop_token.hpp), for sorts that would otherwise run for seconds without a check.
// Python-free.
//
//   sort_or_stop(v.begin(), v.end(), less);   // then: if (stop.stop_requested()) return stopped();
//
// Only for element types and orders under which two elements that compare equal are identical
// (keys with their positions, whole tuples ordered lexicographically): the sorted range is then the
// one and only ascending order, the same as std::sort gives. Once the token is set it returns
// early with the range permuted but not sorted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

#include "core/stop_token.hpp"

namespace zb::common {

namespace detail {

// Pieces at most this long go to std::sort in one go (some tens of milliseconds).
inline constexpr std::size_t kSortPiece = std::size_t{1} << 20;

// Median of three of [first, last) as the pivot, then a three-way split: [first, lo) below it,
// [lo, hi) equal to it, [hi, last) above. False, with the range permuted, when the stop token is
// set after the first pass.
template <class It, class Less>
bool split_three_ways(It first, It last, Less& less, const StopToken& stop, It& lo, It& hi) {
    It mid = first + (last - first) / 2;
    auto a = *first, b = *mid, c = *(last - 1);
    if (less(b, a)) std::swap(a, b);
    if (less(c, b)) {
        b = c;
        if (less(b, a)) b = a;
    }
    const auto pivot = b;
    lo = std::partition(first, last, [&](const auto& e) { return less(e, pivot); });
    if (stop.stop_requested()) return false;
    hi = std::partition(lo, last, [&](const auto& e) { return !less(pivot, e); });
    return true;
}

template <class It, class Less>
void sort_or_stop_rec(It first, It last, Less& less, const StopToken& stop, int depth) {
    for (;;) {
        if (stop.stop_requested()) return;
        const auto n = static_cast<std::size_t>(last - first);
        if (n <= kSortPiece || depth <= 0) {
            std::sort(first, last, less);
            return;
        }
        --depth;
        // Below, equal (done), above the pivot.
        It lo, hi;
        if (!split_three_ways(first, last, less, stop, lo, hi)) return;
        // The smaller side by recursion, the larger one by the loop.
        if (lo - first < last - hi) {
            sort_or_stop_rec(first, lo, less, stop, depth);
            first = hi;
        } else {
            sort_or_stop_rec(hi, last, less, stop, depth);
            last = lo;
        }
    }
}

}  // namespace detail

template <class It, class Less>
void sort_or_stop(It first, It last, Less less) {
    const StopToken stop = current_stop_token();
    int depth = 0;
    for (auto n = static_cast<std::size_t>(last - first); n > 1; n >>= 1) depth += 2;
    detail::sort_or_stop_rec(first, last, less, stop, depth);
}

template <class It>
void sort_or_stop(It first, It last) {
    sort_or_stop(first, last, std::less<typename std::iterator_traits<It>::value_type>{});
}

}  // namespace zb::common
