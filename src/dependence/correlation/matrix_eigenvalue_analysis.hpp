// Eigenvalue moduli of the pairwise-difference matrix of every column of a 237-row matrix.
// Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "dependence/correlation/eigen_frame.hpp"
#include "dependence/correlation/eigen_solver.hpp"

namespace zb::stats {

inline constexpr std::size_t kEigenRows = 237;

enum class DifferenceFill { Rows, Antisymmetric };

// The moduli of the eigenvalues of M[i][j] = x[i] - x[j], largest first. A column with a NaN or
// infinite value, or whose solve does not converge, is NaN throughout (no solve is attempted on
// non-finite data).
inline std::vector<double> column_difference_spectrum(const double* x, std::size_t m, DifferenceFill fill) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < m; ++i)
        if (!std::isfinite(x[i])) return std::vector<double>(m, nan);
    std::vector<double> mat(m * m);
    if (fill == DifferenceFill::Rows) plain_difference_matrix(x, m, mat.data());
    else antisymmetric_difference_matrix(x, m, mat.data());
    auto ev = general_eigenvalues(mat.data(), m);
    if (!ev) return std::vector<double>(m, nan);
    return moduli_descending(*ev);
}

inline Result<Matrix<double>> matrix_eigenvalue_analysis(const ArrayView2<double>& data, DifferenceFill fill) {
    if (static_cast<std::size_t>(data.rows) != kEigenRows)
        return value_error("输入矩阵必须有237行，但得到了" + std::to_string(data.rows) + "行");
    return eigen_column_frame(data, false, [fill](const double* x, std::size_t m) {
        return column_difference_spectrum(x, m, fill);
    });
}

}  // namespace zb::stats
