// Grassberger-Procaccia correlation dimension: delay embedding, the mutual-information delay scan,
// the false-nearest-neighbour dimension scan, correlation sums over a radius ladder and the
// scaling-region fit. Python-free; header-only so the test extension reaches the stages.
//
// Delay vectors are never materialised: coordinate k of vector i is z[i + k*tau].
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "dependence/information/gp_types.hpp"

namespace zb::gp {

inline constexpr double kE = 2.718281828459045;
inline constexpr double kLogFloor = -690.7755;
// Work limits for overrides that would keep a call busy for minutes: pair-coordinate terms of the
// correlation sums, and candidate pairs of the false-neighbour scan.
inline constexpr double kMaxPairCoordinates = 2e10;
inline constexpr double kMaxNeighbourPairs = 1e10;
inline constexpr const char* kTooLarge = "嵌入规模过大，计算量超过上限";

// What a stage returns once the call's stop token is set (the caller drops it).
inline Numerical stopped_stage() { return Numerical{"call stopped"}; }
inline bool stop_requested() noexcept { return common::current_stop_token().stop_requested(); }

// (m-1)*tau + 1 <= n without overflow (m >= 1).
inline bool embedding_fits(uint64_t n, uint64_t m, uint64_t tau) noexcept {
    if (m == 0 || n == 0) return false;
    if (m == 1) return true;
    return tau <= (n - 1) / (m - 1);
}

// Number of delay vectors, or InvalidEmbedding.
inline GpOut<std::size_t> delay_embed_count(std::size_t n, uint64_t m, uint64_t tau) {
    if (!embedding_fits(n, m, tau)) return InvalidEmbedding{};
    return static_cast<std::size_t>(n - (m - 1) * tau);
}

// The delay vectors as rows of an N x m row-major matrix (used by tests and small callers).
inline GpOut<std::vector<double>> delay_embed(const std::vector<double>& z, uint64_t m, uint64_t tau) {
    auto c = delay_embed_count(z.size(), m, tau);
    if (!c.ok()) return c.error();
    const std::size_t N = c.value();
    std::vector<double> out(N * static_cast<std::size_t>(m));
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t k = 0; k < m; ++k) out[i * m + k] = z[i + k * tau];
    return out;
}

// ---------------------------------------------------------------------------------------------
// Binnings and average mutual information
// ---------------------------------------------------------------------------------------------

inline std::vector<uint64_t> gp_width_bins(const double* v, std::size_t len, uint64_t B) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < len; ++i) {
        if (std::isnan(v[i])) continue;
        if (v[i] < lo) lo = v[i];
        if (v[i] > hi) hi = v[i];
    }
    std::vector<uint64_t> out(len, 0);
    if (!(hi - lo >= 1e-12)) return out;  // also an all-NaN half (hi - lo = -inf)
    const double span = hi - lo, bd = static_cast<double>(B);
    for (std::size_t i = 0; i < len; ++i) {
        const double f = std::floor((v[i] - lo) / span * bd);
        uint64_t b = common::saturate_cast<uint64_t>(f > 0.0 ? f : 0.0);
        if (b > B - 1) b = B - 1;
        out[i] = b;
    }
    return out;
}

// Rank (equal-frequency) bins: rank = number of values <= v, minus one. `sorted` is scratch.
inline void gp_rank_bins_into(const double* v, std::size_t len, uint64_t B, std::vector<double>& sorted,
                              std::vector<uint64_t>& out) {
    sorted.assign(v, v + len);
    std::sort(sorted.begin(), sorted.end(), nan_last_less);
    out.assign(len, 0);
    const double nd = static_cast<double>(len), bd = static_cast<double>(B);
    for (std::size_t i = 0; i < len; ++i) {
        const double x = v[i];
        std::size_t base = 0, size = len;
        while (size > 1) {
            const std::size_t half = size / 2;
            if (sorted[base + half] <= x) base += half;
            size -= half;
        }
        const std::size_t r = base + (sorted[base] < x ? 1 : 0);
        const double f = std::floor(static_cast<double>(r) / nd * bd);
        uint64_t b = common::saturate_cast<uint64_t>(f);
        if (b > B - 1) b = B - 1;
        out[i] = b;
    }
}

