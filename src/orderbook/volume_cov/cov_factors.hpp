// Order-book volume covariance factors: per sliding window of the first differences of the 20
// level volumes (10 bid, 10 ask), 15 log-determinant contrasts of the window covariance and 8
// bid-versus-ask contrasts. The covariance comes from running column sums and lower-triangle
// product sums. Python-free. The passes over rows look at the call's stop token per block of rows,
// the sums of one window too (a window may hold nearly every row), the windows per few windows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "orderbook/covariance/cov_linalg.hpp"

namespace zb::bookcov {

inline constexpr std::size_t kFactors = 23;
inline constexpr int kDim = 20;

inline std::vector<std::string> orderbook_volume_cov_factor_names() {
    return {"ba_spl", "oe_spl", "hl_spl", "bla_cpl", "bha_cpl", "adj_cpl", "diag_spl", "b_oe",
            "b_hl", "b_adj", "b_diag", "a_oe", "a_hl", "a_adj", "a_diag", "oe_bma",
            "oe_dabs", "hl_bma", "hl_dabs", "adj_bma", "adj_dabs", "diag_bma", "diag_dabs"};
}

struct CovFactorsResult {
    std::vector<std::string> names;
    Matrix<double> values;
};

namespace detail {

struct IndexSets {
    Index bid = index_range(0, 9), ask = index_range(10, 19), even, odd, low, high, even5, odd5,
          lo5 = index_range(0, 4), hi5 = index_range(5, 9);
    IndexSets() {
        for (int i = 0; i < kDim; i += 2) {
            even.push_back(i);
            odd.push_back(i + 1);
        }
        for (int i = 0; i < 10; i += 2) {
            even5.push_back(i);
            odd5.push_back(i + 1);
        }
        for (int i : {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}) low.push_back(i);
        for (int i : {5, 6, 7, 8, 9, 15, 16, 17, 18, 19}) high.push_back(i);
    }
};

// Zeroes the block rows x cols of m in both orientations.
inline void zero_block(Mat& m, int r0, int r1, int c0, int c1) {
    for (int i = r0; i <= r1; ++i)
        for (int j = c0; j <= c1; ++j) m(i, j) = m(j, i) = 0.0;
}

inline std::optional<double> ld_diff(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    return a - b;
}

// The 23 values of one window with a finite covariance c (NaN where absent).
inline void window_factors(const Mat& c, const IndexSets& ix, double* row) {
    std::optional<double> v[15];
    v[0] = block_coupling(c, ix.bid, ix.ask);
    v[1] = block_coupling(c, ix.even, ix.odd);
    v[2] = block_coupling(c, ix.low, ix.high);
    const double lc = eigen_logdet(c);
    Mat m1 = c;
    zero_block(m1, 5, 9, 10, 14);
    zero_block(m1, 0, 4, 10, 14);
    zero_block(m1, 5, 9, 15, 19);
    v[3] = ld_diff(eigen_logdet(m1), lc);
    Mat m2 = c;
    zero_block(m2, 0, 4, 15, 19);
    zero_block(m2, 0, 4, 10, 14);
    zero_block(m2, 5, 9, 15, 19);
    v[4] = ld_diff(eigen_logdet(m2), lc);
    v[5] = ld_diff(eigen_logdet(tridiagonal_band(c)), lc);
    v[6] = ld_diff(eigen_logdet(zero_anti_diagonal(c)), lc);
    const Mat cb = submatrix(c, ix.bid, ix.bid), ca = submatrix(c, ix.ask, ix.ask);
    for (int side = 0; side < 2; ++side) {
        const Mat& s = side == 0 ? cb : ca;
        const int o = side == 0 ? 7 : 11;
        v[o] = block_coupling(s, ix.even5, ix.odd5);
        v[o + 1] = block_coupling(s, ix.lo5, ix.hi5);
        const double ls = eigen_logdet(s);
        v[o + 2] = ld_diff(eigen_logdet(tridiagonal_band(s)), ls);
        v[o + 3] = ld_diff(eigen_logdet(zero_anti_diagonal(s)), ls);
    }
    for (int k = 0; k < 15; ++k)
        if (v[k]) row[k] = *v[k];
    for (int k = 0; k < 4; ++k) {
        const auto& b = v[7 + k];
        const auto& a = v[11 + k];
        if (b && a) {
            row[15 + 2 * k] = *b - *a;
            row[16 + 2 * k] = std::fabs(*b - *a);
        }
    }
}

}  // namespace detail

inline Result<CovFactorsResult> orderbook_volume_cov_factors(const ArrayView2<double>& bid,
                                                             const ArrayView2<double>& ask, uint64_t window) {
    if (bid.cols != 10 || ask.cols != 10) return value_error("bid_volumes 和 ask_volumes 必须各为 10 列");
    CovFactorsResult out;
    out.names = orderbook_volume_cov_factor_names();
    const auto t = static_cast<uint64_t>(bid.rows);
    if (t < window) {
        out.values = Matrix<double>(0, kFactors);
        return out;
    }
    if (t >= 2 && ask.rows < bid.rows)
        return value_error("ask_volumes 的行数（" + std::to_string(ask.rows) + "）少于 bid_volumes 的行数（" +
                           std::to_string(bid.rows) + "）");
    const std::size_t rows = static_cast<std::size_t>(t - window) + 1;
    ZB_CHECK(zb::common::checked_elements(rows, kFactors, sizeof(double)));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.values = Matrix<double>(rows, kFactors, nan);
    // One or no difference per window: the covariance divides by W - 1 = 0 (or by 2^64 - 1 with
    // a 0 / 0 mean term), so every window is NaN.
    if (window <= 1) return out;

    const auto n = static_cast<std::size_t>(t);
    ZB_CHECK(zb::common::checked_elements(n, kDim, sizeof(double)));
    std::vector<double> x(n * kDim, 0.0);
    std::vector<char> bad(n, 0);  // a row with a non-finite difference or square
    const common::StopToken stop = common::current_stop_token();
    constexpr std::size_t kRowsPerStopCheck = 4096;  // some 200 products a row
    for (std::size_t r = 1; r < n; ++r) {
        if (r % kRowsPerStopCheck == 0 && stop.stop_requested()) return common::stopped();
        const auto ri = static_cast<std::ptrdiff_t>(r);
        double* xr = x.data() + r * kDim;
        for (std::ptrdiff_t j = 0; j < 10; ++j) {
            xr[j] = bid(ri, j) - bid(ri - 1, j);
            xr[10 + j] = ask(ri, j) - ask(ri - 1, j);
        }
        for (int j = 0; j < kDim; ++j)
            if (!std::isfinite(xr[j] * xr[j])) bad[r] = 1;
    }

    double s[kDim];
    double p[kDim][kDim];  // lower triangle
    auto add_row = [&](std::size_t r, double sign) {
        const double* xr = x.data() + r * kDim;
        for (int i = 0; i < kDim; ++i) {
            if (sign > 0) s[i] += xr[i];
            else s[i] -= xr[i];
            for (int j = 0; j <= i; ++j) {
                if (sign > 0) p[i][j] += xr[i] * xr[j];
                else p[i][j] -= xr[i] * xr[j];
            }
        }
    };
    const auto w = static_cast<std::size_t>(window);
    // false once the call's stop token was set
    auto rebuild = [&](std::size_t first) {
        for (int i = 0; i < kDim; ++i) {
            s[i] = 0.0;
            for (int j = 0; j <= i; ++j) p[i][j] = 0.0;
        }
        return common::blocks_or_stop(w, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t r = first + a; r < first + b; ++r) add_row(r, 1.0);
        }, kRowsPerStopCheck);
    };
    if (!rebuild(0)) return common::stopped();
    std::size_t bad_in_window = 0;
    for (std::size_t r = 0; r < w; ++r) bad_in_window += static_cast<std::size_t>(bad[r]);
    // Sums that took in a non-finite difference (or overflowed) cannot be repaired by subtraction;
    // they are rebuilt from the window's rows once the window is clean again.
    bool stale = false;

    const detail::IndexSets ix;
    const double dw = static_cast<double>(window), dw1 = static_cast<double>(window - 1);
    Mat c(kDim, kDim);
    for (std::size_t win = 0; win < rows; ++win) {
        if (win % 64 == 0 && stop.stop_requested()) return common::stopped();
        if (bad_in_window == 0) {
            if (stale) {
                if (!rebuild(win)) return common::stopped();
                stale = false;
            }
            for (int i = 0; i < kDim; ++i)
                for (int j = 0; j < kDim; ++j) {
                    const int hi = i > j ? i : j, lo = i > j ? j : i;
                    c(i, j) = (p[hi][lo] - s[i] * s[j] / dw) / dw1;
                }
            if (all_finite(c)) detail::window_factors(c, ix, out.values.row_ptr(win));
            else stale = true;
        } else {
            stale = true;
        }
        if (win + 1 < rows) {
            const std::size_t leave = win, enter = win + w;
            bad_in_window -= static_cast<std::size_t>(bad[leave]);
            bad_in_window += static_cast<std::size_t>(bad[enter]);
            if (!stale) {
                add_row(leave, -1.0);
                add_row(enter, 1.0);
            }
        }
    }
    return out;
}

}  // namespace zb::bookcov
