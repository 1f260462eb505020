// Solution of a small dense linear system by Doolittle LU factorisation without pivoting: the
// rows are taken in their given order and a zero pivot is not tested (it yields inf or NaN).
// Python-free.
#pragma once

#include <cstddef>
#include <vector>

namespace zb {

// Solves A z = b for a square m x m row-major A: Doolittle without pivoting, sums over
// increasing k, no test for a zero pivot.
inline std::vector<double> lu_solve_no_pivot(const std::vector<double>& A, const std::vector<double>& b, std::size_t m) {
    std::vector<double> L(m * m, 0.0), U(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            if (j < i) {
                double s = A[i * m + j];
                for (std::size_t k = 0; k < j; ++k) s -= L[i * m + k] * U[k * m + j];
                L[i * m + j] = s / U[j * m + j];
            } else {
                double s = A[i * m + j];
                for (std::size_t k = 0; k < i; ++k) s -= L[i * m + k] * U[k * m + j];
                U[i * m + j] = s;
                if (j == i) L[i * m + i] = 1.0;
            }
        }
    }
    std::vector<double> w(m), z(m);
    for (std::size_t i = 0; i < m; ++i) {
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= L[i * m + k] * w[k];
        w[i] = s;
    }
    for (std::size_t ii = m; ii-- > 0;) {
        double s = w[ii];
        for (std::size_t k = ii + 1; k < m; ++k) s -= U[ii * m + k] * z[k];
        z[ii] = s / U[ii * m + ii];
    }
    return z;
}

}  // namespace zb