inline std::vector<uint64_t> gp_rank_bins(const double* v, std::size_t len, uint64_t B) {
    std::vector<double> s;
    std::vector<uint64_t> out;
    gp_rank_bins_into(v, len, B, s, out);
    return out;
}

// AMI in nats between z[0..n-lag) and z[lag..n). Cells are summed in (bin of a, bin of b) order.
struct AmiScratch {
    std::vector<double> sorted;
    std::vector<uint64_t> ba, bb;
    std::vector<uint32_t> joint, ca, cb;
};

inline double ami_at_lag(const std::vector<double>& z, std::size_t lag, uint64_t B, bool quantile, AmiScratch& s) {
    const std::size_t N = z.size() - lag;
    const double* a = z.data();
    const double* b = z.data() + lag;
    if (quantile) {
        gp_rank_bins_into(a, N, B, s.sorted, s.ba);
        gp_rank_bins_into(b, N, B, s.sorted, s.bb);
    } else {
        s.ba = gp_width_bins(a, N, B);
        s.bb = gp_width_bins(b, N, B);
    }
    const std::size_t Bs = static_cast<std::size_t>(B);
    s.joint.assign(Bs * Bs, 0);
    s.ca.assign(Bs, 0);
    s.cb.assign(Bs, 0);
    for (std::size_t t = 0; t < N; ++t) {
        ++s.joint[s.ba[t] * Bs + s.bb[t]];
        ++s.ca[s.ba[t]];
        ++s.cb[s.bb[t]];
    }
    const double nd = static_cast<double>(N);
    double ami = 0.0;
    for (std::size_t i = 0; i < Bs; ++i) {
        if (s.ca[i] == 0) continue;
        for (std::size_t j = 0; j < Bs; ++j) {
            const uint32_t c = s.joint[i * Bs + j];
            if (c == 0 || s.cb[j] == 0) continue;
            const double pab = c / nd, pa = s.ca[i] / nd, pb = s.cb[j] / nd;
            ami += pab * std::log(pab / (pa * pb));
        }
    }
    return ami;
}

// ---------------------------------------------------------------------------------------------
// False nearest neighbours
// ---------------------------------------------------------------------------------------------

// Ratio of false neighbours at dimension m (z standardised, ra its population sd).
inline GpOut<double> fnn_ratio(const std::vector<double>& z, uint64_t m, uint64_t tau, double ra,
                               const GpOptions& o) {
    const std::size_t n = z.size();
    if (!embedding_fits(n, m, tau) || !embedding_fits(n, m + 1, tau)) return InvalidEmbedding{};
    const std::size_t Nm = n - (m - 1) * tau, Nm1 = n - m * tau;
    if (Nm < 2 || Nm1 == 0) return 1.0;
    const std::size_t mm = static_cast<std::size_t>(m), tt = static_cast<std::size_t>(tau);
    const double* zp = z.data();
    uint32_t n_false = 0, total = 0;
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The first K coordinates of every candidate are summed block-wise (vectorisable), then the
    // candidates still in reach finish one by one. Dropping a candidate whose partial sum exceeds
    // the best is exact: adding non-negative terms never lowers a float sum, and only a strictly
    // closer candidate replaces the best, so the lowest index among the closest still wins.
    const std::size_t K = std::min<std::size_t>(mm, 3);
    constexpr std::size_t kBlock = 512;
    double pre[kBlock];
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t i = 0; i < Nm1; ++i) {
        if ((i & 63) == 0 && stop.stop_requested()) return stopped_stage();
        double best = inf;
        std::size_t bj = Nm;  // none
        for (std::size_t j0 = 0; j0 < Nm; j0 += kBlock) {
            const std::size_t len = std::min(kBlock, Nm - j0);
            for (std::size_t t = 0; t < len; ++t) pre[t] = 0.0;
            for (std::size_t k = 0; k < K; ++k) {
                const double a = zp[i + k * tt];
                const double* b = zp + j0 + k * tt;
                for (std::size_t t = 0; t < len; ++t) {
                    const double d = a - b[t];
                    pre[t] += d * d;
                }
            }
            for (std::size_t t = 0; t < len; ++t) {
                double s = pre[t];
                if (s > best) continue;
                const std::size_t j = j0 + t;
                if (j == i) continue;
                std::size_t k = K;
                for (; k < mm; ++k) {
                    const double d = zp[i + k * tt] - zp[j + k * tt];
                    s += d * d;
                    if (s > best) break;
                }
                if (k == mm && s < best) {
                    best = s;
                    bj = j;
                }
            }
        }
        if (bj == Nm || bj >= Nm1) continue;
        const double d = std::sqrt(best);
        const double last = zp[i + mm * tt] - zp[bj + mm * tt];
        const double D = std::sqrt(best + last * last);
        bool is_false = d > 1e-12 && (D - d) / d > o.fnn_rtol;
        if (!is_false && std::fabs(last) / ra > o.fnn_atol) is_false = true;
        if (is_false) ++n_false;
        ++total;
    }
    if (total == 0) return 1.0;
    return static_cast<double>(n_false) / static_cast<double>(total);
}

