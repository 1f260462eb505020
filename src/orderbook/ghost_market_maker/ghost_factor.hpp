// Ghost market-maker factor: how strongly the bid and ask level volumes move together over the
// last window of log-volume changes, as logdet(block-diagonal covariance) - logdet(covariance).
// Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/views.hpp"
#include "orderbook/covariance/cov_linalg.hpp"

namespace zb::ghost {

// Rows of log-volume differences filled between two looks at the call's stop token.
inline constexpr std::size_t kGhostRowsPerStopPoll = std::size_t{1} << 14;

inline Result<double> ghost_market_maker_factor(const ArrayView2<double>& v, uint64_t window) {
    using bookcov::Mat;
    if (v.cols != 20)
        return value_error("输入数据必须是20列（10档买量+10档卖量），当前为" + std::to_string(v.cols) + "列");
    const auto n = static_cast<uint64_t>(v.rows);
    if (n <= window) return 0.0;

    // Only the last window + 1 rows enter: differences of ln(V + 1) of rows n-1-window ... n-1.
    const auto w = static_cast<std::ptrdiff_t>(window);
    const std::ptrdiff_t first = v.rows - 1 - w;
    // The call's stop token is looked at per block of rows while the differences fill, then per
    // column of the means and per pair of columns of the covariance (one pass over the window each).
    const common::StopToken stop = common::current_stop_token();
    Mat d(w, 20);
    const bool filled = common::blocks_or_stop(static_cast<std::size_t>(w), stop, [&](std::size_t a, std::size_t b) {
        for (auto i = static_cast<std::ptrdiff_t>(a); i < static_cast<std::ptrdiff_t>(b); ++i)
            for (std::ptrdiff_t j = 0; j < 20; ++j)
                d(i, j) = std::log(v(first + i + 1, j) + 1.0) - std::log(v(first + i, j) + 1.0);
    }, kGhostRowsPerStopPoll);
    if (!filled) return common::stopped();

    double mu[20];
    for (std::ptrdiff_t j = 0; j < 20; ++j) {
        if (stop.stop_requested()) return common::stopped();
        double s = 0.0;
        for (std::ptrdiff_t i = 0; i < w; ++i) s += d(i, j);
        mu[j] = s / static_cast<double>(window);
    }
    const double div = static_cast<double>(window) - 1.0;
    Mat c(20, 20);
    for (std::ptrdiff_t j = 0; j < 20; ++j)
        for (std::ptrdiff_t k = 0; k <= j; ++k) {
            if (stop.stop_requested()) return common::stopped();
            double s = 0.0;
            for (std::ptrdiff_t i = 0; i < w; ++i) s += (d(i, j) - mu[j]) * (d(i, k) - mu[k]);
            c(j, k) = c(k, j) = s / div;
        }
    // A window of one step, or non-finite log volumes (NaN, infinite, at or below -1), leave no
    // covariance to measure: NaN, not a value that would read as "uncorrelated".
    if (!bookcov::all_finite(c)) return std::numeric_limits<double>::quiet_NaN();

    {
        Eigen::SelfAdjointEigenSolver<Mat> es(c, Eigen::EigenvaluesOnly);
        const auto& ev = es.eigenvalues();
        bool low = false;
        for (Eigen::Index i = 0; i < ev.size(); ++i)
            if (!(ev[i] > bookcov::kEigFloor)) low = true;
        if (low)
            for (Eigen::Index i = 0; i < 20; ++i) c(i, i) += 1e-8;
    }
    const char* singular = "行列式计算失败，矩阵可能过于奇异";
    const double ld_c = bookcov::eigen_logdet(c);
    if (!std::isfinite(ld_c)) return value_error(singular);
    Mat g = Mat::Zero(20, 20);
    g.topLeftCorner(10, 10) = c.topLeftCorner(10, 10);
    g.bottomRightCorner(10, 10) = c.bottomRightCorner(10, 10);
    const double ld_g = bookcov::eigen_logdet(g);
    if (!std::isfinite(ld_g)) return value_error(singular);
    return ld_g - ld_c;
}

}  // namespace zb::ghost
