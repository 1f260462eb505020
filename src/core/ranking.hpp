// The ranking kernels, one per tie rule; they differ in which values tie and in what NaN gets, so
// they are kept apart (each gives its own bits):
//  - rank_with_tolerant_ties: float64, values tie when equal or closer than 1e-15 to the first
//    of their group; the tie methods and missing-value placements of a DataFrame library's rank
//    operation (series ranks, and row by row in rank_rows_with_tolerant_ties).
//  - average_rank_exact_ties: float32, only equal values tie and share the mean of their places;
//    NaN stays NaN (the cross-sectional ranks of the rank-roll block).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"
#include "core/views.hpp"

namespace zb::rank {

inline constexpr double kTieTol = 1e-15;

// b belongs to the tie group that starts at a (equal infinities tie as well).
inline bool ties_with(double a, double b) noexcept { return a == b || std::fabs(b - a) < kTieTol; }

// Unsigned code of a number (no NaN) whose order is the numbers' order: -0.0 and 0.0 share one
// code; `descending` reverses the order.
inline std::uint64_t rank_order_code(double x, bool descending) noexcept {
    std::uint64_t b = std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
    b = (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
    return descending ? ~b : b;
}

// Up to this many ranked values are sorted by a radix sort of their codes (a few milliseconds at
// most, with no look at the stop token); more go to the stoppable sort.
inline constexpr std::size_t kRadixRanked = std::size_t{1} << 20;
// Up to this many, a plain stable sort: the same order.
inline constexpr std::size_t kPlainSortRanked = 256;

// Stable least-significant-byte-first radix sort of the pairs by the codes of their values. The
// pairs come in position order, so ties stay in it. At most kRadixRanked pairs.
inline void radix_sort_ranked(std::vector<std::pair<std::size_t, double>>& v, bool descending) {
    const std::size_t m = v.size();
    if (m < 2) return;
    struct Item {
        std::uint64_t code;
        std::uint32_t at;  // index into v
    };
    std::vector<Item> a(m), b(m);
    std::size_t count[8][256] = {};
    for (std::size_t t = 0; t < m; ++t) {
        const std::uint64_t c = rank_order_code(v[t].second, descending);
        a[t] = Item{c, static_cast<std::uint32_t>(t)};
        for (int d = 0; d < 8; ++d) ++count[d][(c >> (8 * d)) & 0xFF];
    }
    Item* src = a.data();
    Item* dst = b.data();
    for (int d = 0; d < 8; ++d) {
        std::size_t* cnt = count[d];
        if (cnt[(src[0].code >> (8 * d)) & 0xFF] == m) continue;  // one byte value: the order stays
        std::size_t sum = 0;
        for (std::size_t k = 0; k < 256; ++k) {
            const std::size_t c = cnt[k];
            cnt[k] = sum;
            sum += c;
        }
        for (std::size_t t = 0; t < m; ++t) dst[cnt[(src[t].code >> (8 * d)) & 0xFF]++] = src[t];
        std::swap(src, dst);
    }
    std::vector<std::pair<std::size_t, double>> out(m);
    for (std::size_t t = 0; t < m; ++t) out[t] = v[src[t].at];
    v.swap(out);
}

// The ranked pairs sorted by value (no NaN among them), ties by position, which is the order a
// stable sort of the values gives. Above kRadixRanked pairs the sort looks at the call's stop
// token between its pieces. False when the stop token ended it (the order is then unfinished).
inline bool stable_sort_ranked(std::vector<std::pair<std::size_t, double>>& v, bool descending) {
    if (v.size() <= kPlainSortRanked) {  // the radix sort's tables cost more than the sort
        stable_sort_by_key(v.begin(), v.end(), [](const auto& e) { return e.second; }, descending);
        return true;
    }
    if (v.size() <= kRadixRanked) {
        radix_sort_ranked(v, descending);
        return true;
    }
    common::sort_or_stop(v.begin(), v.end(), [descending](const auto& a, const auto& b) {
        if (a.second != b.second) return descending ? nan_last_greater(a.second, b.second) : nan_last_less(a.second, b.second);
        return a.first < b.first;
    });
    return !common::current_stop_token().stop_requested();
}

inline PendingPyError bad_method(const std::string& m) { return value_error("不支持的method: " + m); }
inline PendingPyError bad_na_option(const std::string& o) { return value_error("不支持的na_option: " + o); }

inline Result<std::vector<double>> rank_with_tolerant_ties(const std::vector<double>& x, const std::string& method,
                                                           bool ascending, const std::string& na_option) {
    const std::size_t n = x.size();
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    if (n == 0) return out;

    std::vector<std::size_t> missing;
    std::vector<std::pair<std::size_t, double>> ranked;
    ranked.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) missing.push_back(i);
        else ranked.emplace_back(i, x[i]);
    }
    if (!stable_sort_ranked(ranked, !ascending)) return common::stopped();
    const std::size_t k = missing.size(), m = ranked.size();
    const double kd = static_cast<double>(k), md = static_cast<double>(m);

