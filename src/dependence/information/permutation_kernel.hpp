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

#include "core/sorting.hpp"
#include "core/thread_pool.hpp"
#include "dependence/information/permutation_chacha.hpp"
#include "dependence/information/permutation_lanes.hpp"

namespace zb::perm {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The generator's fixed key: chosen once, never to change (columns 2 to 8 depend on it).
inline constexpr uint8_t kKey[32] = {'z', 'e', 'm', 'b', 'r', 'a', ' ', 'p', 'e', 'r', 'm', 'u', 't', 'a', 't', 'i',
                                     'o', 'n', ' ', 'k', '-', 'm', 'e', 'a', 'n', 's', ' ', 'k', 'e', 'y', '!', '!'};

// Permutations of 0 .. w-1 in swap order, row-major (w! rows of w).
inline void swap_order(std::vector<std::size_t>& a, std::size_t d, std::vector<std::size_t>& out) {
    const std::size_t w = a.size();
    if (d == w) {
        out.insert(out.end(), a.begin(), a.end());
        return;
    }
    for (std::size_t i = d; i < w; ++i) {
        std::swap(a[d], a[i]);
        swap_order(a, d + 1, out);
        std::swap(a[d], a[i]);
    }
}
inline std::vector<std::size_t> swap_order_permutations(std::size_t w) {
    std::vector<std::size_t> a(w), out;
    for (std::size_t i = 0; i < w; ++i) a[i] = i;
    swap_order(a, 0, out);
    return out;
}

// Rows padded to a multiple of four lanes.
inline std::size_t padded_rows(std::size_t N) { return (N + 3) / 4 * 4; }

// The N x w rows column-major with leading dimension Np, the padding zero.
inline std::vector<double> transposed_rows(const double* X, std::size_t N, std::size_t Np, std::size_t w) {
    std::vector<double> T(w * Np, 0.0);
    for (std::size_t r = 0; r < N; ++r)
        for (std::size_t j = 0; j < w; ++j) T[j * Np + r] = X[r * w + j];
    return T;
}

struct KMeansOut {
    std::vector<std::size_t> labels;
    std::vector<double> centroids;  // k x w
};

// k-means of the N rows of X (N x w) from the given initial rows: assignment to the nearest centre
// (ties to the lower one), stop when no label changes, centres moved to the mean of their members
// (summed in row order; a centre without members stays), at most 300 centre updates.
inline KMeansOut kmeans(const std::vector<double>& X, std::size_t N, std::size_t w, const std::vector<std::size_t>& init) {
    const std::size_t k = init.size();
    KMeansOut o;
    o.centroids.resize(k * w);
    for (std::size_t c = 0; c < k; ++c)
        std::copy(X.begin() + init[c] * w, X.begin() + (init[c] + 1) * w, o.centroids.begin() + c * w);
    const std::size_t Np = padded_rows(N);
    const std::vector<double> XT = transposed_rows(X.data(), N, Np, w);
    std::vector<double> scratch(4 * w);
    std::vector<std::size_t> prev(N, 0), cur(N, 0);
    std::vector<double> sums(k * w);
    std::vector<std::size_t> counts(k);
    for (int iter = 1; iter <= 300; ++iter) {
        assign_rows(XT.data(), N, Np, w, o.centroids.data(), k, cur.data(), scratch.data());
        if (cur == prev) break;
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t r = 0; r < N; ++r) {
            ++counts[cur[r]];
            for (std::size_t j = 0; j < w; ++j) sums[cur[r] * w + j] += X[r * w + j];
        }
        for (std::size_t c = 0; c < k; ++c)
            if (counts[c] > 0)
                for (std::size_t j = 0; j < w; ++j) o.centroids[c * w + j] = sums[c * w + j] / static_cast<double>(counts[c]);
        prev.swap(cur);
    }
    o.labels = std::move(cur);
    return o;
}

// Columns 2 to 8 from a clustering of the rows of X.
inline std::array<double, 7> cluster_columns(const std::vector<double>& X, std::size_t N, std::size_t w, std::size_t k,
                                             const KMeansOut& km) {
    std::array<double, 7> out{};
    const auto& lab = km.labels;
    std::size_t L = 0;
    for (std::size_t l : lab) L = std::max(L, l + 1);
    // Rows by label, each label's rows ascending.
    std::vector<std::size_t> start(L + 1, 0), members(N);
    for (std::size_t l : lab) ++start[l + 1];
    for (std::size_t h = 0; h < L; ++h) start[h + 1] += start[h];
    {
        std::vector<std::size_t> pos(start.begin(), start.end() - 1);
        for (std::size_t r = 0; r < N; ++r) members[pos[lab[r]]++] = r;
    }
    auto cnt = [&](std::size_t h) { return start[h + 1] - start[h]; };

    // Silhouette (terms summed in row order) and the within-cluster distance sums.
    std::vector<double> sil(N, 0.0), within(L, 0.0), wb, scratch(4 * (w + L));
    for (std::size_t g = 0; g < L; ++g) {
        if (cnt(g) == 0) continue;
        wb.assign(4 * cnt(g), 0.0);
        silhouette_label(X.data(), w, members.data(), start.data(), L, g, sil.data(), within[g], wb.data(),
                         scratch.data());
    }
    double ssum = 0.0;
    for (std::size_t r = 0; r < N; ++r) ssum += sil[r];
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
    double ent = 0.0;
    if (!(total <= 0.0))
        for (double s : size)
            if (s != 0.0) ent -= (s / total) * std::log(s / total);
    out[1] = ent;
    out[2] = largest;

    // Within-cluster mean distances.
    std::vector<double> d(L, 0.0);
    for (std::size_t h = 0; h < L; ++h) {
        const std::size_t c = cnt(h);
        d[h] = c >= 2 ? within[h] / static_cast<double>(c * (c - 1) / 2) : 0.0;
    }
    double dt = 0.0;
    for (double v : d) dt += v;
    double de = 0.0;  // a NaN total is not <= 0: the entropy is then NaN if any d > 0
    if (!(dt <= 0.0))
        for (double v : d)
            if (v > 0.0) de -= (v / dt) * std::log(v / dt);
    out[3] = de;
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
        double accum = 0.0;
        std::size_t used = 0;
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = i + 1; j < k; ++j) {
                const double* x = &km.centroids[i * w];
                const double* y = &km.centroids[j * w];
                double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
                for (std::size_t t = 0; t < w; ++t) {
                    sx += x[t]; sy += y[t]; sxx += x[t] * x[t]; syy += y[t] * y[t]; sxy += x[t] * y[t];
                }
                const double num = wd * sxy - sx * sy;
                const double den = std::sqrt((wd * sxx - sx * sx) * (wd * syy - sy * sy));
                if (den > 1e-12) {
                    accum += num / den;
                    ++used;
                }
            }
        out[6] = used ? accum / static_cast<double>(used) : kNaN;
    }
    return out;
}

