// Dynamic time warping distances: the full accumulated-cost grid, the two-row routine with its
// running-sum boundaries under a band, the band-widening variant and the variant with lower-bound
// pruning and early termination. Python-free.
//
// Grid D has rows 0..n (row series) and columns 0..m (column series); D[0][0] = 0 and every other
// cell starts at +inf. D[i][j] = |row[i-1] - col[j-1]| + nanmin(D[i-1][j-1], D[i][j-1], D[i-1][j]),
// where nanmin skips NaN operands (NaN only when all are NaN). With a radius r only the cells with
// |i - j| <= r are computed; the others stay +inf.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "core/stop_token.hpp"
#include "series/time_series/series_time_budget.hpp"

namespace zb::ts {

inline constexpr std::string_view kDtwTimeoutText = "DTW距离计算超时";
inline constexpr std::string_view kFastDtwTimeoutText = "快速DTW距离计算超时";
inline constexpr std::string_view kSuperDtwTimeoutText = "超级DTW距离计算超时";

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Minimum of two values that skips a NaN operand; NaN only when both are NaN.
inline double nan_min(double a, double b) noexcept { return (b < a || a != a) ? b : a; }

// The recurrence's minimum over the diagonal, left and upper neighbours.
inline double nan_min3(double diag, double left, double up) noexcept { return nan_min(nan_min(diag, left), up); }

// Band of row t (1-based) over columns 1..m: [lo, hi], empty when lo > hi.
struct BandRange {
    std::size_t lo;
    std::size_t hi;
};
inline BandRange band_of_row(std::size_t t, std::size_t m, std::optional<uint64_t> radius) noexcept {
    if (!radius) return {1, m};
    const uint64_t r = *radius;
    const std::size_t lo = (t > r) ? static_cast<std::size_t>(t - r) : 1;
    const std::size_t hi = (r >= m || t >= m - r) ? m : static_cast<std::size_t>(t + r);
    return {lo, hi};
}

// The full (n+1) x (m+1) grid, its cells not yet written (the caller sets each row to +inf
// before computing it), or a MemoryError when its size overflows, exceeds the memory still
// available, or the allocation fails.
inline Result<std::unique_ptr<double[]>> allocate_dtw_grid(std::size_t n, std::size_t m) {
    auto fail = [&] {
        return memory_error("DTW距离矩阵过大，无法分配 (" + std::to_string(n) + "+1) x (" + std::to_string(m) +
                            "+1) 个 float64 单元的完整矩阵；可改用 fast_dtw_distance 或 super_dtw_distance");
    };
    auto rows = common::add_size(n, 1), cols = common::add_size(m, 1);
    if (!rows || !cols) return fail();
    auto count = common::checked_elements(*rows, *cols, sizeof(double));
    if (!count) return fail();
    // With overcommit a grid larger than the memory that is free to use would be granted and the
    // process killed while the grid is filled; refuse it up front (a small grid reads no file).
    const std::size_t bytes = common::block_bytes(*count, sizeof(double));
    if (bytes > common::kUncheckedBlockBytes && static_cast<long double>(bytes) > common::available_memory_bytes())
        return fail();
    std::unique_ptr<double[]> grid(new (std::nothrow) double[*count]);
    if (!grid) return fail();
    return grid;
}

// D[n][m] of the full grid (rows = s1, columns = s2). The clock is read before the rows, at every
// row start, at every grid position i*m + j that is a multiple of 100, and after the rows.
inline Result<double> dtw_full_grid(const double* s1, std::size_t n, const double* s2, std::size_t m,
                                    std::optional<uint64_t> radius, const TimeBudget& budget) {
    ZB_TRY(std::unique_ptr<double[]> cells, allocate_dtw_grid(n, m));
    double* const grid = cells.get();
    const std::size_t w = m + 1;
    // Each row is set to +inf right before it is computed (row 0 here), so that a stopped call
    // has not spent its time filling rows it never reaches.
    std::fill(grid, grid + w, kInf);
    grid[0] = 0.0;
    if (auto e = budget.check()) return std::move(*e);
    const bool timed = budget.limited();
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 1; i <= n; ++i) {
        if (auto e = budget.check()) return std::move(*e);
        if (stop.stop_requested()) return common::stopped();
        const double* prev = grid + (i - 1) * w;
        double* row = grid + i * w;
        std::fill(row, row + w, kInf);
        const double x = s1[i - 1];
        const std::size_t base = i * m;
        for (std::size_t j = 1; j <= m; ++j) {
            if (timed && (base + j) % 100 == 0) {
                if (auto e = budget.check()) return std::move(*e);
            }
            if (radius && (j >= i ? j - i : i - j) > *radius) continue;
            row[j] = std::fabs(x - s2[j - 1]) + nan_min3(prev[j - 1], row[j - 1], prev[j]);
        }
    }
    if (auto e = budget.check()) return std::move(*e);
    return grid[n * w + m];
}

