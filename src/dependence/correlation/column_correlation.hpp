// Pearson correlation of corresponding columns of two matrices (column i against column i).
// Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/thread_pool.hpp"

namespace zb::stats {

inline constexpr double kCorrEpsilon = 2.220446049250313e-16;

// Correlation of two equal-length columns over the rows where neither value is NaN. NaN when
// fewer than 2 pairs remain, when a pair was dropped and drop_na is false, or when either
// column has (almost) no spread.
inline double column_pair_correlation(const ArrayView1<double>& a, const ArrayView1<double>& b, bool drop_na) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::ptrdiff_t n = a.len < b.len ? a.len : b.len;
    double sa = 0.0, sb = 0.0;
    std::size_t k = 0;
    bool dropped = false;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        const double x = a[r], y = b[r];
        if (std::isnan(x) || std::isnan(y)) {
            dropped = true;
            continue;
        }
        sa += x;
        sb += y;
        ++k;
    }
    if (k < 2 || (dropped && !drop_na)) return nan;
    const double ma = sa / static_cast<double>(k);
    const double mb = sb / static_cast<double>(k);
    // Second walk over the same kept pairs, in row order.
    double c = 0.0, va = 0.0, vb = 0.0;
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        const double x = a[r], y = b[r];
        if (std::isnan(x) || std::isnan(y)) continue;
        const double dx = x - ma, dy = y - mb;
        c += dx * dy;
        va += dx * dx;
        vb += dy * dy;
    }
    if (std::fabs(va) < kCorrEpsilon || std::fabs(vb) < kCorrEpsilon) return nan;
    return c / (std::sqrt(va) * std::sqrt(vb));
}

inline Result<void> check_corrwith(const ArrayView2<double>& x, const ArrayView2<double>& y, int axis) {
    if (axis != 0) return value_error("当前仅支持按列计算相关系数(axis=0)");
    if (x.rows != y.rows) return value_error("两个数据框的行数必须相同");
    return {};
}

// Column-wise correlation. Parallel: over a pool of min(logical CPUs, 10) threads built here; once
// the call's stop token is set the columns not started are skipped and the call returns stopped().
// Otherwise the columns in order on this thread, `interrupted()` asked before each column (the
// single-thread entry's signal check on the calling thread): true ends the walk with stopped().
template <class Interrupted>
inline Result<std::vector<double>> corrwith(const ArrayView2<double>& x, const ArrayView2<double>& y, int axis,
                                            bool drop_na, bool parallel, Interrupted&& interrupted) {
    ZB_CHECK(check_corrwith(x, y, axis));
    const std::size_t c = static_cast<std::size_t>(x.cols < y.cols ? x.cols : y.cols);
    std::vector<double> out(c, std::numeric_limits<double>::quiet_NaN());
    auto one = [&](std::size_t i) {
        const auto j = static_cast<std::ptrdiff_t>(i);
        out[i] = column_pair_correlation(x.col(j), y.col(j), drop_na);
    };
    if (!parallel) {
        for (std::size_t i = 0; i < c; ++i) {
            if (interrupted()) return common::stopped();
            one(i);
        }
        return out;
    }
    const std::size_t cpus = common::logical_cpu_count();
    auto pool = common::build_pool(cpus < 10 ? cpus : 10, common::kPoolCreateFailedPrefix);
    if (!pool) return std::move(pool.error());
    pool->run([&] { common::parallel_for_index_or_stop(0, c, one); });
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

inline Result<std::vector<double>> corrwith(const ArrayView2<double>& x, const ArrayView2<double>& y, int axis,
                                            bool drop_na, bool parallel) {
    return corrwith(x, y, axis, drop_na, parallel, [] { return false; });
}

}  // namespace zb::stats
