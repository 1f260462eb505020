// Volume bucketing and the sort-and-cut grouping by (bucketed volume, time). Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "tick/peer_model/peer_model.hpp"

namespace zb::peer {

inline constexpr double kBucketEpsilon = 2.220446049250313e-16;

// Maps each value to the midpoint of its equal-width bucket; values are returned unchanged when
// there are at most `num_buckets` distinct ones (or all are equal).
template <class Seq>
std::vector<double> bucket_volumes(const Seq& values, std::size_t n, uint64_t num_buckets) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(values[static_cast<std::ptrdiff_t>(i)]);
    if (n == 0) return out;
    std::vector<double> d(out);
    std::sort(d.begin(), d.end(), total_less);
    d.erase(std::unique(d.begin(), d.end(), [](double a, double b) { return a == b; }), d.end());
    if (static_cast<uint64_t>(d.size()) <= num_buckets) return out;
    const double mn = d.front(), mx = d.back();
    if (mx == mn) return out;
    const double w = (mx - mn) / static_cast<double>(num_buckets);
    const uint64_t last = num_buckets - 1;  // num_buckets >= 1 here unless all equal (handled)
    for (double& v : out) {
        uint64_t b = saturate_to_count(std::floor((v - mn) / w));
        if (b > last) b = last;
        const double scaled = (static_cast<double>(b) + 0.5) * w;
        v = scaled + mn;
    }
    return out;
}

struct BucketGrouping {
    std::vector<std::size_t> order;                           // sorted position -> index
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [start, end) over `order`
};

// Sorts the indices by (bucketed volume, time) -- equal keys by index -- and cuts a new group
// wherever the bucketed volume moves by more than the machine epsilon from the group's first.
inline BucketGrouping group_by_bucket(const std::vector<double>& bucketed, const std::vector<double>& times) {
    BucketGrouping bg;
    const std::size_t n = bucketed.size();
    bg.order.resize(n);
    std::iota(bg.order.begin(), bg.order.end(), std::size_t{0});
    std::sort(bg.order.begin(), bg.order.end(), [&](std::size_t a, std::size_t b) {
        if (total_less(bucketed[a], bucketed[b])) return true;
        if (total_less(bucketed[b], bucketed[a])) return false;
        if (total_less(times[a], times[b])) return true;
        if (total_less(times[b], times[a])) return false;
        return a < b;
    });
    if (n == 0) return bg;
    std::size_t start = 0;
    double ref = bucketed[bg.order[0]];
    for (std::size_t j = 1; j < n; ++j) {
        const double v = bucketed[bg.order[j]];
        if (std::fabs(v - ref) > kBucketEpsilon) {
            bg.groups.emplace_back(start, j);
            start = j;
            ref = v;
        }
    }
    bg.groups.emplace_back(start, n);
    return bg;
}

}  // namespace zb::peer