// The two-row routine: rows = a (length n), columns = b (length m), both non-empty. With a radius
// r, row 0 holds the running sums of |a[0] - b[q]| in its cells 1..min(m, r), and cell 0 of row t
// (t <= r) the running sum of |a[q] - b[0]| for q < t. The clock is read before the rows, at every
// row start, at every position t*m + j that is a multiple of 500 within the band, and after the
// rows. The time-out error carries `budget.text`.
inline Result<double> dtw_two_row(const double* a, std::size_t n, const double* b, std::size_t m,
                                  std::optional<uint64_t> radius, const TimeBudget& budget) {
    std::vector<double> prev(m + 1, kInf), cur(m + 1, kInf);
    prev[0] = 0.0;
    // Cells of each buffer (outside column 0) that may hold a value other than +inf.
    BandRange prev_set{1, 0}, cur_set{1, 0};
    if (radius && n > 0) {
        const std::size_t k_end = *radius < m ? static_cast<std::size_t>(*radius) : m;
        double sum = 0.0;
        for (std::size_t k = 1; k <= k_end; ++k) {
            sum += std::fabs(a[0] - b[k - 1]);
            prev[k] = sum;
        }
        if (k_end >= 1) prev_set = {1, k_end};
    }
    if (auto e = budget.check()) return std::move(*e);
    const bool timed = budget.limited();
    double col0 = 0.0;  // running sum of |a[q] - b[0]|, q < t
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t t = 1; t <= n; ++t) {
        if (auto e = budget.check()) return std::move(*e);
        if (stop.stop_requested()) return common::stopped();
        const double x = a[t - 1];
        if (radius && t <= *radius) {
            col0 += std::fabs(x - b[0]);
            cur[0] = col0;
        } else {
            cur[0] = kInf;
        }
        const BandRange band = band_of_row(t, m, radius);
        // Clear what this buffer held two rows ago outside the new band.
        for (std::size_t j = cur_set.lo; j <= cur_set.hi; ++j)
            if (j < band.lo || j > band.hi) cur[j] = kInf;
        const std::size_t base = t * m;
        for (std::size_t j = band.lo; j <= band.hi; ++j) {
            if (timed && (base + j) % 500 == 0) {
                if (auto e = budget.check()) return std::move(*e);
            }
            cur[j] = std::fabs(x - b[j - 1]) + nan_min3(prev[j - 1], cur[j - 1], prev[j]);
        }
        cur_set = band;
        std::swap(prev, cur);
        std::swap(prev_set, cur_set);
    }
    if (auto e = budget.check()) return std::move(*e);
    return prev[m];
}

// Two-row distance that widens its band when the end cell is unreachable: radii floor(M/4),
// floor(M/2) and M (M = max(n, m)), each only when larger than the last one tried. Every run shares
// the budget's start instant. Empty input gives NaN.
inline Result<double> fast_dtw(const double* s1, std::size_t n, const double* s2, std::size_t m,
                               std::optional<uint64_t> radius, const TimeBudget& budget) {
    if (n == 0 || m == 0) return std::numeric_limits<double>::quiet_NaN();
    if (!radius) return dtw_two_row(s1, n, s2, m, std::nullopt, budget);
    ZB_TRY(double d, dtw_two_row(s1, n, s2, m, radius, budget));
    if (!std::isinf(d)) return d;
    const uint64_t big = std::max(n, m);
    uint64_t last = *radius;
    for (uint64_t r : {big / 4, big / 2, big}) {
        if (r <= last) continue;
        last = r;
        ZB_TRY(d, dtw_two_row(s1, n, s2, m, r, budget));
        if (!std::isinf(d)) return d;
    }
    return kInf;
}

// Two-row distance over the shorter series as rows (s1 on equal lengths), with an optional lower
// bound test and early termination once a whole row exceeds the threshold. Empty input gives 0.0.
// The clock is read before the rows, at every 1000th computed cell of the call, and once more
// after the rows when the count the next cell would take is a multiple of 1000.
inline Result<double> super_dtw(const double* s1, std::size_t n1, const double* s2, std::size_t n2,
                                std::optional<uint64_t> radius, const TimeBudget& budget, bool lower_bound_pruning,
                                std::optional<double> threshold) {
    if (n1 == 0 || n2 == 0) return 0.0;
    const bool swap_rows = n2 < n1;
    const double* a = swap_rows ? s2 : s1;
    const std::size_t na = swap_rows ? n2 : n1;
    const std::vector<double> b(swap_rows ? s1 : s2, (swap_rows ? s1 : s2) + (swap_rows ? n1 : n2));
    const std::size_t nb = b.size();
    if (lower_bound_pruning && threshold) {
        // Both end cells lie on every warping path; with one cell each, that cell counts twice.
        const double lb = std::fabs(a[0] - b[0]) + std::fabs(a[na - 1] - b[nb - 1]);
        if (lb > *threshold) return kInf;
    }
    const std::optional<uint64_t> r = radius ? radius : std::optional<uint64_t>(nb);
    std::vector<double> prev(nb + 1, kInf), cur(nb + 1, kInf);
    prev[0] = 0.0;
    BandRange cur_set{1, 0}, prev_set{1, 0};
    if (auto e = budget.check()) return std::move(*e);
    const bool timed = budget.limited();
    uint64_t next_count = 1;
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 1; i <= na; ++i) {
        if (stop.stop_requested()) return common::stopped();
        cur[0] = kInf;
        const BandRange band = band_of_row(i, nb, r);
        for (std::size_t j = cur_set.lo; j <= cur_set.hi; ++j)
            if (j < band.lo || j > band.hi) cur[j] = kInf;
        const double x = a[i - 1];
        double row_min = kInf;
        for (std::size_t j = band.lo; j <= band.hi; ++j) {
            const uint64_t count = next_count++;
            if (timed && count % 1000 == 0) {
                if (auto e = budget.check()) return std::move(*e);
            }
            const double v = std::fabs(x - b[j - 1]) + nan_min3(prev[j - 1], cur[j - 1], prev[j]);
            cur[j] = v;
            if (threshold) row_min = nan_min(row_min, v);
        }
        if (threshold && row_min > *threshold) return kInf;
        cur_set = band;
        std::swap(prev, cur);
        std::swap(prev_set, cur_set);
    }
    if (timed && next_count % 1000 == 0) {
        if (auto e = budget.check()) return std::move(*e);
    }
    return prev[nb];
}

}  // namespace zb::ts