    double u = 0.0;
    if (na_option == "keep") {
    } else if (na_option == "top" || na_option == "bottom") {
        const bool top = na_option == "top";
        if (top) u = kd;
        if (k > 0) {
            double fixed = 0.0;
            bool first = false;
            if (method == "min") fixed = top ? 1.0 : md + 1.0;
            else if (method == "max") fixed = top ? kd : md + kd;
            else if (method == "average") fixed = top ? (kd + 1.0) / 2.0 : ((md + 1.0) + (md + kd)) / 2.0;
            else if (method == "first") first = true;
            else if (method == "dense") {
                if (top) fixed = 1.0;
                else {
                    // Groups of the values in increasing order: the ranked list read forward
                    // when ascending, backward otherwise.
                    std::size_t groups = 0;
                    double start = 0.0;
                    for (std::size_t t = 0; t < m; ++t) {
                        const double v = ranked[ascending ? t : m - 1 - t].second;
                        if (groups == 0 || !ties_with(start, v)) {
                            ++groups;
                            start = v;
                        }
                    }
                    fixed = static_cast<double>(groups) + 1.0;
                }
            } else return bad_method(method);
            for (std::size_t q = 0; q < k; ++q)
                out[missing[q]] = first ? (top ? 0.0 : md) + static_cast<double>(q + 1) : fixed;
        }
    } else {
        return bad_na_option(na_option);
    }

    if (m == 0) return out;
    enum class M { Min, Max, Average, First, Dense } meth;
    if (method == "min") meth = M::Min;
    else if (method == "max") meth = M::Max;
    else if (method == "average") meth = M::Average;
    else if (method == "first") meth = M::First;
    else if (method == "dense") meth = M::Dense;
    else return bad_method(method);

    std::size_t group_no = 0;
    for (std::size_t s = 0; s < m;) {
        std::size_t e = s + 1;  // one past the group's last entry (0-based)
        while (e < m && ties_with(ranked[s].second, ranked[e].second)) ++e;
        ++group_no;
        const double s1 = static_cast<double>(s + 1), e1 = static_cast<double>(e);
        for (std::size_t t = s; t < e; ++t) {
            double r = 0.0;
            switch (meth) {
                case M::Min: r = s1 + u; break;
                case M::Max: r = e1 + u; break;
                case M::Average: r = (s1 + e1) / 2.0 + u; break;
                case M::First: r = static_cast<double>(t + 1) + u; break;
                case M::Dense: r = u + static_cast<double>(group_no); break;
            }
            out[ranked[t].first] = r;
        }
        s = e;
    }
    return out;
}

// Every row of a 2-D array (any strides) ranked on its own by rank_with_tolerant_ties. Stops
// before a row once the call's stop token is set.
inline Result<Matrix<double>> rank_rows_with_tolerant_ties(const ArrayView2<double>& x, const std::string& method,
                                                           bool ascending, const std::string& na_option) {
    const auto rows = static_cast<std::size_t>(x.rows), cols = static_cast<std::size_t>(x.cols);
    ZB_CHECK(common::checked_elements(rows, cols, sizeof(double)));
    Matrix<double> out(rows, cols, 0.0);
    if (cols == 0) return out;
    std::vector<double> row(cols);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < rows; ++i) {
        if (stop.stop_requested()) return common::stopped();
        const auto r = x.row(static_cast<std::ptrdiff_t>(i));
        for (std::size_t j = 0; j < cols; ++j) row[j] = r[static_cast<std::ptrdiff_t>(j)];
        ZB_TRY(std::vector<double> ranks, rank_with_tolerant_ties(row, method, ascending, na_option));
        std::copy(ranks.begin(), ranks.end(), out.row_ptr(i));
    }
    return out;
}

// Average ranks (1-based, ties share the mean of their places) of the non-NaN values of
// row[0..n); NaN inputs keep NaN in out. `scratch` is reused between calls. A row of millions
// looks at the call's stop token inside its sort and every 2^16 values of its passes; once it is
// set the row is left unfinished (the caller stops).
inline void average_rank_exact_ties(const float* row, std::size_t n, float* out,
                                    std::vector<std::pair<float, std::size_t>>& scratch) {
    constexpr std::size_t kPollMask = common::kStopEveryWork - 1;
    const common::StopToken stop = common::current_stop_token();
    scratch.clear();
    for (std::size_t j = 0; j < n; ++j) {
        if ((j & kPollMask) == kPollMask && stop.stop_requested()) return;
        out[j] = std::numeric_limits<float>::quiet_NaN();
        if (!std::isnan(row[j])) scratch.emplace_back(row[j], j);
    }
    // NaN was filtered out above, so the values are totally ordered here. Ties share one rank, so
    // their order is free: by position, which makes the order unique for the stoppable sort.
    common::sort_or_stop(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
    });
    if (stop.stop_requested()) return;
    const std::size_t m = scratch.size();
    std::size_t i = 0;
    while (i < m) {
        if ((i & kPollMask) == kPollMask && stop.stop_requested()) return;
        std::size_t j = i + 1;
        while (j < m && scratch[j].first == scratch[i].first) ++j;
        const float r = static_cast<float>(static_cast<double>((i + 1) + j) / 2.0);
        for (std::size_t q = i; q < j; ++q) out[scratch[q].second] = r;
        i = j;
    }
}

}  // namespace zb::rank
