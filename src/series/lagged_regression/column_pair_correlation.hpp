// Pearson correlation of column i of one square matrix with column i of another, skipping rows
// where either value is NaN, in one Welford pass per column. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::lagged {

inline double column_pair_correlation(const ArrayView2<double>& x, const ArrayView2<double>& y, std::ptrdiff_t col) {
    int64_t c = 0;
    double ma = 0.0, mb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    for (std::ptrdiff_t r = 0; r < x.rows; ++r) {
        const double a = x(r, col), b = y(r, col);
        if (std::isnan(a) || std::isnan(b)) continue;
        ++c;
        const double da = a - ma, db = b - mb;
        ma = ma + da / static_cast<double>(c);
        mb = mb + db / static_cast<double>(c);
        saa = saa + da * (a - ma);
        sbb = sbb + db * (b - mb);
        sab = sab + da * (b - mb);
    }
    if (c < 2) return std::numeric_limits<double>::quiet_NaN();
    const double n1 = static_cast<double>(c - 1);
    const double va = saa / n1, vb = sbb / n1;
    constexpr double eps = 2.220446049250313e-16;
    if (va <= eps || vb <= eps) return std::numeric_limits<double>::quiet_NaN();
    const double rho = sab / ((std::sqrt(va) * n1) * std::sqrt(vb));
    if (std::isnan(rho)) return rho;
    return rho < -1.0 ? -1.0 : (rho > 1.0 ? 1.0 : rho);
}

// Columns in order (group = 1) or in groups of `group` columns; the values do not depend on it.
// The call's stop token is polled before each group.
inline Result<std::vector<double>> column_pair_correlations(const ArrayView2<double>& x, const ArrayView2<double>& y,
                                                            std::ptrdiff_t group) {
    const common::StopToken stop = common::current_stop_token();
    const std::ptrdiff_t n = x.cols;
    std::vector<double> out(static_cast<std::size_t>(n), std::numeric_limits<double>::quiet_NaN());
    for (std::ptrdiff_t g0 = 0; g0 < n; g0 += group) {
        if (stop.stop_requested()) return common::stopped();
        const std::ptrdiff_t g1 = g0 + group < n ? g0 + group : n;
        for (std::ptrdiff_t i = g0; i < g1; ++i) out[static_cast<std::size_t>(i)] = column_pair_correlation(x, y, i);
    }
    return out;
}

}  // namespace zb::lagged
