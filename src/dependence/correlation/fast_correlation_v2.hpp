// Pearson correlation matrix of the columns of a matrix, second form: each column's non-NaN
// values with their compensated mean, a sequential fast path for pairs without NaN, and the
// complete pairs of the other columns summed in chunks of 1024. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "dependence/correlation/correlation_support.hpp"
#include "dependence/correlation/fast_correlation.hpp"

namespace zb::stats {

inline constexpr std::size_t kCorrChunkPairs = 1024;

// Non-NaN values of one column in row order and their compensated mean (empty, NaN, 0 when
// fewer than min_periods).
struct CorrColumnValues {
    std::vector<double> values;
    double mean = std::numeric_limits<double>::quiet_NaN();
    std::size_t count = 0;
};

inline CorrColumnValues column_values_kahan(const double* col, std::size_t m, uint64_t min_periods) {
    CorrColumnValues rec;
    // Both passes look at the stop token every kCorrStopRows values; stopped, the record is left
    // with count 0 (the caller's later steps stop too and its result is dropped).
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t a = 0; a < m; a += kCorrStopRows) {
        const std::size_t b = m - a < kCorrStopRows ? m : a + kCorrStopRows;
        if (stop.after(b - a)) return rec;
        for (std::size_t r = a; r < b; ++r)
            if (!std::isnan(col[r])) rec.values.push_back(col[r]);
    }
    if (static_cast<uint64_t>(rec.values.size()) < min_periods) {
        rec.values = {};
        return rec;
    }
    KahanSum s;
    const std::size_t kept = rec.values.size();
    for (std::size_t a = 0; a < kept; a += kCorrStopRows) {
        const std::size_t b = kept - a < kCorrStopRows ? kept : a + kCorrStopRows;
        if (stop.after(b - a)) return CorrColumnValues{};
        for (std::size_t k = a; k < b; ++k) s.add(rec.values[k]);
    }
    rec.count = rec.values.size();
    rec.mean = s.sum / static_cast<double>(rec.count);
    return rec;
}

struct DeviationSums {
    double xy = 0.0, xx = 0.0, yy = 0.0;
};

// Sums of the deviation products over [b, e) of the kept pairs, in order.
inline DeviationSums deviation_sums(const double* x, const double* y, std::size_t b, std::size_t e, double mx,
                                    double my) noexcept {
    DeviationSums s;
    for (std::size_t k = b; k < e; ++k) {
        const double dx = x[k] - mx, dy = y[k] - my;
        s.xy += dx * dy;
        s.xx += dx * dx;
        s.yy += dy * dy;
    }
    return s;
}

inline double r_from_sums(const DeviationSums& s) noexcept {
    if (std::fabs(s.xx) < kCorrMachineEps || std::fabs(s.yy) < kCorrMachineEps)
        return std::numeric_limits<double>::quiet_NaN();
    return s.xy / (std::sqrt(s.xx) * std::sqrt(s.yy));
}

// Work buffers of one range of pairs: the kept x and y values.
struct CorrPairScratch {
    std::vector<double> x, y;
};

