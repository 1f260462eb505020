// Sorting of floating-point data that may hold NaN. A comparator that lets NaN through
// (`a < b` on raw doubles) is not a strict weak order, and std::sort with it is undefined
// behaviour; these helpers sort under a total order instead: numbers by value (-0.0 and 0.0
// equivalent) and every NaN after every number, NaNs equivalent to each other.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

namespace zb {

// a before b: a is a number and b is NaN, or both are numbers and a < b.
inline bool nan_last_less(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Descending by value, NaN still last.
inline bool nan_last_greater(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return b < a;
}

// Stable sort of [first, last) by the double key(*it): insertion sort up to `small` elements,
// a merge-based stable sort beyond. Equal keys keep their input order.
template <class It, class Key>
void stable_sort_by_key(It first, It last, Key key, bool descending = false, std::ptrdiff_t small = 20) {
    auto before = [&](const auto& a, const auto& b) {
        return descending ? nan_last_greater(key(a), key(b)) : nan_last_less(key(a), key(b));
    };
    if (last - first <= small) {
        for (It i = first; i != last; ++i) {
            auto v = std::move(*i);
            It j = i;
            for (; j != first && before(v, *std::prev(j)); --j) *j = std::move(*std::prev(j));
            *j = std::move(v);
        }
        return;
    }
    std::stable_sort(first, last, before);
}

// Ascending sort of doubles, NaN last (insertion sort up to `small` elements).
template <class It>
void sort_nan_last(It first, It last, std::ptrdiff_t small = 20) {
    stable_sort_by_key(first, last, [](double v) { return v; }, false, small);
}

}  // namespace zb
