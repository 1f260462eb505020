// The k-th smallest element of a large range (std::nth_element's contract), looking at the call's
// stop token between partition passes (core/stop_token.hpp). Python-free.
//
//   nth_element_or_stop(v.begin(), v.begin() + k, v.end(), less);  // then: if (stop...) return stopped();
//
// The element placed at `nth` is the one std::nth_element places there (the k-th order statistic
// is one value whatever the road: elements that compare equal are interchangeable for the
// callers); the other positions may hold their elements in another order. Once the token is set
// it returns early with the range permuted and `nth` unspecified.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>

#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::common {

// Pieces at most this long go to std::nth_element in one go (some milliseconds).
inline constexpr std::size_t kSelectPiece = std::size_t{1} << 20;

template <class It, class Less>
void nth_element_or_stop(It first, It nth, It last, Less less) {
    const StopToken stop = current_stop_token();
    for (int rounds = 0;; ++rounds) {
        if (stop.stop_requested()) return;
        const auto n = static_cast<std::size_t>(last - first);
        if (n <= kSelectPiece || rounds >= 64) {
            std::nth_element(first, nth, last, less);
            return;
        }
        // Below, equal, above the pivot.
        It lo, hi;
        if (!detail::split_three_ways(first, last, less, stop, lo, hi)) return;
        if (nth < lo) {
            last = lo;
        } else if (nth < hi) {
            return;  // nth is among the elements equal to the pivot
        } else {
            first = hi;
        }
    }
}

template <class It>
void nth_element_or_stop(It first, It nth, It last) {
    nth_element_or_stop(first, nth, last, std::less<typename std::iterator_traits<It>::value_type>{});
}

}  // namespace zb::common
