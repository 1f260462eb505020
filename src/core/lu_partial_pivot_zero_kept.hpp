// Solution of a small dense linear system by LU elimination with partial pivoting in which a
// column without a usable pivot is kept: in each column the pivot is the remaining entry of
// largest absolute value (the first on ties); when that entry is exactly zero the column is left
// as it is and elimination moves on. Only back substitution fails, on an exactly zero diagonal
// element of U. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace zb {

// Solves A x = b for the row-major P x P matrix A into x. U (P x P) and y (P) are scratch of
// at least that size: the factors of a copy of A, and a copy of b that takes the row
// interchanges. False when U has an exactly zero diagonal element.
inline bool lu_solve_zero_pivot_kept(const double* A, const double* b, std::size_t P, std::vector<double>& U,
                                     std::vector<double>& y, double* x) {
    std::copy(A, A + P * P, U.begin());
    std::copy(b, b + P, y.begin());
    for (std::size_t k = 0; k < P; ++k) {
        std::size_t p = k;
        double best = std::fabs(U[k * P + k]);
        for (std::size_t i = k + 1; i < P; ++i) {
            const double a = std::fabs(U[i * P + k]);
            if (a > best) {
                best = a;
                p = i;
            }
        }
        if (U[p * P + k] == 0.0) continue;  // zero pivot: column left unchanged
        if (p != k) {
            for (std::size_t j = 0; j < P; ++j) std::swap(U[k * P + j], U[p * P + j]);
            std::swap(y[k], y[p]);
        }
        const double piv = U[k * P + k];
        for (std::size_t i = k + 1; i < P; ++i) {
            const double l = U[i * P + k] / piv;
            U[i * P + k] = l;
            for (std::size_t j = k + 1; j < P; ++j) U[i * P + j] -= l * U[k * P + j];
        }
    }
    for (std::size_t i = 0; i < P; ++i) {
        double v = y[i];
        for (std::size_t k = 0; k < i; ++k) v -= U[i * P + k] * y[k];
        y[i] = v;
    }
    for (std::size_t ii = P; ii-- > 0;) {
        const double d = U[ii * P + ii];
        if (d == 0.0) return false;
        double v = y[ii];
        for (std::size_t k = ii + 1; k < P; ++k) v -= U[ii * P + k] * x[k];
        x[ii] = v / d;
    }
    return true;
}

}  // namespace zb
