// Sequence permutation analysis: every reordering of a window (swap order), the correlation
// structure of the reorderings, a seeded k-means over them and nine indicators. Python-free.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/sorting.hpp"
#include "permutation_analysis_v0816_fixed/chacha.hpp"

namespace zb::perm {

// Reorders one window of values in every possible way and condenses the reorderings, taken as rows
// of a matrix, into nine indicators. The caller builds the index table once with
// swap_order_permutations and passes it to window_row, which fills the matrix, takes two moments
// of the row correlations, then runs k-means and summarises the clusters. Matrices are flat
// row-major vectors, with row r, column j at r * w + j. Work grows steeply with the window: w = 5
// gives 120 rows and 14280 ordered row pairs.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The generator's fixed key: chosen once, never to change (columns 2 to 8 depend on it).
inline constexpr uint8_t kKey[32] = {'z', 'e', 'm', 'b', 'r', 'a', ' ', 'p', 'e', 'r', 'm', 'u', 't', 'a', 't', 'i',
                                     'o', 'n', ' ', 'k', '-', 'm', 'e', 'a', 'n', 's', ' ', 'k', 'e', 'y', '!', '!'};

// Permutations of 0 .. w-1 in swap order, row-major (w! rows of w).
inline void swap_order(std::vector<std::size_t>& a, std::size_t d, std::vector<std::size_t>& out) {
    const std::size_t w = a.size();
    // Positions before d are already fixed, so at d == w the whole of a is one finished
    // permutation.
    if (d == w) {
        out.insert(out.end(), a.begin(), a.end());
        return;
    }
    // Starting at i = d keeps the current element in place first. For w = 3 the rows come out as
    // 012, 021, 102, 120, 210, 201; k-means picks its starting rows by position, so changing this
    // order changes the clustering.
    for (std::size_t i = d; i < w; ++i) {
        std::swap(a[d], a[i]);
        swap_order(a, d + 1, out);
        // Undoing the swap gives the next i the same arrangement to start from; without it
        // permutations could repeat or go missing.
        std::swap(a[d], a[i]);
    }
}
inline std::vector<std::size_t> swap_order_permutations(std::size_t w) {
    std::vector<std::size_t> a(w), out;
    for (std::size_t i = 0; i < w; ++i) a[i] = i;
    swap_order(a, 0, out);
    return out;
}

// A NaN in either row makes the distance NaN, which the comparisons in the callers have to cope
// with.
inline double euclid(const double* a, const double* b, std::size_t w) {
    double s = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
        const double d = a[j] - b[j];
        s += d * d;
    }
    return std::sqrt(s);
}

// Holds one label per row of X and the centres those labels index.
struct KMeansOut {
    std::vector<std::size_t> labels;
    std::vector<double> centroids;  // k x w
};

// k-means of the N rows of X (N x w) from the given initial rows.
inline KMeansOut kmeans(const std::vector<double>& X, std::size_t N, std::size_t w, const std::vector<std::size_t>& init) {
    const std::size_t k = init.size();
    KMeansOut o;
    o.centroids.resize(k * w);
    for (std::size_t c = 0; c < k; ++c)
        std::copy(X.begin() + init[c] * w, X.begin() + (init[c] + 1) * w, o.centroids.begin() + c * w);
    std::vector<std::size_t> prev(N, 0), cur(N, 0);
    std::vector<double> sums(k * w);
    std::vector<std::size_t> counts(k);
    for (int iter = 1; iter <= 300; ++iter) {
        for (std::size_t r = 0; r < N; ++r) {
            // A row whose distances are all NaN or infinite never passes the test below and keeps
            // label 0.
            std::size_t best = 0;
            double bd = kInf;
            for (std::size_t c = 0; c < k; ++c) {
                const double d = euclid(&X[r * w], &o.centroids[c * w], w);
                if (d < bd) {  // strict: ties to the lower centre, NaN never wins
                    bd = d;
                    best = c;
                }
            }
            cur[r] = best;
        }
        // Testing before the update leaves the centroids as they were when these labels were
        // assigned. If all 300 passes run, the centroids are one update newer than the labels.
        if (cur == prev) break;
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t r = 0; r < N; ++r) {
            ++counts[cur[r]];
            for (std::size_t j = 0; j < w; ++j) sums[cur[r] * w + j] += X[r * w + j];
        }
        // A centre without rows keeps its old position, which also avoids dividing by zero.
        for (std::size_t c = 0; c < k; ++c)
            if (counts[c] > 0)
                for (std::size_t j = 0; j < w; ++j) o.centroids[c * w + j] = sums[c * w + j] / static_cast<double>(counts[c]);
        prev = cur;
    }
    o.labels = cur;
    return o;
}

