// The gap-percentile row shared by the time-gap and price-percentile functions: the 22 cells
// computed for one record (an order or a trade) from its same-volume peers, the 27-cell per-trade
// order row, the level tables and the column names. Python-free.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tick/peer_model/peer_model.hpp"

namespace zb::gap {

inline constexpr std::size_t kRowCells = 22;
inline constexpr std::size_t kOrderRowCells = 27;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using GapPercentileRow = std::array<double, kRowCells>;
using LevelFractions = std::array<double, 10>;

// Fractions of the peer count whose nearest gaps are averaged (cells 1 to 10).
inline constexpr LevelFractions kGapLevels = {0.01, 0.02, 0.03, 0.04, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5};
// Fractions of the peer count whose lowest prices locate the own price (cells 12 to 21).
inline constexpr LevelFractions kPercentileLevels = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};

// One peer as seen from a record: the absolute time distance in seconds and the peer's price.
struct PeerGap {
    double gap;
    double price;
};

// "same" and "diff" by exact bytes; every other text takes every other member of the group.
inline peer::PeerFilter parse_peer_filter(std::string_view use_flag) noexcept {
    if (use_flag == "same") return peer::PeerFilter::Same;
    if (use_flag == "diff") return peer::PeerFilter::Diff;
    return peer::PeerFilter::All;
}

using peer::nearest_k_count;
// Every NaN after every number; the order of all sorts and searches over gaps and prices.
using peer::total_less;
// The same order as a function object, so that sorts and searches inline it.
struct TotalLess {
    bool operator()(double a, double b) const noexcept { return total_less(a, b); }
};

// Position cell of the own price x among the S lowest of the sorted peer prices, from the counts
// of peer prices below x (lt) and not above x (le). NaN prices count as above every number.
inline double percentile_cell(uint64_t lt, uint64_t le, uint64_t s) noexcept {
    const uint64_t w_lt = lt < s ? lt : s;
    const uint64_t w_le = le < s ? le : s;
    const uint64_t u = w_le > w_lt ? w_le - 1 : w_lt;
    return static_cast<double>(u) / static_cast<double>(s);
}

// Gap cells 0 to 11 from the n gaps of a record, ascending: cell 0 the nearest, cell 1 + j the
// mean of the k_j nearest, cell 11 the mean of all; one running sum in gap order serves all.
inline void write_gap_cells(double* row, const double* gaps, uint64_t n, const LevelFractions& levels) noexcept {
    if (n == 0) return;
    double sum = 0.0;
    uint64_t i = 0;
    for (std::size_t j = 0; j < 10; ++j) {
        const uint64_t k = nearest_k_count(levels[j], n);
        for (; i < k; ++i) sum += gaps[i];
        row[1 + j] = sum / static_cast<double>(k);
    }
    for (; i < n; ++i) sum += gaps[i];
    row[0] = gaps[0];
    row[11] = sum / static_cast<double>(n);
}

// Price cells 12 to 21 from the ascending (NaN-last) prices of all n peers and the own price.
// A NaN own price has no position: its cells are NaN.
inline void write_percentile_cells(double* row, const double* sorted_prices, uint64_t n,
                                   double own) noexcept {
    if (std::isnan(own)) {
        for (std::size_t j = 0; j < 10; ++j) row[12 + j] = kNaN;
        return;
    }
    const double* end = sorted_prices + n;
    const uint64_t lt = static_cast<uint64_t>(std::lower_bound(sorted_prices, end, own, TotalLess{}) - sorted_prices);
    const uint64_t le = static_cast<uint64_t>(std::upper_bound(sorted_prices, end, own, TotalLess{}) - sorted_prices);
    for (std::size_t j = 0; j < 10; ++j)
        row[12 + j] = percentile_cell(lt, le, nearest_k_count(kPercentileLevels[j], n));
}

// Fills all 22 cells of `row` from a pair list sorted ascending by gap (NaN gaps last) of length n
// and the record's own price; leaves the row untouched when n is 0. `gap_levels` selects cells 1
// to 10; `gaps` and `prices` are scratch buffers reused between calls.
inline void fill_gap_percentile_row(double* row, const PeerGap* pairs, uint64_t n, double own_price,
                                    const LevelFractions& gap_levels, std::vector<double>& gaps,
                                    std::vector<double>& prices) {
    if (n == 0) return;
    gaps.resize(n);
    prices.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        gaps[i] = pairs[i].gap;
        prices[i] = pairs[i].price;
    }
    write_gap_cells(row, gaps.data(), n, gap_levels);
    std::sort(prices.begin(), prices.end(), TotalLess{});
    write_percentile_cells(row, prices.data(), n, own_price);
}

inline GapPercentileRow nan_row() noexcept {
    GapPercentileRow r;
    r.fill(kNaN);
    return r;
}

// The 27 column names of the per-trade order row; the first 22 name the gap-percentile row.
inline std::vector<std::string> gap_percentile_names() {
    static const char* const labels_gap[10] = {"1%", "2%", "3%", "4%", "5%", "10%", "20%", "30%", "40%", "50%"};
    static const char* const labels_pct[10] = {"10%", "20%", "30%", "40%", "50%",
                                               "60%", "70%", "80%", "90%", "全部"};
    std::vector<std::string> names;
    names.reserve(kOrderRowCells);
    names.emplace_back("最近时间间隔");
    for (const char* l : labels_gap) names.push_back(std::string("平均时间间隔_") + l);
    names.emplace_back("平均时间间隔_全部");
    for (const char* l : labels_pct) names.push_back(std::string("价格分位数_") + l);
    for (const char* n : {"订单编号", "买单标识", "订单总量", "订单时间", "订单价格"}) names.emplace_back(n);
    return names;
}

}  // namespace zb::gap
