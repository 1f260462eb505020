// Pearson correlation matrix of the columns of a matrix with pairwise deletion of NaN values:
// per column the ascending list of its non-NaN rows, per pair the merge of two such lists, and
// sums over the common rows in blocks of 64. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "dependence/correlation/complete_pairs.hpp"
#include "dependence/correlation/correlation_support.hpp"
#include "dependence/correlation/pairwise_lanes.hpp"

namespace zb::stats {

// Non-NaN rows of one column (empty with count 0 when fewer than min_periods).
struct CorrColumnRows {
    std::vector<std::size_t> rows;
    std::size_t count = 0;
    double full_mean = 0.0;  // plain sum of all rows / rows, when the column has no NaN
};

// The common frame's checks of both correlation-matrix functions.
inline Result<void> check_correlation_matrix_args(const std::string& method, std::size_t n_samples,
                                                  uint64_t min_periods) {
    if (method != "pearson") return value_error("目前只支持'pearson'相关系数计算方法");
    if (static_cast<uint64_t>(n_samples) < min_periods) return value_error("样本数量少于最小需求");
    return {};
}

inline CorrColumnRows column_valid_rows(const double* col, std::size_t m, uint64_t min_periods) {
    CorrColumnRows rec;
    // Stopped, the list is short; the caller's later steps stop too and its result is dropped.
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t a = 0; a < m; a += kCorrStopRows) {
        const std::size_t b = m - a < kCorrStopRows ? m : a + kCorrStopRows;
        if (stop.after(b - a)) return rec;
        for (std::size_t r = a; r < b; ++r)
            if (!std::isnan(col[r])) rec.rows.push_back(r);
    }
    if (static_cast<uint64_t>(rec.rows.size()) < min_periods) {
        rec.rows = {};
        return rec;
    }
    rec.count = rec.rows.size();
    if (rec.count == m && m > 0) {  // the mean every pair with another complete column uses
        double sum = 0.0;
        for (std::size_t r = 0; r < m; ++r) sum += col[r];
        rec.full_mean = sum / static_cast<double>(m);
    }
    return rec;
}

// r of x and y over the c common rows row_at(0) < row_at(1) < ...: plain sums for the means,
// then the deviation products in blocks of 64 rows, each block's partials added to the totals.
template <class RowAt>
inline double block_r_about(const double* x, const double* y, std::size_t c, double mx, double my,
                            RowAt&& row_at) noexcept {
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t b = 0; b < c; b += kCorrBlockRows) {
        const std::size_t e = b + kCorrBlockRows < c ? b + kCorrBlockRows : c;
        double pxy = 0.0, pxx = 0.0, pyy = 0.0;
        for (std::size_t k = b; k < e; ++k) {
            const std::size_t r = row_at(k);
            const double dx = x[r] - mx, dy = y[r] - my;
            pxy += dx * dy;
            pxx += dx * dx;
            pyy += dy * dy;
        }
        sxy += pxy;
        sxx += pxx;
        syy += pyy;
    }
    if (std::fabs(sxx) < kCorrMachineEps || std::fabs(syy) < kCorrMachineEps)
        return std::numeric_limits<double>::quiet_NaN();
    return sxy / (std::sqrt(sxx) * std::sqrt(syy));
}

template <class RowAt>
inline double pairwise_block_r(const double* x, const double* y, std::size_t c, RowAt&& row_at) noexcept {
    double sx = 0.0, sy = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
        const std::size_t r = row_at(k);
        sx += x[r];
        sy += y[r];
    }
    const double mx = sx / static_cast<double>(c), my = sy / static_cast<double>(c);
    return block_r_about(x, y, c, mx, my, row_at);
}

// `cols` is the column-major working copy (m rows per column).
inline double pair_correlation_pairwise(const double* cols, std::size_t m, const std::vector<CorrColumnRows>& recs,
                                        uint64_t min_periods, std::size_t i, std::size_t j,
                                        std::vector<std::size_t>& common) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const CorrColumnRows& a = recs[i];
    const CorrColumnRows& b = recs[j];
    if (a.count < min_periods || b.count < min_periods) return nan;
    const double* x = cols + i * m;
    const double* y = cols + j * m;
    if (a.count == m && b.count == m)  // no NaN in either column: every row is common
        return block_r_about(x, y, m, a.full_mean, b.full_mean, [](std::size_t k) { return k; });
    merge_common_rows(a.rows.data(), a.rows.size(), b.rows.data(), b.rows.size(), common);
    if (static_cast<uint64_t>(common.size()) < min_periods) return nan;
    const std::size_t* rows = common.data();
    return pairwise_block_r(x, y, common.size(), [rows](std::size_t k) { return rows[k]; });
}

// The whole call after argument conversion; `max_workers` picks the pool. With `sweep`, the pairs
// of NaN-free columns go through the many-pair sweep and the others through the pairwise lanes
// (the same bits; lane_road 2 or 1 caps the lanes at 8 or 4, and the forced scalar road takes the
// one-pair loop); without it every pair takes the one-pair loop.
inline Result<Matrix<double>> fast_correlation_matrix(const ArrayView2<double>& data, const std::string& method,
                                                      uint64_t min_periods, uint64_t max_workers,
                                                      bool sweep = true, int lane_road = 2) {
    const auto m = static_cast<std::size_t>(data.rows), n = static_cast<std::size_t>(data.cols);
    ZB_CHECK(check_correlation_matrix_args(method, m, min_periods));
    ZB_CHECK(check_correlation_sizes(m, n));
    Matrix<double> out;
    auto run = run_with_workers(max_workers, [&] {
        const std::vector<double> cols = column_major_copy(data);
        auto recs = parallel_map_ordered<CorrColumnRows>(
            n, [&](std::size_t j) { return column_valid_rows(cols.data() + j * m, m, min_periods); });
        out = Matrix<double>(n, n, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t d = 0; d < n; ++d) out(d, d) = 1.0;
        const std::vector<char> complete = sweep_matrix_pairs(
            cols.data(), m, recs, true, sweep, [](const CorrColumnRows& r) { return r.full_mean; }, out);
        const int road = sweep && m >= 2 ? std::min(lane_road, sweep_road()) : 0;
        if (road > 0) {
            // The lanes need only the counts: the per-column lists go before the panels are packed.
            for (auto& rec : recs) decltype(rec.rows)().swap(rec.rows);
            pairwise_lane_pairs<false>(cols.data(), m, n, complete, static_cast<double>(kCorrBlockRows), road,
                                       [&](std::size_t i, std::size_t j, std::size_t c, double sxy, double sxx,
                                           double syy) {
                                           double r = std::numeric_limits<double>::quiet_NaN();
                                           if (recs[i].count >= min_periods && recs[j].count >= min_periods &&
                                               static_cast<uint64_t>(c) >= min_periods)
                                               r = r_from_deviation_sums(sxy, sxx, syy);
                                           out(i, j) = r;
                                           out(j, i) = r;
                                       });
            return;
        }
        parallel_for_pairs<std::vector<std::size_t>>(
            n, [&](std::size_t i, std::size_t j, std::vector<std::size_t>& common) {
                if (complete[i] && complete[j]) return;
                const double r = pair_correlation_pairwise(cols.data(), m, recs, min_periods, i, j, common);
                out(i, j) = r;
                out(j, i) = r;
            });
    });
    if (!run) return std::move(run.error());
    return out;
}

}  // namespace zb::stats
