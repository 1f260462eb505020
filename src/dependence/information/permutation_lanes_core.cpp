// Both builds of the four-lane permutation kernels and their dispatch. Python-free.
#include "dependence/information/permutation_lanes.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/simd_f64x4.hpp"

// Four-lane vectors stay inside this file's inlined bodies; no call passes them by value across
// files, so the warning about their argument-passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zb::perm {

namespace lanes_detail {
// Aligned to 8 bytes only, so that any double array can hold them.
typedef double v4d __attribute__((vector_size(32), aligned(8)));
typedef long long v4l __attribute__((vector_size(32), aligned(8)));

[[gnu::always_inline]] inline v4d sqrt4_sse2(v4d v) noexcept {
    const __m128d lo = _mm_sqrt_pd(__m128d{v[0], v[1]});
    const __m128d hi = _mm_sqrt_pd(__m128d{v[2], v[3]});
    return v4d{lo[0], lo[1], hi[0], hi[1]};
}
}  // namespace lanes_detail

namespace lanes_base {
#define ZB_PERM_SQRT4(v) ::zb::perm::lanes_detail::sqrt4_sse2(v)
#include "dependence/information/permutation_lanes.inc"
#undef ZB_PERM_SQRT4
}  // namespace lanes_base

#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes_avx2 {
#define ZB_PERM_SQRT4(v) ((::zb::perm::lanes_detail::v4d)_mm256_sqrt_pd((__m256d)(v)))
#include "dependence/information/permutation_lanes.inc"
#undef ZB_PERM_SQRT4
}  // namespace lanes_avx2
#pragma GCC pop_options

namespace {
std::atomic<bool> g_force_baseline{false};
bool avx2() noexcept { return common::cpu_has_avx2() && !g_force_baseline.load(std::memory_order_relaxed); }
lanes_detail::v4d* lanes(double* p) noexcept { return reinterpret_cast<lanes_detail::v4d*>(p); }
}  // namespace

void force_baseline_lanes(bool on) noexcept { g_force_baseline.store(on); }

void assign_rows(const double* XT, std::size_t N, std::size_t Np, std::size_t w, const double* cent, std::size_t k,
                 std::size_t* cur, double* scratch) noexcept {
    if (avx2()) lanes_avx2::assign_rows(XT, N, Np, w, cent, k, cur, lanes(scratch));
    else lanes_base::assign_rows(XT, N, Np, w, cent, k, cur, lanes(scratch));
}

void silhouette_label(const double* X, std::size_t w, const std::size_t* members, const std::size_t* start,
                      std::size_t L, std::size_t g, double* sil, double& within_g, double* wb,
                      double* scratch) noexcept {
    if (avx2())
        lanes_avx2::silhouette_label(X, w, members, start, L, g, sil, within_g, wb, lanes(scratch),
                                     lanes(scratch) + w);
    else
        lanes_base::silhouette_label(X, w, members, start, L, g, sil, within_g, wb, lanes(scratch),
                                     lanes(scratch) + w);
}

void correlation_list_sums(const double* dx, const double* dxT, const double* sxx, std::size_t N, std::size_t Np,
                           std::size_t w, int pass, double mu, double sd, double* out) noexcept {
    if (avx2()) lanes_avx2::correlation_list_sums(dx, dxT, sxx, N, Np, w, pass, mu, sd, out);
    else lanes_base::correlation_list_sums(dx, dxT, sxx, N, Np, w, pass, mu, sd, out);
}

}  // namespace zb::perm
