// Rolling correlation statistics: for every row, the correlation matrix of the columns over the
// trailing window of rows (pairwise-complete observations), reduced to the mean or the sample
// skewness of its entries. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "dependence/correlation/correlation_support.hpp"
#include "dependence/correlation/window_entry_stats.hpp"
#include "dependence/correlation/window_pairs.hpp"

namespace zb::stats {

// The correlation matrix (row-major n x n) of the L rows starting at `rows` of a row-major
// matrix with n columns, or nothing when L < 2 or fewer than two columns are usable; one pair at
// a time over a column-major copy of the window (the twin of window_correlation_lanes).
inline std::optional<std::vector<double>> window_correlation_matrix(const double* rows, std::size_t L, std::size_t n) {
    if (L < 2) return std::nullopt;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The window column by column (contiguous columns for the pair loops).
    std::vector<double> cols(L * n);
    for (std::size_t r = 0; r < L; ++r)
        for (std::size_t j = 0; j < n; ++j) cols[j * L + r] = rows[r * n + j];
    std::vector<std::vector<std::size_t>> pos(n);
    std::vector<char> usable(n, 0);
    std::size_t n_usable = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double* c = cols.data() + j * L;
        auto& p = pos[j];
        double sum = 0.0;
        for (std::size_t r = 0; r < L; ++r) {
            if (std::isnan(c[r])) continue;
            p.push_back(r);
            sum += c[r];
        }
        const std::size_t cnt = p.size();
        if (cnt < 2) continue;  // count 0, mean and deviation NaN: not usable
        const double mean = sum / static_cast<double>(cnt);
        double ss = 0.0;
        for (std::size_t r : p) {
            const double d = c[r] - mean;
            ss += d * d;
        }
        const double sd = std::sqrt(ss / static_cast<double>(cnt));
        if (sd > kCorrMachineEps) {
            usable[j] = 1;
            ++n_usable;
        }
    }
    if (n_usable < 2) return std::nullopt;
    std::vector<double> mat(n * n, nan);
    for (std::size_t j = 0; j < n; ++j) mat[j * n + j] = 1.0;
    std::vector<std::size_t> common;
    // Sums over the common rows row_at(0) < row_at(1) < ... of columns x and y.
    auto pair_r = [](const double* x, const double* y, std::size_t m, auto&& row_at) {
        double sx = 0.0, sy = 0.0;
        for (std::size_t q = 0; q < m; ++q) {
            sx += x[row_at(q)];
            sy += y[row_at(q)];
        }
        const double mx = sx / static_cast<double>(m), my = sy / static_cast<double>(m);
        double sxy = 0.0, sxx = 0.0, syy = 0.0;
        for (std::size_t q = 0; q < m; ++q) {
            const double dx = x[row_at(q)] - mx, dy = y[row_at(q)] - my;
            sxy += dx * dy;
            sxx += dx * dx;
            syy += dy * dy;
        }
        if (std::fabs(sxx) < kCorrMachineEps || std::fabs(syy) < kCorrMachineEps)
            return std::numeric_limits<double>::quiet_NaN();
        return sxy / (std::sqrt(sxx) * std::sqrt(syy));
    };
    for (std::size_t j = 0; j < n; ++j) {
        if (!usable[j]) continue;
        const double* x = cols.data() + j * L;
        for (std::size_t k = j + 1; k < n; ++k) {
            if (!usable[k]) continue;
            const double* y = cols.data() + k * L;
            double r;
            if (pos[j].size() == L && pos[k].size() == L) {  // both complete: every row is common
                r = pair_r(x, y, L, [](std::size_t q) { return q; });
            } else {
                merge_common_rows(pos[j].data(), pos[j].size(), pos[k].data(), pos[k].size(), common);
                if (common.size() < 2) continue;
                const std::size_t* rr = common.data();
                r = pair_r(x, y, common.size(), [rr](std::size_t q) { return rr[q]; });
            }
            if (std::isnan(r)) continue;
            mat[j * n + k] = r;
            mat[k * n + j] = r;
        }
    }
    return mat;
}

// Mean of the non-NaN entries (row-major, compensated sum); NaN when there are none.
inline double correlation_entries_mean(const std::vector<double>& mat) {
    return entries_stat(mat.data(), mat.size(), 1, WindowCorrStat::Mean);
}

// Adjusted Fisher-Pearson skewness of the non-NaN entries (row-major order).
inline double correlation_entries_skew(const std::vector<double>& mat) {
    return entries_stat(mat.data(), mat.size(), 1, WindowCorrStat::Skew);
}