// ---------------------------------------------------------------------------------------------
// Embedding parameters
// ---------------------------------------------------------------------------------------------

struct EmbeddingChoice {
    uint64_t tau = 1, m = 1, theiler = 1;
    std::vector<uint64_t> ami_lags;
    std::vector<double> ami_values;
    std::vector<uint64_t> fnn_ms;
    std::vector<double> fnn_ratios;
};

// First scanned delay whose AMI <= v[0]/e (a NaN never qualifies).
inline std::optional<uint64_t> first_below_e(const std::vector<uint64_t>& lags, const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    const double thr = v[0] / kE;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] <= thr) return lags[i];
    return std::nullopt;
}

inline GpOut<EmbeddingChoice> choose_embedding(const std::vector<double>& z, const GpOptions& o) {
    const std::size_t n = z.size();
    const uint64_t nu = n;
    EmbeddingChoice ch;
    const uint64_t B = std::min<uint64_t>(std::max<uint64_t>(o.ami_n_bins, 8), 64);

    // Delay.
    uint64_t tau = 1;
    if (o.tau_override) {
        tau = *o.tau_override;
    } else {
        const uint64_t l_ami = std::min<uint64_t>(std::max<uint64_t>(nu / 10, 200), o.ami_max_lag);
        AmiScratch s;
        for (uint64_t lag = 1; lag <= l_ami && lag < nu; ++lag) {
            if (stop_requested()) return stopped_stage();
            ch.ami_lags.push_back(lag);
            ch.ami_values.push_back(ami_at_lag(z, static_cast<std::size_t>(lag), B, o.ami_quantile_bins, s));
        }
        const auto& v = ch.ami_values;
        std::optional<uint64_t> pick;
        if (v.size() >= 3) {
            for (std::size_t i = 1; i + 1 < v.size(); ++i)
                if (v[i - 1] > v[i] && v[i + 1] > v[i]) {
                    pick = ch.ami_lags[i];
                    break;
                }
        }
        if (!pick) pick = first_below_e(ch.ami_lags, v);
        tau = pick ? *pick : std::max<uint64_t>(v.size() / 10, 1);
    }

    // Dimension.
    uint64_t m = 1;
    if (o.m_override) {
        m = *o.m_override;
    } else {
        const uint64_t m_fnn = std::min<uint64_t>(std::max<uint64_t>(nu / 50, 20), o.fnn_m_max);
        double mean = 0.0;
        for (double v : z) mean += v;
        mean /= static_cast<double>(n);
        double ss = 0.0;
        for (double v : z) ss += (v - mean) * (v - mean);
        const double ra = std::sqrt(ss / static_cast<double>(n));
        double pairs = 0.0;
        for (uint64_t mm = 2; mm <= m_fnn && embedding_fits(nu, mm + 1, tau); ++mm)
            pairs += static_cast<double>(nu - (mm - 1) * tau) * static_cast<double>(nu - mm * tau);
        if (pairs > kMaxNeighbourPairs) return Numerical{kTooLarge};
        std::optional<uint64_t> pick;
        for (uint64_t mm = 2; mm <= m_fnn; ++mm) {
            auto r = fnn_ratio(z, mm, tau, ra, o);
            if (!r.ok()) return r.error();
            ch.fnn_ms.push_back(mm);
            ch.fnn_ratios.push_back(r.value());
            if (!pick && r.value() <= o.fnn_threshold) pick = mm;
        }
        m = pick ? *pick : (ch.fnn_ms.empty() ? 1 : ch.fnn_ms.back());
    }

    // Final embedding, in closed form: m steps down to the largest dimension that fits or to its
    // floor, then the delay to the largest that fits at that dimension.
    if (nu <= 60) {
        m = 10;
        tau = 1;
    } else if (!embedding_fits(nu, m, tau)) {
        if (m == 0) return InvalidEmbedding{};
        const uint64_t floor_m = nu <= 100 ? 3 : 2;
        if (m > floor_m) {
            const uint64_t m_fit = (nu - 1) / tau + 1;  // tau >= 1 here: tau 0 always fits
            m = m_fit >= floor_m ? m_fit : floor_m;
        }
        if (!embedding_fits(nu, m, tau)) tau = (nu - 1) / (m - 1);
    }
    ch.tau = tau;
    ch.m = m;

    // Theiler window.
    uint64_t ten_tau = 0;
    if (__builtin_mul_overflow(tau, uint64_t{10}, &ten_tau)) ten_tau = std::numeric_limits<uint64_t>::max();
    uint64_t w;
    if (o.theiler_override) {
        w = *o.theiler_override;
    } else {
        const auto first = o.tau_override ? std::nullopt : first_below_e(ch.ami_lags, ch.ami_values);
        w = first ? std::min(*first, ten_tau) : ten_tau;
    }
    ch.theiler = std::max<uint64_t>(w, 1);
    return ch;
}

