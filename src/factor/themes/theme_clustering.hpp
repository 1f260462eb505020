// Clustering primitives of the theme factors: column z-scores, the seeded LCG, k-means++ seeding,
// Lloyd iterations with ten seeded restarts (plus an optional warm start), centre distance
// matrices (Euclidean, cosine, Mahalanobis with a Gauss-Jordan inverse), the overlap and Hungarian
// matchers and the day-to-day label alignment. Python-free and reentrant; results are fixed to the
// bit by the summation orders below.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/simd_f64x4.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"

namespace zb::theme {

inline constexpr double kMaxF64 = std::numeric_limits<double>::max();

// Row-major dense matrix.
struct Mat {
    std::size_t rows = 0, cols = 0;
    std::vector<double> v;
    Mat() = default;
    Mat(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), v(r * c, fill) {}
    double* row(std::size_t i) noexcept { return v.data() + i * cols; }
    const double* row(std::size_t i) const noexcept { return v.data() + i * cols; }
    double& operator()(std::size_t i, std::size_t j) noexcept { return v[i * cols + j]; }
    double operator()(std::size_t i, std::size_t j) const noexcept { return v[i * cols + j]; }
};

// Private row-major copy of a strided view, read in logical order.
inline Mat mat_from_view(const ArrayView2<double>& a) {
    Mat m(static_cast<std::size_t>(a.rows), static_cast<std::size_t>(a.cols));
    for (std::ptrdiff_t i = 0; i < a.rows; ++i)
        for (std::ptrdiff_t j = 0; j < a.cols; ++j) m(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = a(i, j);
    return m;
}

// Variant switches between the daily pipeline and the batch engine.
struct ClusterOptions {
    bool lane4_sums = false;          // distance kernels sum coordinates in 4-lane blocks
    bool cosine_strict_above = false; // cosine: divide only when the norm product is > 1e-15 (else: unless < 1e-15)
    bool threshold_spread_first = false;  // fresh-label scale (spread / d) * threshold (else threshold * ((1/d) * spread))
};

// 64-bit linear congruential generator; u = floor(state / 2^33) * 2^-31.
struct ClusterLcg {
    uint64_t state;
    explicit ClusterLcg(uint64_t seed) noexcept : state(seed) {}
    double next() noexcept {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 33) * (1.0 / 2147483648.0);
    }
};

// Column-wise population z-scores over the finite values; non-finite cells become NaN and a column
// without finite values is all NaN. The divisor is floored at 1e-15.
inline Mat standardize_columns(const Mat& x) {
    Mat z(x.rows, x.cols, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t j = 0; j < x.cols; ++j) {
        double sum = 0.0;
        std::size_t c = 0;
        for (std::size_t i = 0; i < x.rows; ++i) {
            double a = x(i, j);
            if (std::isfinite(a)) { sum += a; ++c; }
        }
        if (c == 0) continue;
        double mean = sum / static_cast<double>(c);
        double ss = 0.0;
        for (std::size_t i = 0; i < x.rows; ++i) {
            double a = x(i, j);
            if (std::isfinite(a)) ss += (a - mean) * (a - mean);
        }
        double sd = std::sqrt(ss / static_cast<double>(c));
        double div = sd > 1e-15 ? sd : 1e-15;
        for (std::size_t i = 0; i < x.rows; ++i) {
            double a = x(i, j);
            if (std::isfinite(a)) z(i, j) = (a - mean) / div;
        }
    }
    return z;
}

inline double sq_dist(const double* a, const double* b, std::size_t d) noexcept {
    double s = 0.0;
    for (std::size_t j = 0; j < d; ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return s;
}

// k-means++ seeding of K centres from the rows of z (at least one row).
inline Mat kmeans_pp_init(const Mat& z, std::size_t K, uint64_t seed) {
    const std::size_t m = z.rows, d = z.cols;
    ClusterLcg g(seed);
    Mat c(K, d);
    std::vector<std::size_t> chosen(K, 0);
    if (m == 0 || K == 0) return c;
    double u = g.next();
    double prod = static_cast<double>(m) * u;
    uint64_t idx = prod >= 18446744073709551615.0 ? UINT64_MAX : (prod > 0.0 ? static_cast<uint64_t>(prod) : 0);
    chosen[0] = static_cast<std::size_t>(idx % m);
    std::vector<double> w(m, kMaxF64);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t k = 1; k < K; ++k) {
        if (stop.stop_requested()) break;  // one pass over the rows a centre; a stopped call drops the day
        const double* last = z.row(chosen[k - 1]);
        for (std::size_t p = 0; p < m; ++p) {
            double e = sq_dist(z.row(p), last, d);
            if (e < w[p] || std::isnan(w[p])) w[p] = e;
        }
        double total = 0.0;
        for (std::size_t p = 0; p < m; ++p) total += w[p];
        std::size_t pick = 0;
        if (!(total < 1e-15)) {
            double t = g.next() * total;
            double run = 0.0;
            for (std::size_t p = 0; p < m; ++p) {
                run += w[p];
                if (run >= t) { pick = p; break; }
            }
        }
        chosen[k] = pick;
    }
    for (std::size_t k = 0; k < K; ++k)
        for (std::size_t j = 0; j < d; ++j) c(k, j) = z(chosen[k], j);
    return c;
}

// Lloyd iterations from `centres` (updated in place); labels start at 0. Returns the inertia.
// The assignment pass looks at the call's stop token every ~2^16 distance terms: one day of
// millions of rows is one restart of minutes. A stopped call returns 0 (the caller drops the day).
inline double lloyd_iterations(const Mat& z, Mat& centres, std::vector<int64_t>& labels) {
    const std::size_t m = z.rows, d = z.cols, K = centres.rows;
    labels.assign(m, 0);
    std::vector<std::size_t> count(K);
    const common::StopToken stop = common::current_stop_token();
    const std::size_t per_row = K * d + 1;
    std::size_t work = 0;
    for (int it = 0; it < 300; ++it) {
        bool changed = false;
        for (std::size_t p = 0; p < m; ++p) {
            work += per_row;
            if (work >= (std::size_t{1} << 16)) {
                if (stop.stop_requested()) return 0.0;
                work = 0;
            }
            double best = kMaxF64;
            int64_t lab = 0;
            for (std::size_t c = 0; c < K; ++c) {
                double e = sq_dist(z.row(p), centres.row(c), d);
                if (e < best) { best = e; lab = static_cast<int64_t>(c); }
            }
            if (lab != labels[p]) { labels[p] = lab; changed = true; }
        }
        std::fill(centres.v.begin(), centres.v.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t p = 0; p < m; ++p) {
            auto c = static_cast<std::size_t>(labels[p]);
            double* cr = centres.row(c);
            const double* zr = z.row(p);
            for (std::size_t j = 0; j < d; ++j) cr[j] += zr[j];
            ++count[c];
        }
        for (std::size_t c = 0; c < K; ++c)
            if (count[c] > 0)
                for (std::size_t j = 0; j < d; ++j) centres(c, j) /= static_cast<double>(count[c]);
        if (!changed) break;
    }
    double inertia = 0.0;
    for (std::size_t p = 0; p < m; ++p)
        inertia += sq_dist(z.row(p), centres.row(static_cast<std::size_t>(labels[p])), d);
    return inertia;
}

// Six per-cluster statistics over raw rows (columns 0..3 read); larger labels are skipped.
struct ClusterStats6 {
    std::vector<double> size, return_mean, return_std, amount_sum, act_buy_ratio_mean, intraday_vol_mean;
};

inline ClusterStats6 cluster_stats(const Mat& x, const std::vector<int64_t>& labels, std::size_t K) {
    ClusterStats6 s;
    s.size.assign(K, 0.0); s.return_mean.assign(K, 0.0); s.return_std.assign(K, 0.0);
    s.amount_sum.assign(K, 0.0); s.act_buy_ratio_mean.assign(K, 0.0); s.intraday_vol_mean.assign(K, 0.0);
    if (x.cols < 4) return s;
    std::vector<std::vector<double>> rets(K);
    for (std::size_t i = 0; i < x.rows && i < labels.size(); ++i) {
        auto c = static_cast<uint64_t>(labels[i]);
        if (c >= K) continue;
        s.size[c] += 1.0;
        double r = x(i, 0), a = x(i, 2), b = x(i, 3), v = x(i, 1);
        if (std::isfinite(r)) { rets[c].push_back(r); s.return_mean[c] += r; }
        if (std::isfinite(a)) s.amount_sum[c] += a;
        if (std::isfinite(b)) s.act_buy_ratio_mean[c] += b;
        if (std::isfinite(v)) s.intraday_vol_mean[c] += v;
    }
    for (std::size_t c = 0; c < K; ++c) {
        if (s.size[c] > 0) {
            s.return_mean[c] /= s.size[c];
            s.act_buy_ratio_mean[c] /= s.size[c];
            s.intraday_vol_mean[c] /= s.size[c];
        }
        if (rets[c].size() >= 2) {
            double ss = 0.0;
            for (double r : rets[c]) ss += (r - s.return_mean[c]) * (r - s.return_mean[c]);
            s.return_std[c] = std::sqrt(ss / static_cast<double>(rets[c].size() - 1));
        }
    }
    return s;
}

// One day's clustering.
struct DayClustering {
    std::vector<int64_t> row_labels;   // per input row; -1 for a row with a non-finite feature
    Mat cluster_centres;               // K x d (1 x d zeros for a day without valid rows)
    std::size_t cluster_count = 0;     // K (0 for a day without valid rows)
    std::vector<std::size_t> valid_rows;
    Mat valid_features;                // raw valid rows
    ClusterStats6 stats;
};

// Clusters one day: ten restarts seeded 42 + 1000 r, preceded by a warm-started run when
// `initial` holds exactly K * d values. k = 0 is treated as 1.
inline DayClustering cluster_day(const Mat& x, uint64_t k, const std::vector<double>* initial = nullptr) {
    DayClustering out;
    const std::size_t n = x.rows, d = x.cols;
    out.row_labels.assign(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        bool ok = true;
        for (std::size_t j = 0; j < d && ok; ++j) ok = std::isfinite(x(i, j));
        if (ok) out.valid_rows.push_back(i);
    }
    const std::size_t v = out.valid_rows.size();
    out.valid_features = Mat(v, d);
    if (v == 0) {
        out.cluster_centres = Mat(1, d);
        out.cluster_count = 0;
        return out;
    }
    std::size_t K = k < v ? static_cast<std::size_t>(k) : v;
    if (K == 0) K = 1;
    for (std::size_t p = 0; p < v; ++p)
        for (std::size_t j = 0; j < d; ++j) out.valid_features(p, j) = x(out.valid_rows[p], j);
    Mat z = standardize_columns(out.valid_features);
    double best_inertia = kMaxF64;
    std::vector<int64_t> best_labels(v, 0), labels;
    Mat best_centres(K, d);
    const bool warm = initial != nullptr && initial->size() == K * d;
    const int runs = warm ? 11 : 10;
    const common::StopToken stop = common::current_stop_token();
    for (int r = 0; r < runs; ++r) {
        if (stop.stop_requested()) break;  // a stopped call drops the day
        Mat c;
        if (warm && r == 0) {
            c = Mat(K, d);
            c.v = *initial;
        } else {
            int seeded = warm ? r - 1 : r;
            c = kmeans_pp_init(z, K, 42ULL + 1000ULL * static_cast<uint64_t>(seeded));
        }
        double inertia = lloyd_iterations(z, c, labels);
        if (inertia < best_inertia) {
            best_inertia = inertia;
            best_labels = labels;
            best_centres = std::move(c);
        }
    }
    for (std::size_t p = 0; p < v; ++p) out.row_labels[out.valid_rows[p]] = best_labels[p];
    out.cluster_centres = std::move(best_centres);
    out.cluster_count = K;
    out.stats = cluster_stats(out.valid_features, best_labels, K);
    return out;
}

// Sum of products a[t]*b[t] (or squared differences when `diff`), sequentially or in 4-lane
// blocks added as ((s0 + s1) + s2) + s3 to the running total, then the tail one by one.
// 4-lane blocks on AVX2: the same lane products and the same additions as the scalar loop below.
__attribute__((target("avx2"))) inline double lane_blocks_avx2(const double* a, const double* b, std::size_t d,
                                                               bool diff, std::size_t& t) noexcept {
    double total = 0.0;
    for (; t + 4 <= d; t += 4) {
        const zb::common::F64x4 x = diff ? zb::common::simd_sub_f64x4(zb::common::f64x4_load(a + t), zb::common::f64x4_load(b + t))
                                       : zb::common::f64x4_load(a + t);
        const zb::common::F64x4 y = diff ? x : zb::common::f64x4_load(b + t);
        alignas(32) double s[4];
        zb::common::simd_store_f64x4(s, zb::common::f64x4_mul(x, y));
        total += ((s[0] + s[1]) + s[2]) + s[3];
    }
    return total;
}

inline double lane_sum(const double* a, const double* b, std::size_t d, bool diff, bool lane4) noexcept {
    double total = 0.0;
    std::size_t t = 0;
    if (lane4 && d >= 4 && zb::common::cpu_has_avx2()) {
        total = lane_blocks_avx2(a, b, d, diff, t);
    } else if (lane4 && d >= 4) {
        for (; t + 4 <= d; t += 4) {
            double s[4];
            for (int l = 0; l < 4; ++l) {
                double x = diff ? a[t + l] - b[t + l] : a[t + l];
                double y = diff ? x : b[t + l];
                s[l] = x * y;
            }
            total += ((s[0] + s[1]) + s[2]) + s[3];
        }
    }
    for (; t < d; ++t) {
        double x = diff ? a[t] - b[t] : a[t];
        double y = diff ? x : b[t];
        total += x * y;
    }
    return total;
}

// The distance matrices count their terms on `stop`, per run of columns of about kStopEveryWork
// terms (`columns_per_look` of them); once it is set the matrix is left unfinished (the caller stops).
inline std::size_t columns_per_look(std::size_t terms_per_entry) {
    return std::max<std::size_t>(1, common::kStopEveryWork / (terms_per_entry + 1));
}

inline Mat euclidean_distance_matrix(const Mat& a, const Mat& b, const ClusterOptions& o, common::StopEvery& stop) {
    Mat D(a.rows, b.rows);
    const std::size_t d = std::min(a.cols, b.cols), q = b.rows, run = columns_per_look(d);
    for (std::size_t i = 0; i < a.rows; ++i)
        for (std::size_t j0 = 0; j0 < q; j0 += run) {
            const std::size_t j1 = std::min(q, j0 + run);
            for (std::size_t j = j0; j < j1; ++j) D(i, j) = std::sqrt(lane_sum(a.row(i), b.row(j), d, true, o.lane4_sums));
            if (stop.after((j1 - j0) * (d + 1))) return D;
        }
    return D;
}

// Inverse by Gauss-Jordan elimination with partial pivoting; false when a pivot is below 1e-12.
inline bool gauss_jordan_inverse(const Mat& s, Mat& inv) {
    const std::size_t d = s.rows, w = 2 * d;
    Mat a(d, w);
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) a(i, j) = s(i, j);
        a(i, d + i) = 1.0;
    }
    for (std::size_t k = 0; k < d; ++k) {
        std::size_t piv = k;
        double best = std::fabs(a(k, k));
        for (std::size_t r = k + 1; r < d; ++r)
            if (std::fabs(a(r, k)) > best) { best = std::fabs(a(r, k)); piv = r; }
        if (best < 1e-12) return false;
        if (piv != k)
            for (std::size_t j = 0; j < w; ++j) std::swap(a(k, j), a(piv, j));
        double p = a(k, k);
        for (std::size_t j = 0; j < w; ++j) a(k, j) /= p;
        for (std::size_t r = 0; r < d; ++r) {
            if (r == k) continue;
            double f = a(r, k);
            for (std::size_t j = 0; j < w; ++j) a(r, j) -= f * a(k, j);
        }
    }
    inv = Mat(d, d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) inv(i, j) = a(i, d + j);
    return true;
}