// The permuted-window matrix of a window.
inline std::vector<double> permuted_rows(const double* win, std::size_t w, const std::vector<std::size_t>& perms) {
    std::vector<double> X(perms.size());
    for (std::size_t i = 0; i < perms.size(); ++i) X[i] = win[perms[i]];
    return X;
}

// Columns 0 and 1: population skewness and excess kurtosis of the off-diagonal correlations
// R[r][s] (r != s, row by row), every sum in that list order.
inline std::array<double, 2> correlation_moments(const std::vector<double>& X, std::size_t N, std::size_t w) {
    const std::size_t c = N * (N - 1);
    if (N < 2 || c < 3) return {kNaN, kNaN};
    const std::size_t Np = padded_rows(N);
    std::vector<double> dx(N * w), sxx(Np, 0.0);
    for (std::size_t r = 0; r < N; ++r) {
        double s = 0.0;
        for (std::size_t j = 0; j < w; ++j) s += X[r * w + j];
        const double mean = s / static_cast<double>(w);
        double q = 0.0;
        for (std::size_t j = 0; j < w; ++j) {
            const double t = X[r * w + j] - mean;
            dx[r * w + j] = t;
            q += t * t;
        }
        sxx[r] = q;
    }
    const std::vector<double> dxT = transposed_rows(dx.data(), N, Np, w);
    auto pass = [&](int p, double mu, double sd, double* o) {
        correlation_list_sums(dx.data(), dxT.data(), sxx.data(), N, Np, w, p, mu, sd, o);
    };
    const double cd = static_cast<double>(c);
    double o[2];
    pass(0, 0.0, 1.0, o);
    const double mu = o[0] / cd;
    pass(1, mu, 1.0, o);
    const double v = o[0] / cd;
    if (v == 0.0) return {kNaN, kNaN};
    const double sd = std::sqrt(v);
    pass(2, mu, sd, o);
    return {o[0] / cd, c == 3 ? kNaN : o[1] / cd - 3.0};
}

// Number of distinct values: every NaN is one value, -0.0 equals +0.0.
inline std::size_t distinct_count(const double* v, std::size_t w) {
    std::vector<double> s(v, v + w);
    sort_nan_last(s.begin(), s.end());
    std::size_t n = w ? 1 : 0;
    for (std::size_t i = 1; i < w; ++i)
        if (nan_last_less(s[i - 1], s[i])) ++n;
    return n;
}

// The k initial rows of a k-means over N rows: a fresh generator under the fixed key, one index
// draw per centre in order (the same rows for every window of a call).
inline std::vector<std::size_t> initial_rows(std::size_t N, std::size_t k) {
    ChaChaStream g(kKey, 12);
    std::vector<std::size_t> init(k);
    for (std::size_t c = 0; c < k; ++c) init[c] = static_cast<std::size_t>(g.index(N));
    return init;
}

// The nine indicators of one window (w >= 3 and at least 3 distinct values) from the k-means
// initial rows `init`.
inline std::array<double, 9> window_row(const double* win, std::size_t w, const std::vector<std::size_t>& init,
                                        const std::vector<std::size_t>& perms) {
    const std::size_t N = perms.size() / w;
    const std::vector<double> X = permuted_rows(win, w, perms);
    const auto mom = correlation_moments(X, N, w);
    const KMeansOut km = kmeans(X, N, w, init);
    const auto cc = cluster_columns(X, N, w, init.size(), km);
    std::array<double, 9> row{};
    row[0] = mom[0];
    row[1] = mom[1];
    for (int i = 0; i < 7; ++i) row[2 + i] = cc[i];
    return row;
}

// The result rows (n - w + 1) x 9, row-major: NaN for the first four windows, for w < 3 and for
// windows with fewer than 3 distinct values. Windows are independent and run on the calling
// thread's pool; each row is written by its own window only.
inline void analyze_windows(const std::vector<double>& seq, std::size_t w, std::size_t k, double* out) {
    const std::size_t n = seq.size(), rows = n - w + 1;
    std::fill(out, out + rows * 9, kNaN);
    if (w < 3 || rows <= 4) return;
    const std::vector<std::size_t> perms = swap_order_permutations(w);
    const std::vector<std::size_t> init = initial_rows(perms.size() / w, k);
    common::parallel_for_index_or_stop(4, rows, [&](std::size_t i) {
        const double* win = seq.data() + i;
        if (distinct_count(win, w) < 3) return;
        const auto row = window_row(win, w, init, perms);
        std::copy(row.begin(), row.end(), out + i * 9);
    });
}

}  // namespace zb::perm