// ---------------------------------------------------------------------------------------------
// Correlation sums
// ---------------------------------------------------------------------------------------------

// A delay-embedded series: vector i has coordinates z[i + k*tau], k < m.
struct Embedded {
    const double* z = nullptr;
    std::size_t count = 0;  // N
    std::size_t m = 0;
    std::size_t tau = 0;
};

// Squared distances from vector i to vectors j0 .. j1-1, into out[0 .. j1-j0). Each is summed in
// coordinate order, by blocks of 64 coordinates whose sums are then added.
inline void row_sq_dists(const Embedded& e, std::size_t i, std::size_t j0, std::size_t j1, double* out,
                         std::vector<double>& block) {
    const std::size_t len = j1 - j0;
    for (std::size_t t = 0; t < len; ++t) out[t] = 0.0;
    if (e.m <= 64) {
        for (std::size_t k = 0; k < e.m; ++k) {
            const double a = e.z[i + k * e.tau];
            const double* b = e.z + j0 + k * e.tau;
            for (std::size_t t = 0; t < len; ++t) {
                const double d = a - b[t];
                out[t] += d * d;
            }
        }
        return;
    }
    block.resize(len);
    for (std::size_t k0 = 0; k0 < e.m; k0 += 64) {
        const std::size_t k1 = std::min(e.m, k0 + 64);
        for (std::size_t t = 0; t < len; ++t) block[t] = 0.0;
        for (std::size_t k = k0; k < k1; ++k) {
            const double a = e.z[i + k * e.tau];
            const double* b = e.z + j0 + k * e.tau;
            for (std::size_t t = 0; t < len; ++t) {
                const double d = a - b[t];
                block[t] += d * d;
            }
        }
        for (std::size_t t = 0; t < len; ++t) out[t] += block[t];
    }
}

struct CorrelationSums {
    std::vector<double> radii;
    std::vector<double> cs;
};

// Index of a percentile (0-100 scale) in a sorted list of M entries.
inline std::size_t percentile_index(double p, std::size_t M) {
    const double f = std::floor(p / 100.0 * static_cast<double>(M - 1));
    const std::size_t idx = f > 0.0 ? common::saturate_cast<std::size_t>(f) : 0;  // NaN and negatives: 0
    return std::min(idx, M - 1);
}