// Distances between the rows of a and of b: "cosine", "mahalanobis" (pooled covariance), or
// Euclidean for any other name.
inline Mat centre_distance_matrix(const Mat& a, const Mat& b, const std::string& metric, const ClusterOptions& o,
                                  common::StopEvery& stop) {
    const std::size_t p = a.rows, q = b.rows, d = std::min(a.cols, b.cols);
    if (metric == "cosine") {
        Mat D(p, q, 1.0);
        std::vector<double> na(p), nb(q);
        for (std::size_t i = 0; i < p; ++i) na[i] = lane_sum(a.row(i), a.row(i), d, false, o.lane4_sums);
        for (std::size_t j = 0; j < q; ++j) nb[j] = lane_sum(b.row(j), b.row(j), d, false, o.lane4_sums);
        const std::size_t run = columns_per_look(d);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j0 = 0; j0 < q; j0 += run) {
                const std::size_t j1 = std::min(q, j0 + run);
                for (std::size_t j = j0; j < j1; ++j) {
                    double dot = lane_sum(a.row(i), b.row(j), d, false, o.lane4_sums);
                    double s = std::sqrt(na[i] * nb[j]);
                    bool divide = o.cosine_strict_above ? (s > 1e-15) : !(s < 1e-15);
                    if (d > 0 && divide) D(i, j) = 1.0 - dot / s;
                }
                if (stop.after((j1 - j0) * (d + 1))) return D;
            }
        return D;
    }
    if (metric == "mahalanobis") {
        const std::size_t N = p + q;
        std::vector<double> mu(d, 0.0);
        auto rowp = [&](std::size_t r) { return r < p ? a.row(r) : b.row(r - p); };
        for (std::size_t r = 0; r < N; ++r)
            for (std::size_t j = 0; j < d; ++j) mu[j] += rowp(r)[j];
        for (std::size_t j = 0; j < d; ++j) mu[j] /= static_cast<double>(N == 0 ? 1 : N);
        Mat C(d, d);
        for (std::size_t r = 0; r < N; ++r) {
            const double* x = rowp(r);
            for (std::size_t i = 0; i < d; ++i)
                for (std::size_t j = 0; j < d; ++j) C(i, j) += (x[i] - mu[i]) * (x[j] - mu[j]);
            if (stop.after(d * d + 1)) return C;
        }
        double div = N > 1 ? static_cast<double>(N - 1) : 1.0;
        for (auto& c : C.v) c /= div;
        for (std::size_t i = 0; i < d; ++i) C(i, i) += 1e-6;
        Mat inv;
        if (!gauss_jordan_inverse(C, inv)) return euclidean_distance_matrix(a, b, o, stop);
        Mat D(p, q);
        std::vector<double> delta(d);
        for (std::size_t i = 0; i < p; ++i)
            for (std::size_t j = 0; j < q; ++j) {
                for (std::size_t t = 0; t < d; ++t) delta[t] = a(i, t) - b(j, t);
                double qf = 0.0;
                for (std::size_t g = 0; g < d; ++g) {
                    double inner = 0.0;
                    for (std::size_t h = 0; h < d; ++h) inner += inv(g, h) * delta[h];
                    qf += inner * delta[g];
                }
                D(i, j) = std::sqrt(qf > 0.0 ? qf : (std::isnan(qf) ? qf : 0.0));
                if (stop.after(d * (d + 1) + 1)) return D;
            }
        return D;
    }
    return euclidean_distance_matrix(a, b, o, stop);
}

