// General real eigenvalues from LAPACK's dgeev, as Debian's OpenBLAS carries it. The library is
// loaded on the first call that needs it (core/lapack_core.cpp), so importing the module maps no
// BLAS, and it is loaded so that it starts no threads of its own: each call runs on its caller's
// thread and the column pools keep their own parallelism. Its allocator takes concurrent callers.
// Anyone in the process may still set its threads (threadpoolctl finds every OpenBLAS loaded): the
// gate puts the library back to one thread and no pool before a call, and a call during which the
// setting changed is run again, so the results keep their bits.
//
// OpenBLAS maps one work buffer per concurrent caller on first need and keeps it for the life of
// the process; when that mapping fails it retries for ever. Every call therefore passes a gate
// that knows how many buffers exist: a caller finds one free, or the gate maps more itself (while
// no call is inside OpenBLAS) once it holds the address space for them under RLIMIT_AS, or the
// caller waits for a buffer that is in use. With no buffer and no room for one, the
// call throws LapackBufferError (a std::bad_alloc, which the entries report as a MemoryError
// naming the function). Python-free.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace zb::linalg {

using DgeevFn = void (*)(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr,
                         double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr, double* work,
                         const int* lwork, int* info, std::size_t jobvl_len, std::size_t jobvr_len);

// Address space one OpenBLAS work buffer maps: 128 MiB in Debian's 0.3.21 builds, which choose
// their kernels at run time and size the buffer for the largest (VmSize grows by exactly this much
// over the first call, on every kernel).
inline constexpr std::size_t kBlasBufferBytes = std::size_t{128} << 20;
// Room left beside new buffers for the call's own arrays and the allocator's bookkeeping.
inline constexpr std::size_t kBlasBufferSlack = std::size_t{8} << 20;
// Most buffers (and so concurrent calls) the gate lets exist: the allocator's table is fixed in
// size and the library crashes past it.
inline constexpr std::size_t kMaxBlasBuffers = 64;

// A LAPACK call refused because no work buffer exists and the address space cannot hold one.
class LapackBufferError : public std::bad_alloc {
public:
    LapackBufferError(std::size_t need, long double left) noexcept;
    const char* what() const noexcept override { return text_; }

private:
    char text_[160] = {};
};

// Loads the libraries OpenBLAS needs besides the C library (its Fortran runtime), at import: their
// start-up ends the process when one of its allocations fails, which a call must not risk; the
// library itself stays unloaded until a call needs it. A library that cannot be loaded here is
// loaded with OpenBLAS, and its failure reported then.
void load_lapack_runtime() noexcept;

// Loads OpenBLAS on the first call; the RuntimeError "无法加载 LAPACK 库 <path>: <reason>" when it
// cannot be loaded, a MemoryError with that text (after the function's name) when the file is there
// but the address space cannot hold its mapping (the next call tries again).
Result<void> lapack_ready();

// dgeev of the loaded library (loading it when no lapack_ready() did; std::runtime_error when it
// cannot be loaded, std::bad_alloc when there is no room to map it).
DgeevFn dgeev_function();

// Takes a work buffer of the gate for one call (waiting for one, mapping more when the address
// space holds them), or throws LapackBufferError; lapack_leave gives it back.
void lapack_enter();
void lapack_leave() noexcept;

// `callers` more calls may run at once while it lives (one per pool): the gate maps buffers for
// all of them at once, and a new pool makes it look at the address space again after an earlier
// one found it short.
class LapackDemand {
public:
    explicit LapackDemand(std::size_t callers);
    ~LapackDemand();
    LapackDemand(const LapackDemand&) = delete;
    LapackDemand& operator=(const LapackDemand&) = delete;

private:
    std::size_t callers_;
};

// Holds a work buffer of the gate for one LAPACK call.
class BufferTicket {
public:
    BufferTicket() { lapack_enter(); }
    ~BufferTicket() { lapack_leave(); }
    BufferTicket(const BufferTicket&) = delete;
    BufferTicket& operator=(const BufferTicket&) = delete;
};

// Whether the library still runs each call on its caller alone (its thread setting is one and its
// pool has no threads). Anyone in the process may change that setting, threadpoolctl among them;
// the gate puts it back before a call, and a call that finds it changed after its end ran (in
// part) on the library's threads and is run again.
bool lapack_one_thread() noexcept;

// Eigenvalues of the p x p matrix that fill(a) writes column-major into a[0, p * p), in the
// routine's order; nothing when the QR iteration did not converge, p does not fit LAPACK's
// integers or an element is not finite (the routine has no result for those and may not survive
// them). The routine overwrites the matrix: fill is called again when a call must be run again.
// Throws LapackBufferError when OpenBLAS has no work buffer for the call and the address space
// cannot hold one.
template <class Fill>
std::optional<std::vector<std::complex<double>>> dgeev_eigenvalues(std::size_t p, Fill&& fill) {
    if (p == 0) return std::vector<std::complex<double>>{};
    if (p > static_cast<std::size_t>(std::numeric_limits<int>::max() / 8)) return std::nullopt;
    std::vector<double> matrix(p * p);
    double* a = matrix.data();
    fill(a);
    for (std::size_t k = 0; k < p * p; ++k)
        if (!std::isfinite(a[k])) return std::nullopt;
    const DgeevFn dgeev = dgeev_function();
    const int n = static_cast<int>(p), one = 1;
    std::vector<double> wr(p), wi(p), work;
    for (bool first = true;; first = false) {
        if (!first) fill(a);
        const BufferTicket ticket;
        double dummy = 0.0, query = 0.0;
        int info = 0, lwork = -1;
        dgeev("N", "N", &n, a, &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info, 1, 1);
        if (info != 0) return std::nullopt;
        lwork = static_cast<int>(query);
        if (lwork < 3 * n) lwork = 3 * n;
        work.resize(static_cast<std::size_t>(lwork));
        dgeev("N", "N", &n, a, &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one, work.data(), &lwork, &info, 1,
              1);
        if (!lapack_one_thread()) continue;
        if (info != 0) return std::nullopt;
        break;
    }
    std::vector<std::complex<double>> out(p);
    for (std::size_t k = 0; k < p; ++k) out[k] = {wr[k], wi[k]};
    return out;
}

}  // namespace zb::linalg
