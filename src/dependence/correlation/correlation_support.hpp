// Pieces shared by the correlation-matrix and rolling-correlation kernels: the choice of pool by
// `max_workers`, an ordered parallel map, the intersection of two ascending row lists and a
// compensated (Kahan) sum. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "core/thread_pool.hpp"

namespace zb::stats {

inline constexpr double kCorrMachineEps = 2.220446049250313e-16;

// Rows per block of the first correlation-matrix form's deviation sums.
inline constexpr std::size_t kCorrBlockRows = 64;

// Rows per run of the loops over whole columns that look at the stop token between runs.
inline constexpr std::size_t kCorrStopRows = std::size_t{1} << 14;

// Runs f() on a dedicated pool of `max_workers` threads when 0 < max_workers < the current pool's
// size, otherwise on the current (from Python: the process-wide default) pool. A pool that cannot
// be built is the RuntimeError "创建线程池失败: " + the build error's text.
template <class F>
Result<void> run_with_workers(uint64_t max_workers, F&& f) {
    const std::size_t current = common::current_pool_size();
    if (max_workers != 0 && max_workers < current) {
        auto pool = common::build_pool(static_cast<std::size_t>(max_workers), common::kPoolBuildFailedPrefix);
        if (!pool) return std::move(pool.error());
        pool->run(std::forward<F>(f));
        return {};
    }
    common::default_pool().run(std::forward<F>(f));
    return {};
}

// out[i] = f(i) for i in [0, n), computed in parallel on the current pool, collected in index order.
template <class T, class F>
std::vector<T> parallel_map_ordered(std::size_t n, F&& f) {
    std::vector<T> out(n);
    common::parallel_for_index(0, n, [&](std::size_t i) { out[i] = f(i); });
    return out;
}

// The common elements of two ascending lists, in ascending order (advance the list with the
// smaller element; on equality keep it and advance both). `out` is overwritten.
template <class I>
void merge_common_rows(const I* a, std::size_t na, const I* b, std::size_t nb, std::vector<I>& out) {
    out.clear();
    std::size_t p = 0, q = 0;
    while (p < na && q < nb) {
        if (a[p] < b[q]) ++p;
        else if (b[q] < a[p]) ++q;
        else {
            out.push_back(a[p]);
            ++p;
            ++q;
        }
    }
}

// Compensated summation: y = v - c, t = sum + y, c = (t - sum) - y, sum = t.
struct KahanSum {
    double sum = 0.0;
    double comp = 0.0;
    void add(double v) noexcept {
        const double y = v - comp;
        const double t = sum + y;
        comp = (t - sum) - y;
        sum = t;
    }
};

// Column-major copy of a rows x cols view: column j occupies [j * rows, (j + 1) * rows).
// The caller has checked rows * cols with checked arithmetic.
inline std::vector<double> column_major_copy(const ArrayView2<double>& v) {
    const auto rows = static_cast<std::size_t>(v.rows), cols = static_cast<std::size_t>(v.cols);
    std::vector<double> out(rows * cols);
    // Stopped, the rest stays zero (the caller's later steps stop too, and its result is dropped).
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t j = 0; j < cols; ++j) {
        const auto col = v.col(static_cast<std::ptrdiff_t>(j));
        double* dst = out.data() + j * rows;
        for (std::size_t a = 0; a < rows; a += kCorrStopRows) {
            const std::size_t b = rows - a < kCorrStopRows ? rows : a + kCorrStopRows;
            if (stop.after(b - a)) return out;
            for (std::size_t i = a; i < b; ++i) dst[i] = col[static_cast<std::ptrdiff_t>(i)];
        }
    }
    return out;
}

// Row-major copy of a view (rows contiguous).
inline std::vector<double> row_major_copy(const ArrayView2<double>& v) {
    const auto rows = static_cast<std::size_t>(v.rows), cols = static_cast<std::size_t>(v.cols);
    std::vector<double> out(rows * cols);
    common::StopEvery stop(common::current_stop_token());  // as in column_major_copy, per row
    for (std::size_t i = 0; i < rows; ++i) {
        if (stop.after(cols)) return out;
        const auto row = v.row(static_cast<std::ptrdiff_t>(i));
        double* dst = out.data() + i * cols;
        for (std::size_t j = 0; j < cols; ++j) dst[j] = row[static_cast<std::ptrdiff_t>(j)];
    }
    return out;
}

// Pairs (i, j), 0 <= i < j < n, numbered in the order (0,1), (0,2), ..., (n-2, n-1).
struct PairIndexer {
    std::size_t n = 0;
    // Index of the first pair with first member i.
    std::size_t first_of(std::size_t i) const noexcept { return i * n - i * (i + 1) / 2; }
    std::size_t count() const noexcept { return n < 2 ? 0 : n * (n - 1) / 2; }
    // The pair with index k < count().
    std::pair<std::size_t, std::size_t> at(std::size_t k) const noexcept {
        std::size_t lo = 0, hi = n - 1;  // first_of(lo) <= k < first_of(hi)
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (first_of(mid) <= k) lo = mid;
            else hi = mid;
        }
        return {lo, lo + 1 + (k - first_of(lo))};
    }
};

// body(i, j, scratch) for every pair i < j of n columns, split over the current pool by ranges of
// the pair list; each range walks its pairs in list order with one Scratch of its own. Once the
// caller's stop token is set, the pairs not yet started are skipped (checked per 64 pairs).
template <class Scratch, class Body>
void parallel_for_pairs(std::size_t n, Body&& body) {
    const PairIndexer idx{n};
    const std::size_t total = idx.count();
    if (total == 0) return;
    const common::StopToken stop = common::current_stop_token();
#if ZB_POOL_TBB
    if (common::scheduler_usable()) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, total), [&](const tbb::blocked_range<std::size_t>& r) {
            Scratch scratch{};
            auto [i, j] = idx.at(r.begin());
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
                if (((k - r.begin()) & 63) == 0 && stop.stop_requested()) return;
                body(i, j, scratch);
                if (++j == n) {
                    ++i;
                    j = i + 1;
                }
            }
        });
        return;
    }
#endif
    Scratch scratch{};
    std::size_t i = 0, j = 1;
    for (std::size_t k = 0; k < total; ++k) {
        if ((k & 63) == 0 && stop.stop_requested()) return;
        body(i, j, scratch);
        if (++j == n) {
            ++i;
            j = i + 1;
        }
    }
}

// Size checks of an n x n result and an m x n working copy (MemoryError when impossible, or when
// the n x n result is more than the memory available now).
inline Result<void> check_correlation_sizes(std::size_t m, std::size_t n) {
    auto sq = common::fillable_square_f64(n);
    if (!sq) return std::move(sq.error());
    auto cp = common::checked_elements(m, n, sizeof(double));
    if (!cp) return std::move(cp.error());
    return {};
}

}  // namespace zb::stats