// Columns 2 to 8 from a clustering of the rows of X.
inline std::array<double, 7> cluster_columns(const std::vector<double>& X, std::size_t N, std::size_t w, std::size_t k,
                                             const KMeansOut& km) {
    std::array<double, 7> out{};
    const auto& lab = km.labels;
    std::size_t L = 0;
    // L is the highest label in use plus one, so it can be below k. Labels 0, 2, 2 give L = 3 and
    // cnt = 1, 0, 2: gaps stay in the arrays with count 0.
    for (std::size_t l : lab) L = std::max(L, l + 1);
    std::vector<std::size_t> cnt(L, 0);
    for (std::size_t l : lab) ++cnt[l];

    // Silhouette.
    std::vector<double> dsum(L);
    double ssum = 0.0;
    for (std::size_t r = 0; r < N; ++r) {
        std::fill(dsum.begin(), dsum.end(), 0.0);
        for (std::size_t s = 0; s < N; ++s)
            if (s != r) dsum[lab[s]] += euclid(&X[r * w], &X[s * w], w);
        const std::size_t g = lab[r];
        // The row itself adds no distance, hence the division by cnt - 1. A row alone in its
        // cluster gets a = 0.
        const double a = cnt[g] > 1 ? dsum[g] / static_cast<double>(cnt[g] - 1) : 0.0;
        // b becomes the smallest mean distance to another cluster. With only one cluster in use it
        // stays infinite, and the score below turns into inf / inf, which is NaN.
        double b = kInf;
        for (std::size_t h = 0; h < L; ++h) {
            if (h == g || cnt[h] == 0) continue;
            const double m = dsum[h] / static_cast<double>(cnt[h]);
            if (m < b) b = m;
        }
        const double top = std::isnan(a) ? b : (b > a ? b : a);
        // With a = 1 and b = 4 the row scores 3 / 4 = 0.75. The zero test covers identical rows,
        // where a and b are both 0.
        ssum += top != 0.0 ? (b - a) / top : 0.0;
    }
    out[0] = ssum / static_cast<double>(N);

    // Cluster sizes.
    std::vector<double> size(k, 0.0);
    for (std::size_t l : lab)
        if (l < k) size[l] += 1.0;
    double total = 0.0, largest = 0.0;
    for (double s : size) {
        total += s;
        if (s > largest) largest = s;
    }
    // Entropy in natural logs: sizes 3 and 3 give ln 2, about 0.693. Empty clusters are skipped
    // because 0 * log(0) would be NaN.
    double ent = 0.0;
    if (!(total <= 0.0))
        for (double s : size)
            if (s != 0.0) ent -= (s / total) * std::log(s / total);
    out[1] = ent;
    out[2] = largest;

    // Within-cluster mean distances.
    std::vector<double> d(L, 0.0), pairs(L, 0.0);
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t s = r + 1; s < N; ++s)
            if (lab[r] == lab[s]) {
                d[lab[r]] += euclid(&X[r * w], &X[s * w], w);
                pairs[lab[r]] += 1.0;
            }
    // Clusters with fewer than two rows have no pairs and get 0, so a single such label below L
    // brings the minimum in out[5] down to 0.
    for (std::size_t h = 0; h < L; ++h) d[h] = cnt[h] >= 2 ? d[h] / pairs[h] : 0.0;
    double dt = 0.0;
    for (double v : d) dt += v;
    double de = 0.0;  // a NaN total is not <= 0: the entropy is then NaN if any d > 0
    if (!(dt <= 0.0))
        for (double v : d)
            if (v > 0.0) de -= (v / dt) * std::log(v / dt);
    out[3] = de;
    // NaN means are passed over; if no other value exists, the infinities remain as the results.
    double dmax = -kInf, dmin = kInf;
    for (double v : d) {
        if (std::isnan(v)) continue;
        if (v > dmax) dmax = v;
        if (v < dmin) dmin = v;
    }
    out[4] = dmax;
    out[5] = dmin;

    // Centroid correlation.
    if (k < 2) {
        out[6] = kNaN;
    } else {
        const double wd = static_cast<double>(w);
        double acc = 0.0;
        std::size_t used = 0;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = i + 1; j < k; ++j) {
                const double* x = &km.centroids[i * w];
                const double* y = &km.centroids[j * w];
                double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
                for (std::size_t t = 0; t < w; ++t) {
                    sx += x[t]; sy += y[t]; sxx += x[t] * x[t]; syy += y[t] * y[t]; sxy += x[t] * y[t];
                }
                // Pearson correlation from raw sums, with the factor w cancelling out. For 1, 2, 3
                // against 3, 2, 1: num = 3 * 10 - 36 = -6, den = 6, result -1.
                const double num = wd * sxy - sx * sy;
                const double den = std::sqrt((wd * sxx - sx * sx) * (wd * syy - sy * sy));
                // Pairs with an almost flat centroid, or a NaN den, are left out of both the sum
                // and the count.
                if (den > 1e-12) {
                    acc += num / den;
                    ++used;
                }
            }
        out[6] = used ? acc / static_cast<double>(used) : kNaN;
    }
    return out;
}

