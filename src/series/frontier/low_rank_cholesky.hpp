// Cholesky factor of Σ = ρ·I + D·Dᵀ/c for a tall m x g matrix D (g < m): the factor is computed
// from the g columns without forming Σ, in O(m·g²) time and O(m·g) memory.
//
// After eliminating the first j rows, the remaining Schur complement is ρ·I + D_j·W_j·D_jᵀ with a
// g x g matrix W_j (W_0 = I/c). Step j: w = W_j·u (u = row j of D), pivot d = ρ + u·w, L_jj = √d,
// L_ij = u_i·w / L_jj below the diagonal, and W_{j+1} = W_j − w·wᵀ/d. The factor is kept as the
// pairs (w_j, L_jj); solves with L and Lᵀ run in O(m·g) with one running g-vector. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace zb::frontier {

class LowRankCholesky {
public:
    // Factors ρ·I + D·Dᵀ/c with D row-major (m x g). False when a pivot is not positive (the
    // matrix is not numerically positive definite).
    bool compute(const double* d, std::size_t m, std::size_t g, double c, double rho) {
        d_ = d;
        m_ = m;
        g_ = g;
        w_.assign(m * g, 0.0);
        diag_.assign(m, 0.0);
        std::vector<double> W(g * g, 0.0);
        for (std::size_t a = 0; a < g; ++a) W[a * g + a] = 1.0 / c;
        for (std::size_t j = 0; j < m; ++j) {
            const double* u = d + j * g;
            double* w = w_.data() + j * g;
            for (std::size_t a = 0; a < g; ++a) {
                double s = 0.0;
                for (std::size_t b = 0; b < g; ++b) s += W[a * g + b] * u[b];
                w[a] = s;
            }
            double piv = rho;
            for (std::size_t a = 0; a < g; ++a) piv += u[a] * w[a];
            if (!(piv > 0.0)) return false;
            diag_[j] = std::sqrt(piv);
            for (std::size_t a = 0; a < g; ++a) {
                const double wa = w[a] / piv;
                for (std::size_t b = 0; b < g; ++b) W[a * g + b] -= wa * w[b];
            }
        }
        return true;
    }

    // x with L·Lᵀ·x = b.
    std::vector<double> solve(const std::vector<double>& b) const {
        const std::size_t m = m_, g = g_;
        std::vector<double> y(m), acc(g, 0.0);
        for (std::size_t i = 0; i < m; ++i) {  // L·y = b
            const double* u = d_ + i * g;
            double s = 0.0;
            for (std::size_t a = 0; a < g; ++a) s += u[a] * acc[a];
            y[i] = (b[i] - s) / diag_[i];
            const double f = y[i] / diag_[i];
            const double* w = w_.data() + i * g;
            for (std::size_t a = 0; a < g; ++a) acc[a] += w[a] * f;
        }
        std::vector<double> x(m);
        for (std::size_t a = 0; a < g; ++a) acc[a] = 0.0;
        for (std::size_t k = m; k-- > 0;) {  // Lᵀ·x = y
            const double* w = w_.data() + k * g;
            double s = 0.0;
            for (std::size_t a = 0; a < g; ++a) s += w[a] * acc[a];
            x[k] = (y[k] - s / diag_[k]) / diag_[k];
            const double* u = d_ + k * g;
            for (std::size_t a = 0; a < g; ++a) acc[a] += u[a] * x[k];
        }
        return x;
    }

private:
    const double* d_ = nullptr;
    std::size_t m_ = 0, g_ = 0;
    std::vector<double> w_;     // w_j, row j
    std::vector<double> diag_;  // L_jj
};

}  // namespace zb::frontier
