// Per-date quantile groups of a long factor panel and per-date rank correlations of factor and
// return. Python-free kernels over contiguous columns.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_select.hpp"
#include "core/stoppable_sort.hpp"
#include "core/thread_pool.hpp"

namespace zb::grouping {

// Rows of each date, in row order of first appearance of the date.
template <class Row>
struct DateLists {
    std::vector<int64_t> dates;
    std::vector<std::vector<Row>> rows;

    std::vector<Row>& of(std::unordered_map<int64_t, std::size_t>& index, int64_t d) {
        auto [it, added] = index.try_emplace(d, dates.size());
        if (added) {
            dates.push_back(d);
            rows.emplace_back();
        }
        return rows[it->second];
    }
};

// Group label of sorted position p among c entries cut into G groups of `size` (the last group
// takes the remainder). G * size is compared without overflow.
inline int32_t group_label(uint64_t p, uint64_t size, uint64_t G) noexcept {
    uint64_t cap = 0;
    const bool beyond = __builtin_mul_overflow(G, size, &cap);  // G * size > every position
    const uint64_t label = (beyond || p < cap) ? p / size + 1 : G;
    return label > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(label);
}

// Group size of a date with c entries and G groups: max(1, round(c / G)), halves away from zero,
// saturating (G = 0 gives the largest size, so every entry is labelled G = 0).
inline uint64_t group_size(std::size_t c, uint64_t G) noexcept {
    const double q = std::round(static_cast<double>(c) / static_cast<double>(G));
    const uint64_t s = common::saturate_cast<uint64_t>(q);
    return s < 1 ? 1 : s;
}

// Entries of one date past which its sort looks at the stop token as it goes.
inline constexpr std::size_t kStoppableDate = std::size_t{1} << 16;

// (row, value) pairs of one date, ascending by value and, among equal values, by row: the order a
// stable sort by value gives to rows listed in row order (the values are never NaN). A large date
// takes the sort that looks at the stop token (this order has no two equal elements).
template <class Row>
void sort_date_rows(std::vector<Row>& rows) {
    if (rows.size() < kStoppableDate) {
        stable_sort_by_key(rows.begin(), rows.end(), [](const Row& r) { return r.second; });
        return;
    }
    common::sort_or_stop(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.second < b.second || (!(b.second < a.second) && a.first < b.first);
    });
}

// Labels 1..G by factor order within each date (0 for a NaN factor). The scatter into dates, the
// sorts and the labels look at the stop token every 2^16 rows, so one huge date is watched too; a
// stopped call returns early and its result is dropped.
inline std::vector<int32_t> factor_grouping(const int64_t* dates, const double* factors, std::size_t n,
                                            uint64_t G) {
    std::vector<int32_t> out(n, 0);
    using Row = std::pair<std::size_t, double>;
    DateLists<Row> lists;
    std::unordered_map<int64_t, std::size_t> index;
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & (common::kStopEveryWork - 1)) == 0 && stop.now()) return out;
        if (std::isnan(factors[i])) continue;
        lists.of(index, dates[i]).emplace_back(i, factors[i]);
    }
    const std::size_t nd = lists.dates.size();
    std::vector<std::vector<std::pair<std::size_t, int32_t>>> labels(nd);
    auto one_date = [&](std::size_t d) {
        std::vector<Row>& rows = lists.rows[d];
        sort_date_rows(rows);
        if (rows.size() >= kStoppableDate && common::current_stop_token().stop_requested()) return;
        const uint64_t size = group_size(rows.size(), G);
        auto& lab = labels[d];
        lab.resize(rows.size());
        for (std::size_t p = 0; p < rows.size(); ++p) lab[p] = {rows[p].first, group_label(p, size, G)};
    };
    common::default_pool().run([&] { common::parallel_for_index_or_stop(0, nd, one_date); });
    for (const auto& lab : labels) {
        if (stop.after(lab.size() + 1)) return out;
        for (const auto& [row, g] : lab) out[row] = g;
    }
    return out;
}

// Average ranks (1-based) of x (no NaN), ties of exactly equal values sharing the mean of their positions.
inline std::vector<double> average_ranks(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<std::pair<std::size_t, double>> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = {i, x[i]};
    // The values are never NaN here, so "<" is a strict weak order; the stable sort puts equal
    // values in input order, whatever algorithm sorts them. A large vector takes the sort that
    // looks at the stop token, by value then position: the same order.
    if (n < kStoppableDate)
        std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    else
        common::sort_or_stop(s.begin(), s.end(), [](const auto& a, const auto& b) {
            return a.second < b.second || (!(b.second < a.second) && a.first < b.first);
        });
    std::vector<double> r(n);
    for (std::size_t d = 0; d < n;) {
        std::size_t j = d + 1;
        while (j < n && s[j].second == s[d].second) ++j;
        const double rank = static_cast<double>(d + j + 1) * 0.5;
        for (std::size_t k = d; k < j; ++k) r[s[k].first] = rank;
        d = j;
    }
    return r;
}

