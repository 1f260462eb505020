// General real eigenvalues from LAPACK's dgeev, as Debian's OpenBLAS carries it. OpenBLAS is told
// once to use one thread per call, so each call runs on its caller's thread and the column pools
// keep their own parallelism. Its multi-threaded builds take concurrent callers; a single-threaded
// build (when the system's alternative points there) does not, and its calls are then made one at
// a time. Python-free.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <limits>
#include <optional>
#include <vector>

extern "C" void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr,
                       double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr, double* work,
                       const int* lwork, int* info, std::size_t jobvl_len, std::size_t jobvr_len);

extern "C" void openblas_set_num_threads(int num_threads);
extern "C" char* openblas_get_config(void);

namespace zb::linalg {

// The lock the calls take when the loaded OpenBLAS cannot run two calls at once, else nothing.
inline std::mutex* lapack_call_lock() {
    static std::mutex lock;
    static std::mutex* const chosen = [] {
        openblas_set_num_threads(1);
        const char* config = openblas_get_config();
        return (config != nullptr && std::strstr(config, "SINGLE_THREADED") != nullptr) ? &lock : nullptr;
    }();
    return chosen;
}

// Eigenvalues of the p x p column-major matrix `a` (overwritten), in the routine's order; nothing
// when the QR iteration did not converge, p does not fit LAPACK's integers or an element is not
// finite (the routine has no result for those and may not survive them).
inline std::optional<std::vector<std::complex<double>>> dgeev_eigenvalues(double* a, std::size_t p) {
    if (p == 0) return std::vector<std::complex<double>>{};
    if (p > static_cast<std::size_t>(std::numeric_limits<int>::max() / 8)) return std::nullopt;
    for (std::size_t k = 0; k < p * p; ++k)
        if (!std::isfinite(a[k])) return std::nullopt;
    const int n = static_cast<int>(p), one = 1;
    std::vector<double> wr(p), wi(p);
    std::unique_lock<std::mutex> hold;
    if (std::mutex* lock = lapack_call_lock()) hold = std::unique_lock<std::mutex>(*lock);
    double dummy = 0.0, query = 0.0;
    int info = 0, lwork = -1;
    dgeev_("N", "N", &n, a, &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info, 1, 1);
    if (info != 0) return std::nullopt;
    lwork = static_cast<int>(query);
    if (lwork < 3 * n) lwork = 3 * n;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgeev_("N", "N", &n, a, &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one, work.data(), &lwork, &info, 1, 1);
    if (info != 0) return std::nullopt;
    std::vector<std::complex<double>> out(p);
    for (std::size_t k = 0; k < p; ++k) out[k] = {wr[k], wi[k]};
    return out;
}

}  // namespace zb::linalg