// Minimum-cost assignment (potentials form of the Hungarian method, rows added one at a time) on
// D padded with zeros to n x n. Returns the pairs (row, column) inside D, by column order. Each
// scan of the columns counts on `stop`; once it is set no pairs are returned (the caller stops).
inline std::vector<std::pair<std::size_t, std::size_t>> hungarian_assignment(const Mat& D, common::StopEvery& stop) {
    const std::size_t p = D.rows, q = D.cols, n = std::max(p, q);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    if (n == 0) return pairs;
    auto cost = [&](std::size_t i, std::size_t j) { return (i < p && j < q) ? D(i, j) : 0.0; };
    std::vector<double> u(n + 1, 0.0), v(n + 1, 0.0), minv(n + 1);
    std::vector<std::size_t> match(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        match[0] = i;
        std::size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), kMaxF64);
        std::fill(used.begin(), used.end(), 0);
        int stalls = 0;
        do {
            if (stop.after(2 * n + 2)) return {};
            used[j0] = 1;
            std::size_t i0 = match[j0], j1 = 0;
            double delta = kMaxF64;
            for (std::size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                double cur = cost(i0 - 1, j - 1) - u[i0] - v[j];
                if (cur < minv[j]) { minv[j] = cur; way[j] = j0; }
                if (minv[j] < delta) { delta = minv[j]; j1 = j; }
            }
            if (j1 == 0) {
                // No column below the running minimum (NaN or infinite costs). The update below
                // with delta at the largest float normally makes the next scan succeed; should
                // that scan fail too, take the first free column so the search always ends.
                if (++stalls >= 2) {
                    for (std::size_t j = 1; j <= n; ++j)
                        if (!used[j]) { j1 = j; way[j] = j0; break; }
                    if (j1 == 0) break;
                    delta = 0.0;
                }
            } else {
                stalls = 0;
            }
            for (std::size_t j = 0; j <= n; ++j) {
                if (used[j]) { u[match[j]] += delta; v[j] -= delta; }
                else minv[j] -= delta;
            }
            j0 = j1;
        } while (match[j0] != 0);
        do {
            std::size_t j1 = way[j0];
            match[j0] = match[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    for (std::size_t j = 1; j <= n; ++j)
        if (match[j] != 0 && j <= q && match[j] <= p) pairs.emplace_back(match[j] - 1, j - 1);
    return pairs;
}

// Greedy membership-overlap matching of today's K clusters to yesterday's clusters 0..K-1.
inline std::vector<int64_t> overlap_assignment(const std::vector<int64_t>& today, const std::vector<int64_t>& yday,
                                               std::size_t K, std::size_t n_stocks, common::StopEvery& stop) {
    std::vector<int64_t> map(K, 0);
    if (K == 0) return map;
    std::vector<double> inter(K * K, 0.0), na(K, 0.0), nb(K, 0.0);
    for (std::size_t s = 0; s < n_stocks; ++s) {
        if (stop.after(1)) return map;
        int64_t c = s < today.size() ? today[s] : -1;
        int64_t p = s < yday.size() ? yday[s] : -1;
        bool cin = c >= 0 && static_cast<std::size_t>(c) < K, pin = p >= 0 && static_cast<std::size_t>(p) < K;
        if (cin) na[static_cast<std::size_t>(c)] += 1.0;
        if (pin) nb[static_cast<std::size_t>(p)] += 1.0;
        if (cin && pin) inter[static_cast<std::size_t>(c) * K + static_cast<std::size_t>(p)] += 1.0;
    }
    std::vector<char> taken(K, 0);
    for (std::size_t c = 0; c < K; ++c) {
        if (stop.after(K)) return map;
        double best = -1.0;
        std::size_t bp = 0;
        bool found = false;
        for (std::size_t p = 0; p < K; ++p) {
            if (taken[p]) continue;
            double in = inter[c * K + p];
            double J = in / ((na[c] + nb[p] - in) + 1e-10);
            if (J > best) { best = J; bp = p; found = true; }
        }
        if (found) { map[c] = static_cast<int64_t>(bp); taken[bp] = 1; }
    }
    return map;
}

// Label map of day t onto the own numbering of day t-1, with fresh labels for far clusters.
// The work counts on `stop`; once it is set the map is left unfinished (the caller stops).
inline std::vector<int64_t> align_clusters(const DayClustering& today, const DayClustering& yday,
                                           const std::string& method, const std::string& metric, double threshold,
                                           std::size_t n_stocks, const ClusterOptions& o, common::StopEvery& stop) {
    const std::size_t K = today.cluster_count;
    if (method == "overlap") return overlap_assignment(today.row_labels, yday.row_labels, K, n_stocks, stop);
    std::vector<int64_t> map(K, 0);
    Mat D = centre_distance_matrix(today.cluster_centres, yday.cluster_centres, metric, o, stop);
    if (stop.now()) return map;
    for (auto [r, c] : hungarian_assignment(D, stop))
        if (r < K) map[r] = static_cast<int64_t>(c);
    if (stop.now()) return map;
    if (threshold > 0.0 && K >= 1) {
        const Mat& C = today.cluster_centres;
        const std::size_t p = C.rows, d = C.cols;
        double spread = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            double mean = 0.0;
            for (std::size_t i = 0; i < p; ++i) mean += C(i, j);
            mean /= static_cast<double>(p);
            double ss = 0.0;
            for (std::size_t i = 0; i < p; ++i) ss += (C(i, j) - mean) * (C(i, j) - mean);
            spread += std::sqrt(ss / static_cast<double>(p));
        }
        const double dd = static_cast<double>(d);
        double scale = o.threshold_spread_first ? (spread / dd) * threshold : threshold * ((1.0 / dd) * spread);
        int64_t next = 1;
        if (!map.empty()) {
            int64_t mx = map[0];
            for (auto m : map) mx = std::max(mx, m);
            next = mx + 1;
        }
        for (std::size_t r = 0; r < K; ++r) {
            if (stop.after(D.cols + 1)) return map;
            double dmin = kMaxF64;
            for (std::size_t j = 0; j < D.cols; ++j) {
                double e = D(r, j);
                if (!std::isnan(e) && e < dmin) dmin = e;
            }
            if (dmin > scale) map[r] = next++;
        }
    }
    return map;
}