// Pearson correlation of two rank vectors from their plain sums (NaN for fewer than 2 entries or
// a product of the two spreads that is exactly 0).
inline double ranks_correlation(const std::vector<double>& r, const std::vector<double>& s) noexcept {
    const std::size_t n = r.size();
    if (n <= 1) return std::numeric_limits<double>::quiet_NaN();
    double R = 0, S = 0, RR = 0, SS = 0, RS = 0;
    for (std::size_t k = 0; k < n; ++k) {
        R += r[k];
        S += s[k];
        RR += r[k] * r[k];
        SS += s[k] * s[k];
        RS += r[k] * s[k];
    }
    const double nd = static_cast<double>(n);
    const double a = nd * RR - R * R, b = nd * SS - S * S;
    if (a * b == 0.0) return std::numeric_limits<double>::quiet_NaN();
    return (nd * RS - R * S) / std::sqrt(a * b);
}

struct DateCorrelations {
    std::vector<int64_t> dates;
    std::vector<double> full, low, high;
};

inline DateCorrelations factor_correlation_by_date(const int64_t* dates, const double* ret, const double* fac,
                                                   std::size_t n) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using Row = std::pair<double, double>;  // (ret, fac)
    DateLists<Row> lists;
    std::unordered_map<int64_t, std::size_t> index;
    const common::StopToken stop = common::current_stop_token();  // a stopped call's result is dropped
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & (common::kStopEveryWork - 1)) == 0 && stop.stop_requested()) return {};
        if (std::isnan(ret[i]) || std::isnan(fac[i])) continue;
        lists.of(index, dates[i]).emplace_back(ret[i], fac[i]);
    }
    struct Record {
        int64_t date;
        double full, low, high;
    };
    std::vector<Record> recs;
    recs.reserve(lists.dates.size());
    std::vector<double> r, f, lr, lf, hr, hf;
    // Looked at per date and, inside a large date, after each of its sorts and selections.
    for (std::size_t d = 0; d < lists.dates.size(); ++d) {
        if (stop.stop_requested()) break;
        const auto& rows = lists.rows[d];
        const std::size_t c = rows.size();
        if (c <= 1) {
            recs.push_back({lists.dates[d], nan, nan, nan});
            continue;
        }
        r.clear(), f.clear(), lr.clear(), hr.clear(), lf.clear(), hf.clear();
        for (const auto& [x, y] : rows) r.push_back(x), f.push_back(y);
        // The middle order statistics of the factors (no NaN among them).
        std::vector<double> sorted = f;
        common::nth_element_or_stop(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(c / 2), sorted.end(),
                                    std::less<double>());
        if (stop.stop_requested()) break;
        double med = sorted[c / 2];
        if (c % 2 == 0) {
            const double below = *std::max_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(c / 2));
            med = (below + med) / 2.0;
        }
        const std::vector<double> fr = average_ranks(f);
        if (stop.stop_requested()) break;
        // Within a half the factor ranks are the full ranks, shifted for the upper half by the
        // number of factors at or below the median (ties never straddle the median): the same
        // values as ranking the half afresh.
        std::size_t not_above = 0;
        for (double y : f) not_above += y <= med;
        for (std::size_t k = 0; k < c; ++k) {
            if (f[k] < med) lr.push_back(r[k]), lf.push_back(fr[k]);
            else if (f[k] > med) hr.push_back(r[k]), hf.push_back(fr[k] - static_cast<double>(not_above));
        }
        const double full = ranks_correlation(average_ranks(r), fr);
        const double low = lr.size() <= 1 ? nan : ranks_correlation(average_ranks(lr), lf);
        const double high = hr.size() <= 1 ? nan : ranks_correlation(average_ranks(hr), hf);
        recs.push_back({lists.dates[d], full, low, high});
    }
    std::sort(recs.begin(), recs.end(), [](const Record& a, const Record& b) { return a.date < b.date; });
    DateCorrelations out;
    for (const auto& rec : recs) {
        out.dates.push_back(rec.date);
        out.full.push_back(rec.full);
        out.low.push_back(rec.low);
        out.high.push_back(rec.high);
    }
    return out;
}

}  // namespace zb::grouping
