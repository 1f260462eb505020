// Legacy quantile backtest of a float32 factor block (dates x stocks x factors): for each factor a
// rank-IC series over non-overlapping holding periods and ten summary metrics of a decile
// long-short portfolio and of its long leg hedged by an index. Python-free and single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/views.hpp"

namespace zb::redo_r4 {

inline constexpr const char* kBacktestShapeMismatch = "legacy backtest 输入形状不匹配";
inline constexpr const char* kBacktestZeroGap = "legacy backtest gap 必须至少为 1";

// Strided read-only float32 block; element (t, j, k) at data[t * s0 + j * s1 + k * s2].
struct BlockViewF32 {
    const float* data = nullptr;
    std::size_t n0 = 0, n1 = 0, n2 = 0;
    std::ptrdiff_t s0 = 0, s1 = 0, s2 = 0;
    float operator()(std::size_t t, std::size_t j, std::size_t k) const noexcept {
        return data[static_cast<std::ptrdiff_t>(t) * s0 + static_cast<std::ptrdiff_t>(j) * s1 +
                    static_cast<std::ptrdiff_t>(k) * s2];
    }
    // View of a row-major (n0, n1, n2) buffer.
    static BlockViewF32 row_major(const float* data, std::size_t n0, std::size_t n1, std::size_t n2) noexcept {
        return {data, n0, n1, n2, static_cast<std::ptrdiff_t>(n1 * n2), static_cast<std::ptrdiff_t>(n2), 1};
    }
};

// One factor's evaluation. The empty row has both lists empty and every metric NaN.
struct LegacyBacktestRow {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<int32_t> ic_dates;  // date of the position that ends each holding period
    std::vector<float> ic_values;   // one rank IC per holding period (NaN when fewer than 2 stocks)
    double IC_mean = kNaN;
    double IR = kNaN;
    double annualized_return = kNaN;
    double sharpe_ratio = kNaN;
    double max_drawdown = kNaN;
    double date_size = kNaN;  // number of evaluation positions
    double ratio_mean = kNaN;
    double hedge_annualized_return = kNaN;
    double hedge_annualized_sharpe_ratio = kNaN;
    double hedge_max_drawdown = kNaN;
};

// 0-based ordinal ranks: values ascending, every NaN after every number, equal values (and NaNs
// among themselves) in index order. No two elements share a rank.
std::vector<std::size_t> ordinal_ranks_f32(const std::vector<float>& values);

// Sum over i of (a_i - b_i)^2 of two rank lists of equal length, exact (128-bit).
unsigned __int128 squared_rank_difference(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b);

// Spearman-type IC of m >= 2 ranked pairs from their exact squared rank difference:
// 1 - 6 * sum / ((m^2 - 1) * m) in float64.
double rank_ic_from_sum(unsigned __int128 sum_d2, std::size_t m);

struct LegacyBacktestInputs {
    BlockViewF32 factors;           // F (D, S, K)
    ArrayView2<float> ret;          // R (D, S)
    ArrayView2<float> ret_sum;      // Q (D, S)
    ArrayView2<float> restriction;  // M (D, S): a stock takes part where its value is exactly 0
    ArrayView1<float> index_ret;    // I (D)
    const int32_t* dates = nullptr;
    std::size_t date_count = 0;
    int32_t backtest_start = 0;
    std::uint64_t gap = 1;
};

// One row per factor in factor order, or the error text (shape mismatch, gap 0, no memory).
// Reads its inputs only; never throws.
struct LegacyBacktestOutcome {
    std::vector<LegacyBacktestRow> rows;
    std::optional<std::string> error;
};
LegacyBacktestOutcome legacy_backtest_block(const LegacyBacktestInputs& in) noexcept;

}  // namespace zb::redo_r4
