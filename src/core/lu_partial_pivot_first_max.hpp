// Inverse of a small dense row-major matrix by LU elimination with partial pivoting: in each
// column the pivot is the remaining entry of largest absolute value (the first on ties); every
// multiplier is applied, zero or not, and the inverse is solved one column at a time. The
// matrix counts as singular only when a pivot is exactly zero (a NaN pivot is not), so
// near-singular matrices are inverted without complaint. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace zb {

// a and inv: row-major P x P (they may not alias). Returns false on an exactly zero pivot.
inline bool lu_inverse(const double* a, std::size_t P, double* inv) {
    std::vector<double> U(a, a + P * P);
    std::vector<std::size_t> perm(P);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    for (std::size_t k = 0; k < P; ++k) {
        std::size_t p = k;
        double best = std::fabs(U[k * P + k]);
        for (std::size_t i = k + 1; i < P; ++i) {
            const double v = std::fabs(U[i * P + k]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        if (U[p * P + k] == 0.0) return false;
        if (p != k) {
            for (std::size_t j = 0; j < P; ++j) std::swap(U[k * P + j], U[p * P + j]);
            std::swap(perm[k], perm[p]);
        }
        const double pivot = U[k * P + k];
        for (std::size_t i = k + 1; i < P; ++i) {
            const double m = U[i * P + k] / pivot;
            U[i * P + k] = m;
            for (std::size_t j = k + 1; j < P; ++j) U[i * P + j] -= m * U[k * P + j];
        }
    }
    // Column c of the inverse solves L U x = P e_c.
    std::vector<double> x(P);
    for (std::size_t c = 0; c < P; ++c) {
        for (std::size_t i = 0; i < P; ++i) {
            double s = (perm[i] == c) ? 1.0 : 0.0;
            for (std::size_t q = 0; q < i; ++q) s -= U[i * P + q] * x[q];
            x[i] = s;
        }
        for (std::size_t ii = P; ii-- > 0;) {
            double s = x[ii];
            for (std::size_t q = ii + 1; q < P; ++q) s -= U[ii * P + q] * x[q];
            x[ii] = s / U[ii * P + ii];
        }
        for (std::size_t i = 0; i < P; ++i) inv[i * P + c] = x[i];
    }
    return true;
}

}  // namespace zb