// `cols` is the column-major working copy (the transpose: each column contiguous). With
// `parallel_chunks`, the chunk partials of a long pair are computed on the current pool; they
// are added in chunk order either way, so the result does not depend on it.
inline double pair_correlation_v2(const double* cols, std::size_t m, const std::vector<CorrColumnValues>& recs,
                                  uint64_t min_periods, std::size_t i, std::size_t j, CorrPairScratch& scratch,
                                  bool parallel_chunks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const CorrColumnValues& a = recs[i];
    const CorrColumnValues& b = recs[j];
    if (a.count < min_periods || b.count < min_periods) return nan;
    const double* x = cols + i * m;
    const double* y = cols + j * m;
    if (a.count == m && b.count == m) {
        if (m < 2) return nan;
        return r_from_sums(deviation_sums(x, y, 0, m, a.mean, b.mean));
    }
    auto& kx = scratch.x;
    auto& ky = scratch.y;
    kx.clear();
    ky.clear();
    for (std::size_t r = 0; r < m; ++r) {
        if (std::isnan(x[r]) || std::isnan(y[r])) continue;
        kx.push_back(x[r]);
        ky.push_back(y[r]);
    }
    const std::size_t c = kx.size();
    if (static_cast<uint64_t>(c) < min_periods || c == 0) return nan;
    KahanSum sx, sy;
    for (std::size_t k = 0; k < c; ++k) {
        sx.add(kx[k]);
        sy.add(ky[k]);
    }
    const double mx = sx.sum / static_cast<double>(c), my = sy.sum / static_cast<double>(c);
    if (c == 1) return nan;
    if (c <= kCorrChunkPairs) return r_from_sums(deviation_sums(kx.data(), ky.data(), 0, c, mx, my));
    const std::size_t chunks = (c + kCorrChunkPairs - 1) / kCorrChunkPairs;
    auto chunk = [&](std::size_t q) {
        const std::size_t e = (q + 1) * kCorrChunkPairs < c ? (q + 1) * kCorrChunkPairs : c;
        return deviation_sums(kx.data(), ky.data(), q * kCorrChunkPairs, e, mx, my);
    };
    std::vector<DeviationSums> parts;
    if (parallel_chunks) {
        parts = parallel_map_ordered<DeviationSums>(chunks, chunk);
    } else {
        parts.resize(chunks);
        for (std::size_t q = 0; q < chunks; ++q) parts[q] = chunk(q);
    }
    DeviationSums total;
    for (const auto& p : parts) {
        total.xy += p.xy;
        total.xx += p.xx;
        total.yy += p.yy;
    }
    return r_from_sums(total);
}

// `sweep` and `lane_road` as in the first form: the NaN-free pairs through the many-pair sweep, the
// others through the pairwise lanes (chunks of 1024 common rows), the same bits.
inline Result<Matrix<double>> fast_correlation_matrix_v2(const ArrayView2<double>& data, const std::string& method,
                                                         uint64_t min_periods, uint64_t max_workers,
                                                         bool sweep = true, int lane_road = 2) {
    const auto m = static_cast<std::size_t>(data.rows), n = static_cast<std::size_t>(data.cols);
    ZB_CHECK(check_correlation_matrix_args(method, m, min_periods));
    ZB_CHECK(check_correlation_sizes(m, n));
    Matrix<double> out;
    auto run = run_with_workers(max_workers, [&] {
        const std::vector<double> cols = column_major_copy(data);
        auto recs = parallel_map_ordered<CorrColumnValues>(
            n, [&](std::size_t j) { return column_values_kahan(cols.data() + j * m, m, min_periods); });
        out = Matrix<double>(n, n, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t d = 0; d < n; ++d) out(d, d) = 1.0;
        // Fewer pairs than threads: spread the chunks of long pairs over the pool as well.
        const bool parallel_chunks = PairIndexer{n}.count() < common::current_pool_size();
        const std::vector<char> complete = sweep_matrix_pairs(
            cols.data(), m, recs, false, sweep && m >= 2, [](const CorrColumnValues& r) { return r.mean; }, out);
        const int road = sweep && m >= 2 ? std::min(lane_road, sweep_road()) : 0;
        if (road > 0) {
            // The lanes need only the counts: the per-column lists go before the panels are packed.
            for (auto& rec : recs) decltype(rec.values)().swap(rec.values);
            pairwise_lane_pairs<true>(cols.data(), m, n, complete, static_cast<double>(kCorrChunkPairs), road,
                                      [&](std::size_t i, std::size_t j, std::size_t c, double sxy, double sxx,
                                          double syy) {
                                          double r = std::numeric_limits<double>::quiet_NaN();
                                          if (recs[i].count >= min_periods && recs[j].count >= min_periods &&
                                              static_cast<uint64_t>(c) >= min_periods && c >= 2)
                                              r = r_from_deviation_sums(sxy, sxx, syy);
                                          out(i, j) = r;
                                          out(j, i) = r;
                                      });
            return;
        }
        parallel_for_pairs<CorrPairScratch>(n, [&](std::size_t i, std::size_t j, CorrPairScratch& scratch) {
            if (complete[i] && complete[j]) return;
            const double r = pair_correlation_v2(cols.data(), m, recs, min_periods, i, j, scratch, parallel_chunks);
            out(i, j) = r;
            out(j, i) = r;
        });
    });
    if (!run) return std::move(run.error());
    return out;
}

}  // namespace zb::stats
