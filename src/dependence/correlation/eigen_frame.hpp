// The frame of the per-column eigenvalue spectra: zero-filled (m, n) result, a pool of
// min(logical processors, 10) threads, per-column work collected in column order (optionally in
// chunks of consecutive columns), and the write-back down each result column. Each running column
// makes one LAPACK call at a time, and the pool announces that many to the work-buffer gate
// (core/lapack.hpp). Python-free.
#pragma once

#include <cstddef>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/lapack.hpp"
#include "core/thread_pool.hpp"
#include "dependence/correlation/correlation_support.hpp"

namespace zb::stats {

inline std::size_t eigen_pool_threads() {
    const std::size_t cpus = common::logical_cpu_count();
    return cpus < 10 ? cpus : 10;
}

// Runs spectrum(col, m) -> std::vector<double> for every column of `data` (given as a pointer to
// the column's m contiguous values) inside a dedicated pool and writes value k of column c's list
// to result (k, c) for k < m. `chunked`: columns are scheduled in runs of
// max(1, n / (4 * threads)) consecutive columns, each run in order. Once the call's stop token is
// set, the columns not yet started are skipped.
template <class Spectrum>
Result<Matrix<double>> eigen_column_frame(const ArrayView2<double>& data, bool chunked, Spectrum&& spectrum) {
    const auto m = static_cast<std::size_t>(data.rows), n = static_cast<std::size_t>(data.cols);
    auto elems = common::checked_elements(m, n, sizeof(double));
    if (!elems) return std::move(elems.error());
    const std::size_t threads = eigen_pool_threads();
    // Each running column works on two m x m matrices (the difference matrix and the routine's
    // column-major copy); they must fit in the memory available before any is built.
    const std::size_t running = n < threads ? n : threads;
    if (n > 0) ZB_CHECK(common::fillable_elements(m, m, sizeof(double), 2 * running));
    if (n > 0) ZB_CHECK(linalg::lapack_ready());
    const linalg::LapackDemand lapack_callers(running);
    Matrix<double> out(m, n, 0.0);
    auto pool = common::build_pool(threads, common::kPoolCreateFailedPrefix);
    if (!pool) return std::move(pool.error());
    pool->run([&] {
        const std::vector<double> cols = column_major_copy(data);
        std::vector<std::vector<double>> spectra(n);
        auto one = [&](std::size_t c) { spectra[c] = spectrum(cols.data() + c * m, m); };
        if (!chunked) {
            common::parallel_for_index_or_stop(0, n, one);
        } else {
            std::size_t size = n / (4 * threads);
            if (size == 0) size = 1;
            const std::size_t chunks = (n + size - 1) / size;
            common::parallel_for_index_or_stop(0, chunks, [&](std::size_t q) {
                const common::StopToken stop = common::current_stop_token();
                const std::size_t e = (q + 1) * size < n ? (q + 1) * size : n;
                for (std::size_t c = q * size; c < e && !stop.stop_requested(); ++c) one(c);
            });
        }
        for (std::size_t c = 0; c < n; ++c) {
            const auto& v = spectra[c];
            for (std::size_t k = 0; k < v.size() && k < m; ++k) out(k, c) = v[k];
        }
    });
    return out;
}

}  // namespace zb::stats
