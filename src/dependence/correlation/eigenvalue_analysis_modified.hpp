// Eigenvalue spectra of the modified difference matrix of every column (signed differences above
// the diagonal, absolute differences below), plain and guarded. Python-free.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "dependence/correlation/eigen_frame.hpp"
#include "dependence/correlation/eigen_solver.hpp"

namespace zb::stats {

inline Result<void> check_eigen_not_empty(const ArrayView2<double>& data) {
    if (data.rows == 0 || data.cols == 0)
        return value_error("输入矩阵不能为空，得到形状(" + std::to_string(data.rows) + ", " +
                           std::to_string(data.cols) + ")");
    return {};
}

// The signed spectrum of the modified difference matrix of x (p values), or nothing when the
// routine did not converge.
inline std::optional<std::vector<double>> modified_spectrum(const double* x, std::size_t p) {
    std::vector<double> mat(p * p);
    modified_difference_matrix(x, p, mat.data());
    auto ev = general_eigenvalues(mat.data(), p);
    if (!ev) return std::nullopt;
    return signed_values_by_magnitude(*ev);
}

// One column: NaN for non-finite data (or a solve that does not converge), zeros for a range
// below 1e-15, else the signed spectrum.
inline std::vector<double> column_modified_spectrum(const double* x, std::size_t m) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double lo = x[0], hi = x[0];
    for (std::size_t i = 0; i < m; ++i) {
        if (!std::isfinite(x[i])) return std::vector<double>(m, nan);
        if (x[i] < lo) lo = x[i];
        if (x[i] > hi) hi = x[i];
    }
    if (std::fabs(hi - lo) < 1e-15) return std::vector<double>(m, 0.0);
    auto v = modified_spectrum(x, m);
    if (!v) return std::vector<double>(m, nan);
    return std::move(*v);
}

inline Result<Matrix<double>> matrix_eigenvalue_analysis_modified(const ArrayView2<double>& data) {
    ZB_CHECK(check_eigen_not_empty(data));
    return eigen_column_frame(data, false, column_modified_spectrum);
}

// ---------------------------------------------------------------------------------------------
// Guarded variant
// ---------------------------------------------------------------------------------------------

inline constexpr std::size_t kGuardMaxRows = 250;
inline constexpr std::size_t kGuardExactRows = 100;
inline constexpr std::size_t kGuardFullRows = 200;
inline constexpr std::size_t kGuardSampleRows = 45;
inline constexpr double kGuardElementLimit = 1e15;
inline constexpr auto kGuardSolveLimit = std::chrono::milliseconds(500);

// Per-call counters of what happened to each column (each column adds 1 to one of them).
struct EigenStats {
    std::mutex mu;
    uint64_t nan_inf = 0;
    uint64_t timeout_or_skipped = 0;
    uint64_t other_error = 0;
    uint64_t success = 0;

    void add(uint64_t EigenStats::*counter) {
        std::lock_guard<std::mutex> lock(mu);
        ++(this->*counter);
    }
};

// The printed statistics block for n columns, as lines (each without its newline).
inline std::vector<std::string> eigen_stats_lines(EigenStats& s, std::size_t n) {
    std::lock_guard<std::mutex> lock(s.mu);
    auto pct = [n](uint64_t c) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%.1f", static_cast<double>(c) / static_cast<double>(n) * 100.0);
        return std::string(buf);
    };
    auto with_pct = [&](const char* label, uint64_t c) {
        return std::string(label) + std::to_string(c) + " (" + pct(c) + "%)";
    };
    std::vector<std::string> lines{"", "=== 矩阵特征值计算统计 ===", "总列数: " + std::to_string(n),
                                   with_pct("成功计算: ", s.success), "过滤原因统计:"};
    if (s.nan_inf > 0) lines.push_back(with_pct("  - 包含NaN/Inf值: ", s.nan_inf));
    if (s.timeout_or_skipped > 0) lines.push_back(with_pct("  - 计算超时或跳过: ", s.timeout_or_skipped));
    if (s.other_error > 0) lines.push_back(with_pct("  - 其他错误: ", s.other_error));
    lines.push_back(with_pct("总过滤列数: ", s.nan_inf + s.timeout_or_skipped + s.other_error));
    lines.push_back("========================");
    lines.push_back("");
    return lines;
}