// Correlation sums of the embedded points at n_r radii between the percentiles p_lo and p_hi of all
// pair distances; pairs with j - i > w are admitted to the sums. One pair list is held: the squared
// distances of all pairs, from which both percentiles are selected; the admitted pairs are then
// counted against the radius ladder as they are computed. C_k = 2 count / P, count being the number
// of admitted squared distances <= r_k^2, plus one unless one equals r_k^2 exactly.
inline GpOut<CorrelationSums> correlation_sums(const Embedded& e, uint64_t w, std::size_t n_r, double p_lo,
                                               double p_hi) {
    const std::size_t N = e.count;
    const std::size_t M = N < 2 ? 0 : (N % 2 == 0 ? (N / 2) * (N - 1) : N * ((N - 1) / 2));
    if (M == 0) return Numerical{"距离列表为空"};

    std::vector<double> block, row(N);
    double d_lo, d_hi;
    {
        // Squared distances are >= +0 or NaN, so their bit patterns as unsigned integers order them
        // as the total order does (NaN last), and the selection runs on integer keys.
        std::vector<uint64_t> all(M);
        std::size_t pos = 0;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if ((i & 63) == 0 && stop_requested()) return stopped_stage();
            const std::size_t len = N - 1 - i;
            row_sq_dists(e, i, i + 1, N, row.data(), block);
            for (std::size_t t = 0; t < len; ++t) all[pos + t] = std::bit_cast<uint64_t>(row[t]);
            pos += len;
        }
        std::size_t k_lo = percentile_index(p_lo, M), k_hi = percentile_index(p_hi, M);
        const std::size_t k1 = std::min(k_lo, k_hi), k2 = std::max(k_lo, k_hi);
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k1), all.end());
        const uint64_t v1 = all[k1];
        uint64_t v2 = v1;
        if (stop_requested()) return stopped_stage();
        if (k2 > k1) {
            std::nth_element(all.begin() + static_cast<std::ptrdiff_t>(k1) + 1,
                             all.begin() + static_cast<std::ptrdiff_t>(k2), all.end());
            v2 = all[k2];
        }
        // The square root is monotone, so the k-th distance is the root of the k-th squared one.
        d_lo = std::sqrt(std::bit_cast<double>(k_lo == k1 ? v1 : v2));
        d_hi = std::sqrt(std::bit_cast<double>(k_hi == k1 ? v1 : v2));
    }
    const double half = 0.5 * d_lo;
    const double r_min = half > 1e-12 ? half : 1e-12;
    const double r_max = d_hi;
    if (r_min >= r_max) return Numerical{"半径范围无效"};

    CorrelationSums out;
    out.radii.resize(n_r);
    out.cs.assign(n_r, 0.0);
    const double l0 = std::log(r_min), l1 = std::log(r_max);
    const double step = (l1 - l0) / static_cast<double>(n_r - 1);
    for (std::size_t k = 0; k < n_r; ++k) out.radii[k] = std::exp(l0 + static_cast<double>(k) * step);

    std::vector<double> q(n_r);
    for (std::size_t k = 0; k < n_r; ++k) q[k] = out.radii[k] * out.radii[k];
    // first_ge(D) = the first k with q[k] >= D. A table over the top 20 bits of D gives the
    // answer for the cell's smallest value, a lower bound that a few steps make exact.
    auto lower_bound_q = [&](double D) {
        std::size_t lo = 0, hi = n_r;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (q[mid] >= D) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    constexpr int kShift = 44;
    std::vector<uint16_t> table;  // cells of sign-free patterns; built only when many pairs pay for it
    if (M > (std::size_t{1} << 18) && n_r < 65536) {
        table.resize((uint64_t{1} << (64 - kShift)) / 2);
        for (std::size_t c = 0; c < table.size(); ++c)
            table[c] = static_cast<uint16_t>(lower_bound_q(std::bit_cast<double>(static_cast<uint64_t>(c) << kShift)));
    }
    std::vector<uint64_t> first_at(n_r + 1, 0);  // admitted D whose first q_k >= D is k
    std::vector<char> hit(n_r, 0);               // some admitted D equals q_k
    uint64_t P = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if ((i & 63) == 0 && stop_requested()) return stopped_stage();
        // j - i > w  <=>  j >= i + w + 1
        if (w >= N) break;
        const std::size_t j0 = i + static_cast<std::size_t>(w) + 1;
        if (j0 >= N) break;
        row_sq_dists(e, i, j0, N, row.data(), block);
        const std::size_t len = N - j0;
        P += len;
        for (std::size_t t = 0; t < len; ++t) {
            const double D = row[t];
            const uint64_t bits = std::bit_cast<uint64_t>(D);
            std::size_t k = (table.empty() || (bits >> 63)) ? lower_bound_q(D) : table[bits >> kShift];
            while (k < n_r && q[k] < D) ++k;
            ++first_at[k];
            for (std::size_t h = k; h < n_r && q[h] == D; ++h) hit[h] = 1;
        }
    }
    if (P == 0) return out;
    uint64_t le = 0;
    const double pd = static_cast<double>(P);
    for (std::size_t k = 0; k < n_r; ++k) {
        le += first_at[k];
        const uint64_t count = le + (hit[k] ? 0 : 1);
        out.cs[k] = 2.0 * static_cast<double>(count) / pd;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Fits
// ---------------------------------------------------------------------------------------------

struct LineFit {
    double slope, intercept, r2;
};

// Least squares of y on x; nullopt where the fit fails (fewer than 2 points, tiny denominator).
inline std::optional<LineFit> linear_fit(const double* x, const double* y, std::size_t L) {
    if (L < 2) return std::nullopt;
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < L; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double ld = static_cast<double>(L);
    const double den = ld * sxx - sx * sx;
    if (std::fabs(den) < 1e-12) return std::nullopt;
    const double slope = (ld * sxy - sx * sy) / den;
    const double intercept = (sy - slope * sx) / ld;
    const double ym = sy / ld;
    double ss_tot = 0.0, ss_res = 0.0;
    for (std::size_t i = 0; i < L; ++i) {
        const double a = y[i] - ym;
        ss_tot += a * a;
        const double r = y[i] - (slope * x[i] + intercept);
        ss_res += r * r;
    }
    double r2;
    if (std::fabs(ss_tot) < 1e-12) {
        r2 = 1.0;
    } else {
        r2 = 1.0 - ss_res / ss_tot;
        if (std::isnan(r2)) r2 = 0.0;
        else if (r2 < 0.0) r2 = 0.0;
        else if (r2 > 1.0) r2 = 1.0;
    }
    return LineFit{slope, intercept, r2};
}

// Slopes of k-point fits centred on each entry (k odd); the first and last k/2 stay undefined.
inline std::vector<std::optional<double>> local_slope_curve(const std::vector<double>& x, const std::vector<double>& y,
                                                            std::size_t k) {
    const std::size_t n = x.size();
    std::vector<std::optional<double>> out(n);
    if (n < k || y.size() != n) return out;
    const std::size_t h = k / 2;
    for (std::size_t j = 0; j + 2 * h < n; ++j) {
        auto f = linear_fit(x.data() + j, y.data() + j, k);
        if (f) out[j + h] = f->slope;
    }
    return out;
}

// Plain least squares over [s, e): R² = 1 - SS_res/SS_tot when SS_tot > 0, else 0 (not limited).
inline LineFit plain_fit(const std::vector<double>& x, const std::vector<double>& y, std::size_t s, std::size_t e) {
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (std::size_t i = s; i < e; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double ld = static_cast<double>(e - s);
    const double slope = (ld * sxy - sx * sy) / (ld * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / ld;
    const double ym = sy / ld;
    double ss_tot = 0.0, ss_res = 0.0;
    for (std::size_t i = s; i < e; ++i) {
        const double a = y[i] - ym;
        ss_tot += a * a;
        const double r = y[i] - (slope * x[i] + intercept);
        ss_res += r * r;
    }
    return LineFit{slope, intercept, ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0};
}

struct ScalingFit {
    uint64_t fit_start = 0, fit_end = 0;
    double slope = 0.0, intercept = 0.0, r2 = 0.0;
};

// Number of radii for a series of n points.
inline std::size_t radii_count(std::size_t n) {
    if (n <= 60) return 12;
    if (n <= 100) return 16;
    if (n <= 200) return 20;
    if (n <= 500) return 24;
    return 32;
}

inline ScalingFit scaling_fit(const std::vector<double>& log_r, const std::vector<double>& log_c,
                              const std::vector<double>& cs, uint64_t m, const GpOptions& o) {
    const std::size_t n_r = cs.size();
    double alpha = o.stability_alpha;
    if (m >= 11) alpha *= 0.8;
    double cmin = std::numeric_limits<double>::infinity(), cmax = -cmin;
    for (double c : cs) {
        if (std::isnan(c)) continue;
        if (c < cmin) cmin = c;
        if (c > cmax) cmax = c;
    }
    double lo0 = o.c_lo, hi0 = o.c_hi;
    if (cmax - cmin < 0.1) {
        lo0 = 0.5 * cmin;
        hi0 = cmax + 0.5 * (1.0 - cmax);
        alpha = alpha / 2.0;
    }
    const std::size_t l_min = n_r / 10;
    const std::size_t l_max = std::max<uint64_t>(std::min<uint64_t>(n_r / 2, o.fit_max_len), n_r / 10 + 2);
    const auto slopes5 = local_slope_curve(log_r, log_c, 5);

    const std::pair<double, double> windows[4] = {
        {lo0, hi0}, {1.1 * cmin, 0.9 * cmax}, {1.01 * cmin, 0.99 * cmax}, {0.0, 1.0}};
    std::vector<char> in(n_r);
    std::vector<double> vals;
    for (const auto& [lo, hi] : windows) {
        std::size_t count = 0;
        for (std::size_t k = 0; k < n_r; ++k) {
            in[k] = lo < cs[k] && cs[k] < hi;
            count += in[k];
        }
        if (count < l_min) continue;
        double best = -std::numeric_limits<double>::infinity();
        bool found = false;
        ScalingFit bf;
        for (std::size_t L = l_max; L >= l_min && L > 0; --L) {
            for (std::size_t s = 0; s < n_r; ++s) {
                if (!in[s]) continue;
                const std::size_t e = s + L;
                if (e > n_r) continue;
                bool all = true;
                for (std::size_t k = s; k < e; ++k)
                    if (!in[k]) {
                        all = false;
                        break;
                    }
                if (!all) continue;
                auto f = linear_fit(log_r.data() + s, log_c.data() + s, L);
                if (!f) continue;
                vals.clear();
                for (std::size_t k = s; k < e; ++k)
                    if (slopes5[k]) vals.push_back(*slopes5[k]);
                double sd = 0.0;
                if (vals.size() >= 2) {
                    double sum = 0.0;
                    for (double v : vals) sum += v;
                    const double mean = sum / static_cast<double>(vals.size());
                    double ss = 0.0;
                    for (double v : vals) ss += (v - mean) * (v - mean);
                    sd = std::sqrt(ss / static_cast<double>(vals.size() - 1));
                }
                const double score = f->r2 - alpha * sd;
                if (score > best + 1e-12) {
                    best = score;
                    found = true;
                    double sr = 0.0, sc = 0.0;
                    for (std::size_t k = s; k < e; ++k) {
                        sr += log_r[k];
                        sc += log_c[k];
                    }
                    const double ld = static_cast<double>(L);
                    bf = ScalingFit{s, e, f->slope, sc / ld - f->slope * (sr / ld), f->r2};
                }
            }
            if (L == l_min) break;
        }
        if (found) return bf;
    }
    const std::size_t fs = n_r / 4, fe = 3 * n_r / 4;
    const LineFit f = plain_fit(log_r, log_c, fs, fe);
    return ScalingFit{fs, fe, f.slope, f.intercept, f.r2};
}

// ---------------------------------------------------------------------------------------------
// The computations
// ---------------------------------------------------------------------------------------------

// Standardised series (population sd), or ConstantSeries.
inline GpOut<std::vector<double>> standardise(const double* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) ss += (x[i] - mean) * (x[i] - mean);
    const double sd = std::sqrt(ss / static_cast<double>(n));
    if (sd < 1e-12) return ConstantSeries{};
    std::vector<double> z(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = (x[i] - mean) / sd;
    return z;
}

inline GpOut<GpResult> gp_full(const double* x, std::size_t n, const GpOptions& o) {
    if (n < 30) return TooShort{30, n};
    auto zs = standardise(x, n);
    if (!zs.ok()) return zs.error();
    const std::vector<double>& z = zs.value();
    auto chr = choose_embedding(z, o);
    if (!chr.ok()) return chr.error();
    EmbeddingChoice& ch = chr.value();
    auto cnt = delay_embed_count(n, ch.m, ch.tau);
    if (!cnt.ok()) return cnt.error();
    const Embedded e{z.data(), cnt.value(), static_cast<std::size_t>(ch.m), static_cast<std::size_t>(ch.tau)};
    // Overrides are taken as given, but a delay of 0 or a dimension near n/3 can ask for more
    // pair coordinates than any call should spend time on.
    {
        const std::size_t N = e.count;
        const double work = 0.5 * static_cast<double>(N) * static_cast<double>(N) * static_cast<double>(ch.m);
        if (work > kMaxPairCoordinates) return Numerical{kTooLarge};
    }
    const std::size_t n_r = radii_count(n);
    auto sums = correlation_sums(e, ch.theiler, n_r, o.r_percentile_lo, o.r_percentile_hi);
    if (!sums.ok()) return sums.error();

    GpResult r;
    r.tau = r.optimal_tau = ch.tau;
    r.m = r.optimal_m = ch.m;
    r.theiler = ch.theiler;
    r.rs = std::move(sums.value().radii);
    r.cs = std::move(sums.value().cs);
    r.log_r.resize(n_r);
    r.log_c.resize(n_r);
    for (std::size_t k = 0; k < n_r; ++k) {
        r.log_r[k] = std::log(r.rs[k]);
        r.log_c[k] = r.cs[k] > 0.0 ? std::log(r.cs[k]) : kLogFloor;
    }
    r.local_slopes = local_slope_curve(r.log_r, r.log_c, 7);
    const ScalingFit f = scaling_fit(r.log_r, r.log_c, r.cs, ch.m, o);
    r.fit_start = f.fit_start;
    r.fit_end = f.fit_end;
    r.d2_est = f.slope;
    r.fit_intercept = f.intercept;
    r.fit_r2 = f.r2;
    r.ami_lags = std::move(ch.ami_lags);
    r.ami_values = std::move(ch.ami_values);
    r.fnn_ms = std::move(ch.fnn_ms);
    r.fnn_ratios = std::move(ch.fnn_ratios);
    return r;
}

// The fixed computation of the automatic entry for 30 to 60 points.
inline GpOut<GpResult> gp_reduced(const double* x, std::size_t n) {
    if (n < 30) return TooShort{30, n};
    auto zs = standardise(x, n);
    if (!zs.ok()) return zs.error();
    const std::vector<double>& z = zs.value();
    const Embedded e{z.data(), n - 9, 10, 1};
    constexpr std::size_t n_r = 12;
    auto sums = correlation_sums(e, 1, n_r, 0.1, 0.9);
    if (!sums.ok()) return sums.error();
    GpResult r;
    r.tau = r.optimal_tau = 1;
    r.m = r.optimal_m = 10;
    r.theiler = 1;
    r.rs = std::move(sums.value().radii);
    r.cs = std::move(sums.value().cs);
    r.log_r.resize(n_r);
    r.log_c.resize(n_r);
    for (std::size_t k = 0; k < n_r; ++k) {
        r.log_r[k] = std::log(r.rs[k]);
        r.log_c[k] = std::log(r.cs[k]);
    }
    r.local_slopes.assign(n_r, std::nullopt);
    for (std::size_t k = 1; k + 1 < n_r; ++k) {
        const double dr = r.log_r[k + 1] - r.log_r[k - 1];
        if (r.log_c[k] == -std::numeric_limits<double>::infinity() || std::isnan(r.log_c[k])) continue;
        if (!(r.rs[k] > 0.0) || !(std::fabs(dr) > 1e-12)) continue;
        r.local_slopes[k] = (r.log_c[k + 1] - r.log_c[k - 1]) / dr;
    }
    const LineFit f = plain_fit(r.log_r, r.log_c, 3, 9);
    r.fit_start = 3;
    r.fit_end = 9;
    r.d2_est = f.slope;
    r.fit_intercept = f.intercept;
    r.fit_r2 = f.r2;
    return r;
}

}  // namespace zb::gp
