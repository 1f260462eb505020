// Four-lane kernels of the permutation analysis (permutation_lanes_core.cpp): built for the
// baseline x86-64 instruction set and for AVX2 from one source, the build chosen once per process
// by the CPU check. Both builds give the same bits. Python-free.
#pragma once

#include <cstddef>

namespace zb::perm {

// One k-means assignment pass: cur[r] = the centre nearest to row r (strict less-than from +inf,
// so ties go to the lower centre and a NaN distance never wins; 0 without centres).
// XT: the N rows of w values column-major, leading dimension Np (N rounded up to a multiple of 4,
// the padding finite). cent: k x w. scratch: 4 * w doubles.
void assign_rows(const double* XT, std::size_t N, std::size_t Np, std::size_t w, const double* cent, std::size_t k,
                 std::size_t* cur, double* scratch) noexcept;

// Silhouette terms and within-cluster distance sums of the rows of label g. The rows of label h are
// members[start[h] .. start[h+1]), ascending; L labels. For each row r of g: its mean distances to
// the other rows of every occupied label (each sum over ascending rows), and sil[r] = its
// silhouette term. within_g += the distances of all pairs r < s of label g, in (r, s) order.
// X: N x w row-major. wb: 4 * |g| doubles; scratch: 4 * (w + L) doubles.
void silhouette_label(const double* X, std::size_t w, const std::size_t* members, const std::size_t* start,
                      std::size_t L, std::size_t g, double* sil, double& within_g, double* wb,
                      double* scratch) noexcept;

// Sums over the off-diagonal correlation list (R[r][s] for r != s, row by row: each pair twice),
// each in list order. R[r][s] = 0 when Sxx or Syy is 0, else Sxy / sqrt(Sxx * Syy), from centred
// rows; it is recomputed for every pass (R is symmetric to the bit).
//   pass 0: out[0] = sum x;  pass 1: out[0] = sum (x - mu)^2;
//   pass 2: out[0] = sum t^3, out[1] = sum t^4, t = (x - mu) / sd.
// dx: centred rows N x w row-major; dxT: the same column-major with leading dimension Np, padded
// with zeros; sxx: each row's sum of squared deviations (length Np, padded with zeros).
void correlation_list_sums(const double* dx, const double* dxT, const double* sxx, std::size_t N, std::size_t Np,
                           std::size_t w, int pass, double mu, double sd, double* out) noexcept;

// Tests only: true makes later calls in this library file use the baseline build.
void force_baseline_lanes(bool on) noexcept;

}  // namespace zb::perm