// The 45 sampled rows of a column of 200 < m <= 250 rows: the first 15, the 15 from
// floor((m - 15) / 2), the last 15.
inline std::vector<double> sampled_rows(const double* x, std::size_t m) {
    std::vector<double> s;
    s.reserve(kGuardSampleRows);
    const std::size_t mid = (m - 15) / 2;
    for (std::size_t i = 0; i < 15; ++i) s.push_back(x[i]);
    for (std::size_t i = mid; i < mid + 15; ++i) s.push_back(x[i]);
    for (std::size_t i = m - 15; i < m; ++i) s.push_back(x[i]);
    return s;
}

inline std::vector<double> column_guarded_spectrum(const double* x, std::size_t m, EigenStats& stats) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (m > kGuardMaxRows) {
        stats.add(&EigenStats::timeout_or_skipped);
        return std::vector<double>(m, nan);
    }
    double lo = x[0], hi = x[0], prev = 0.0;
    std::size_t changes = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const double v = x[i];
        if (!std::isfinite(v)) {
            stats.add(&EigenStats::nan_inf);
            return std::vector<double>(m, nan);
        }
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        if (changes == 0 || std::fabs(v - prev) > 1e-15) {
            ++changes;
            prev = v;
        }
    }
    if (changes < 3 || std::fabs(hi - lo) < 1e-15) {
        stats.add(&EigenStats::success);
        return std::vector<double>(m, 0.0);
    }
    if (m > kGuardFullRows) {
        const std::vector<double> s = sampled_rows(x, m);
        auto v = modified_spectrum(s.data(), s.size());
        if (!v) {
            stats.add(&EigenStats::other_error);
            return std::vector<double>(m, nan);
        }
        stats.add(&EigenStats::success);
        return std::move(*v);
    }
    if (m > kGuardExactRows) {  // the true spectrum, by the same routine as the exact tier
        auto v = modified_spectrum(x, m);
        if (!v) {
            stats.add(&EigenStats::other_error);
            return std::vector<double>(m, nan);
        }
        stats.add(&EigenStats::success);
        return std::move(*v);
    }
    // Exact tier: refuse matrices with elements above 1e15, solve, and drop a solve that ran past
    // its deadline.
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> mat(m * m);
    modified_difference_matrix(x, m, mat.data());
    for (double e : mat) {
        if (std::fabs(e) > kGuardElementLimit) {
            stats.add(&EigenStats::other_error);  // "矩阵元素过大，数值不稳定"
            return std::vector<double>(m, nan);
        }
    }
    auto ev = general_eigenvalues(mat.data(), m);
    if (!ev) {
        stats.add(&EigenStats::other_error);
        return std::vector<double>(m, nan);
    }
    if (std::chrono::steady_clock::now() - start > kGuardSolveLimit) {
        stats.add(&EigenStats::timeout_or_skipped);  // "特征值计算被中断（超时）"
        return std::vector<double>(m, nan);
    }
    stats.add(&EigenStats::success);
    return signed_values_by_magnitude(*ev);
}

struct GuardedSpectra {
    Matrix<double> result;
    std::vector<std::string> stats_lines;  // filled when asked for
};

inline Result<GuardedSpectra> matrix_eigenvalue_analysis_modified_ultra(const ArrayView2<double>& data,
                                                                        bool want_stats) {
    ZB_CHECK(check_eigen_not_empty(data));
    EigenStats stats;
    auto r = eigen_column_frame(data, true, [&stats](const double* x, std::size_t m) {
        return column_guarded_spectrum(x, m, stats);
    });
    if (!r) return std::move(r.error());
    GuardedSpectra out{std::move(r.value()), {}};
    if (want_stats) out.stats_lines = eigen_stats_lines(stats, static_cast<std::size_t>(data.cols));
    return out;
}

}  // namespace zb::stats