// Statistic of row i of the row-major copy `data` (n_rows x n columns), one pair at a time.
inline double row_correlation_stat(const double* data, std::size_t n, std::size_t i, uint64_t window_size,
                                   uint64_t min_periods, WindowCorrStat stat) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const uint64_t upto = static_cast<uint64_t>(i) + 1;
    const uint64_t L = upto < window_size ? upto : window_size;
    if (L < min_periods) return nan;
    const std::size_t start = static_cast<std::size_t>(upto - L);
    auto mat = window_correlation_matrix(data + start * n, static_cast<std::size_t>(L), n);
    if (!mat) return nan;
    return stat == WindowCorrStat::Mean ? correlation_entries_mean(*mat) : correlation_entries_skew(*mat);
}

// Windows side by side: up to 8 windows' matrices interleaved (entry e of window w at
// buf[e * 8 + w]) while the matrix is small, so the entry statistics run in lanes across windows.
inline constexpr std::size_t kWindowGroupMaxColumns = 256;

// out[i] for the windows ending at rows [lo, hi) on the window road; once the call's stop token is
// set, the groups not yet started are skipped.
inline void window_road_range(const double* data, std::size_t n, std::size_t lo, std::size_t hi, uint64_t window_size,
                              uint64_t min_periods, WindowCorrStat stat, int road, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t group = n <= kWindowGroupMaxColumns && road > 0 ? 8 : 1;
    WindowScratch scratch;
    std::vector<double> buf(n * n * group, nan);
    double res[8];
    bool has[8];
    // Looked at per group and, inside a window, per 2^16 units of its work (a window may be as
    // long as the input).
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t g0 = lo; g0 < hi; g0 += group) {
        if (stop.now()) return;
        const std::size_t lanes = hi - g0 < group ? hi - g0 : group;
        for (std::size_t w = 0; w < lanes; ++w) {
            const uint64_t upto = static_cast<uint64_t>(g0 + w) + 1;
            const uint64_t L = upto < window_size ? upto : window_size;
            const std::size_t start = static_cast<std::size_t>(upto - L);
            has[w] = L >= min_periods && window_correlation_lanes(data + start * n, static_cast<std::size_t>(L), n,
                                                                  road, scratch, buf.data() + w, group, stop);
        }
        if (group == 1) {
            out[g0] = has[0] ? entries_stat(buf.data(), n * n, 1, stat) : nan;
            continue;
        }
        if (road == 2) {
            entries_stat_avx512(buf.data(), n * n, stat, res);
        } else {
            entries_stat_avx2(buf.data(), n * n, 8, stat, res);
            entries_stat_avx2(buf.data() + 4, n * n, 8, stat, res + 4);
        }
        for (std::size_t w = 0; w < lanes; ++w) out[g0 + w] = has[w] ? res[w] : nan;
    }
}

// The whole call after argument conversion (min_periods already defaulted to window_size).
// road: -1 takes the one-pair loop for every window (the slow twin, for tests); 0, 1, 2 the window
// road's scalar, 4-lane and 8-lane paths, capped at what this process may use (sweep_road()).
inline Result<std::vector<double>> rolling_correlation_stat(const ArrayView2<double>& data, uint64_t window_size,
                                                            uint64_t min_periods, uint64_t max_workers,
                                                            WindowCorrStat stat, int road = 2) {
    if (window_size == 0) return value_error("窗口大小必须大于0");
    if (min_periods == 0) return value_error("最小周期数必须大于0");
    const auto rows = static_cast<std::size_t>(data.rows), n = static_cast<std::size_t>(data.cols);
    ZB_CHECK(check_correlation_sizes(rows, n));
    std::vector<double> out;
    auto run = run_with_workers(max_workers, [&] {
        const std::vector<double> copy = row_major_copy(data);
        if (road < 0) {
            out = parallel_map_ordered<double>(rows, [&](std::size_t i) {
                return row_correlation_stat(copy.data(), n, i, window_size, min_periods, stat);
            });
            return;
        }
        if (road > sweep_road()) road = sweep_road();
        out.assign(rows, 0.0);
        // The ranges are handed out from the last row down: the calling thread, the only one whose
        // polls run the Ctrl-C check, starts with the first range, so it takes the longest windows
        // (with a window as long as the input only the last rows compute) instead of waiting idle
        // while other threads run them. Each window's value is the same whoever computes it.
        common::parallel_for_ranges(0, rows, [&](std::size_t lo, std::size_t hi) {
            window_road_range(copy.data(), n, rows - hi, rows - lo, window_size, min_periods, stat, road, out.data());
        });
    });
    if (!run) return std::move(run.error());
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::stats