// The permuted-window matrix of a window.
inline std::vector<double> permuted_rows(const double* win, std::size_t w, const std::vector<std::size_t>& perms) {
    // Each entry of perms is an index into win and must be below w: window 5, 7, 9 with indices 2,
    // 0, 1 gives the row 9, 5, 7.
    std::vector<double> X(perms.size());
    for (std::size_t i = 0; i < perms.size(); ++i) X[i] = win[perms[i]];
    return X;
}

// Columns 0 and 1: population skewness and excess kurtosis of the off-diagonal correlations.
inline std::array<double, 2> correlation_moments(const std::vector<double>& X, std::size_t N, std::size_t w) {
    std::vector<double> mean(N);
    for (std::size_t r = 0; r < N; ++r) {
        double s = 0.0;
        for (std::size_t j = 0; j < w; ++j) s += X[r * w + j];
        mean[r] = s / static_cast<double>(w);
    }
    std::vector<double> R(N * N);
    for (std::size_t r = 0; r < N; ++r) {
        R[r * N + r] = 1.0;
        for (std::size_t s = r + 1; s < N; ++s) {
            double sxy = 0, sxx = 0, syy = 0;
            for (std::size_t j = 0; j < w; ++j) {
                const double dx = X[r * w + j] - mean[r], dy = X[s * w + j] - mean[s];
                sxy += dx * dy;
                sxx += dx * dx;
                syy += dy * dy;
            }
            // A constant row has no defined correlation; 0 stands in for 0 / 0.
            const double v = (sxx == 0.0 || syy == 0.0) ? 0.0 : sxy / std::sqrt(sxx * syy);
            R[r * N + s] = R[s * N + r] = v;
        }
    }
    // Counts ordered pairs, so each correlation enters twice (N = 6 gives 30), which leaves
    // population moments unchanged.
    const std::size_t c = N * (N - 1);
    if (c < 3) return {kNaN, kNaN};
    const double cd = static_cast<double>(c);
    double sum = 0.0;
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t s = 0; s < N; ++s)
            if (s != r) sum += R[r * N + s];
    const double mu = sum / cd;
    double ss = 0.0;
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t s = 0; s < N; ++s)
            if (s != r) ss += (R[r * N + s] - mu) * (R[r * N + s] - mu);
    const double v = ss / cd;
    // Equal correlations have no spread, and the standardising division below would be by zero.
    if (v == 0.0) return {kNaN, kNaN};
    const double sd = std::sqrt(v);
    double s3 = 0.0, s4 = 0.0;
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t s = 0; s < N; ++s)
            if (s != r) {
                const double t = (R[r * N + s] - mu) / sd;
                s3 += t * t * t;
                s4 += (t * t) * (t * t);
            }
    return {s3 / cd, c == 3 ? kNaN : s4 / cd - 3.0};
}

// Number of distinct values: every NaN is one value, -0.0 equals +0.0.
inline std::size_t distinct_count(const double* v, std::size_t w) {
    // Sorting a copy leaves the caller's window in order. Equal values become neighbours, so each
    // strict increase starts a new value: 2, NaN, 2, NaN, 1 counts as 3.
    std::vector<double> s(v, v + w);
    sort_nan_last(s.begin(), s.end());
    std::size_t n = w ? 1 : 0;
    for (std::size_t i = 1; i < w; ++i)
        if (nan_last_less(s[i - 1], s[i])) ++n;
    return n;
}

// The nine indicators of one window (w >= 3 and at least 3 distinct values), k-means seeded afresh.
inline std::array<double, 9> window_row(const double* win, std::size_t w, std::size_t k,
                                        const std::vector<std::size_t>& perms) {
    const std::size_t N = perms.size() / w;
    const std::vector<double> X = permuted_rows(win, w, perms);
    const auto mom = correlation_moments(X, N, w);
    // A new stream per call makes the starting rows depend only on N and k, not on windows handled
    // earlier, so windows can be computed in any order.
    ChaChaStream g(kKey, 12);
    std::vector<std::size_t> init(k);
    // Draws are independent, so two centres may start on the same row; ties then go to the lower
    // one.
    for (std::size_t c = 0; c < k; ++c) init[c] = static_cast<std::size_t>(g.index(N));
    const KMeansOut km = kmeans(X, N, w, init);
    const auto cc = cluster_columns(X, N, w, k, km);
    std::array<double, 9> row{};
    row[0] = mom[0];
    row[1] = mom[1];
    for (int i = 0; i < 7; ++i) row[2 + i] = cc[i];
    return row;
}

}  // namespace zb::perm