// Aligned labels, n_stocks x n_days row-major (stock-major), -1 where a stock was not clustered.
// Looks at the call's stop token every ~kStopEveryWork units of the alignment (distance terms,
// column scans of the assignment); a stopped call gets the matrix unfinished (the caller stops).
inline std::vector<int64_t> aligned_label_matrix(const std::vector<DayClustering>& days, const std::string& method,
                                                 const std::string& metric, double threshold, std::size_t n_stocks,
                                                 const ClusterOptions& o) {
    const std::size_t T = days.size();
    std::vector<int64_t> A(n_stocks * T, -1);
    if (T == 0) return A;
    for (std::size_t i = 0; i < n_stocks && i < days[0].row_labels.size(); ++i) A[i * T] = days[0].row_labels[i];
    common::StopEvery stop(common::current_stop_token());
    for (std::size_t t = 1; t < T; ++t) {
        auto map = align_clusters(days[t], days[t - 1], method, metric, threshold, n_stocks, o, stop);
        if (stop.now()) return A;
        const auto& lab = days[t].row_labels;
        for (std::size_t i = 0; i < n_stocks && i < lab.size(); ++i) {
            int64_t r = lab[i];
            if (r >= 0 && static_cast<std::size_t>(r) < days[t].cluster_count) A[i * T + t] = map[static_cast<std::size_t>(r)];
        }
    }
    return A;
}

}  // namespace zb::theme
