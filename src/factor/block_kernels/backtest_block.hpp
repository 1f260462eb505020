// Quantile-portfolio backtest of a block of factors (dates x stocks x factors) against one return
// panel: every `gap` dates the stocks are ranked by the factor (average ranks) and cut into
// `portf_num` groups; each date yields the long-short and hedged return of the extreme groups and
// a coverage ratio, each complete period one rank IC. Python-free, generic over float/double.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/views.hpp"
#include "core/sorting.hpp"
#include "core/stoppable_sort.hpp"
#include "core/thread_pool.hpp"

namespace zb::backtest {

inline constexpr std::size_t kMetricCount = 10;
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
struct View3 {
    const T* data = nullptr;
    std::ptrdiff_t n0 = 0, n1 = 0, n2 = 0;
    std::ptrdiff_t s0 = 0, s1 = 0, s2 = 0;
    T operator()(std::size_t i, std::size_t j, std::size_t k) const noexcept {
        return data[static_cast<std::ptrdiff_t>(i) * s0 + static_cast<std::ptrdiff_t>(j) * s1 +
                    static_cast<std::ptrdiff_t>(k) * s2];
    }
};

template <class T>
struct Inputs {
    View3<T> factors;           // (D, S, F)
    ArrayView2<T> ret;          // (D, S)
    ArrayView2<T> ret_sum;      // (D, S)
    ArrayView2<T> restrict_;    // (D, S)
    ArrayView1<T> index_ret;    // (D)
    std::uint64_t gap = 1;
    std::uint64_t portf_num = 10;
};

// Tables shared by every factor task, built once per call.
struct SharedTables {
    std::size_t D = 0, S = 0;
    std::vector<unsigned char> tradable;  // D x S
    std::vector<unsigned char> valid;     // D x S
    std::vector<std::uint64_t> universe;  // D
    std::vector<std::vector<std::uint32_t>> target_order;  // per period-end date, else empty
};

struct FactorResult {
    std::array<double, kMetricCount> metrics{};
    std::vector<double> ic;
};

inline bool period_end(std::size_t d, std::uint64_t gap) { return (static_cast<std::uint64_t>(d) + 1) % gap == 0; }

// Orders o = 0, 1, ..., S-1 by key, NaN last, equal keys by position: the order that
// stable_sort_by_key gives from that start, reached by the stoppable sort (the positions make it
// the one order). Left unsorted once the call's stop token is set (the caller stops).
template <class Key>
void index_order_or_stop(std::vector<std::uint32_t>& o, Key key) {
    if (o.size() <= 20) {
        stable_sort_by_key(o.begin(), o.end(), key);
        return;
    }
    common::sort_or_stop(o.begin(), o.end(), [&](std::uint32_t a, std::uint32_t b) {
        const double ka = key(a), kb = key(b);
        if (nan_last_less(ka, kb)) return true;
        if (nan_last_less(kb, ka)) return false;
        return a < b;
    });
}

// A date of more stocks than this looks at the call's stop token on its own (else every 32 dates).
inline constexpr std::size_t kLargeDate = 4096;

// Returns the tables part-built once the call's stop token is set (the caller stops).
template <class T>
SharedTables build_tables(const Inputs<T>& in, std::size_t D, std::size_t S) {
    SharedTables t;
    t.D = D;
    t.S = S;
    t.tradable.assign(D * S, 0);
    t.valid.assign(D * S, 0);
    t.universe.assign(D, 0);
    t.target_order.resize(D);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t d = 0; d < D; ++d) {
        if ((d % 32 == 0 || S >= kLargeDate) && stop.stop_requested()) return t;
        std::uint64_t u = 0;
        for (std::size_t s = 0; s < S; ++s) {
            const auto i = static_cast<std::ptrdiff_t>(d), j = static_cast<std::ptrdiff_t>(s);
            const unsigned char tr = in.restrict_(i, j) == T(0) ? 1 : 0;
            const unsigned char va = std::isnan(in.ret(i, j)) ? 0 : 1;
            t.tradable[d * S + s] = tr;
            t.valid[d * S + s] = va;
            u += (tr & va);
        }
        t.universe[d] = u;
        if (period_end(d, in.gap)) {
            auto& o = t.target_order[d];
            o.resize(S);
            std::iota(o.begin(), o.end(), std::uint32_t{0});
            if (S > 1) {
                const auto i = static_cast<std::ptrdiff_t>(d);
                index_order_or_stop(o, [&](std::uint32_t s) {
                    return static_cast<double>(in.ret_sum(i, static_cast<std::ptrdiff_t>(s)));
                });
            }
        }
    }
    return t;
}

// Population statistics over the non-NaN values of a series.
struct SeriesSummary {
    double mean = kNaN;
    double sigma = kNaN;
};

inline SeriesSummary summarize(const std::vector<double>& x) {
    SeriesSummary r;
    double sum = 0.0;
    std::size_t n = 0;
    for (double v : x)
        if (!std::isnan(v)) {
            sum += v;
            ++n;
        }
    if (n == 0) return r;
    r.mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (double v : x)
        if (!std::isnan(v)) ss += (v - r.mean) * (v - r.mean);
    r.sigma = std::sqrt(ss / static_cast<double>(n));
    return r;
}

// Largest fall of the additive cumulative sum below its running peak (NaN dates add nothing).
inline double max_drawdown(const std::vector<double>& x) {
    double c = 0.0, peak = -std::numeric_limits<double>::infinity(), dd = 0.0;
    for (double v : x) {
        if (!std::isnan(v)) c += v;
        peak = std::max(peak, c);
        dd = std::max(dd, peak - c);
    }
    return dd;
}

inline double sharpe(const SeriesSummary& s) {
    if (std::isnan(s.mean) || std::isnan(s.sigma) || s.sigma <= 1e-12) return kNaN;
    return s.mean / s.sigma * 15.811388300841896;
}

inline std::array<double, kMetricCount> metrics_of(const std::vector<double>& ic, const std::vector<double>& ls,
                                                   const std::vector<double>& h, const std::vector<double>& ratio,
                                                   std::size_t D, std::uint64_t gap) {
    std::array<double, kMetricCount> m;
    m.fill(kNaN);
    m[5] = static_cast<double>(D);
    if (D == 0) return m;
    const SeriesSummary sic = summarize(ic);
    m[0] = sic.mean;
    if (!std::isnan(sic.mean) && !std::isnan(sic.sigma) && sic.sigma > 1e-12)
        m[1] = std::sqrt(250.0 / static_cast<double>(gap)) * (std::fabs(sic.mean) / sic.sigma);
    const SeriesSummary sls = summarize(ls);
    m[2] = sls.mean * 250.0;
    m[3] = sharpe(sls);
    m[4] = max_drawdown(ls);
    m[6] = summarize(ratio).mean;
    const SeriesSummary sh = summarize(h);
    m[7] = sh.mean * 250.0;
    m[8] = sharpe(sh);
    m[9] = max_drawdown(h);
    return m;
}

template <class T>
FactorResult backtest_factor(const Inputs<T>& in, const SharedTables& tab, std::size_t P, std::size_t f) {
    const std::size_t D = tab.D, S = tab.S;
    const std::uint64_t gap = in.gap, pn = in.portf_num;
    std::vector<double> ls(D, 0.0), h(D, 0.0), ratio(D, kNaN);
    FactorResult res;
    res.ic.assign(P, kNaN);
    // With more groups than stocks no date reaches `portf_num` eligible stocks.
    if (pn > S) {
        res.metrics = metrics_of(res.ic, ls, h, ratio, D, gap);
        return res;
    }
    const std::size_t groups = static_cast<std::size_t>(pn);
    std::vector<T> v(S);
    std::vector<std::uint32_t> order(S);
    std::vector<unsigned char> elig(S, 0), mark(S, 0);
    std::vector<double> ic_rank(S, kNaN), gsum(groups, 0.0);
    std::vector<std::uint64_t> gcnt(groups, 0);
    std::vector<double> xs, ys;
    xs.reserve(S);
    ys.reserve(S);
    double A = 0.0;
    std::uint64_t G = 0;
    std::size_t formed = std::numeric_limits<std::size_t>::max();
    std::size_t numbered = 0;  // stocks before the first NaN of the formation order
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t d = 0; d < D; ++d) {
        if ((d % 32 == 0 || S >= kLargeDate) && stop.stop_requested()) return res;  // the block is dropped
        const std::size_t p = static_cast<std::size_t>(static_cast<std::uint64_t>(d) / gap);
        const std::size_t a = d - static_cast<std::size_t>(static_cast<std::uint64_t>(d) % gap);
        const bool end = period_end(d, gap);
        if (a != formed) {
            for (std::size_t s = 0; s < S; ++s) v[s] = in.factors(a, s, f);
            std::iota(order.begin(), order.end(), std::uint32_t{0});
            index_order_or_stop(order, [&](std::uint32_t s) { return static_cast<double>(v[s]); });
            if (stop.stop_requested()) return res;
            numbered = 0;
            while (numbered < S && !std::isnan(v[order[numbered]])) ++numbered;
            formed = a;
        }
        const unsigned char* tr = tab.tradable.data() + a * S;
        const unsigned char* va = tab.valid.data() + d * S;
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < numbered; ++i) {
            const std::uint32_t s = order[i];
            elig[s] = static_cast<unsigned char>(tr[s] & va[s]);
            n += elig[s];
        }
        if (n < pn) continue;
        std::fill(gsum.begin(), gsum.end(), 0.0);
        std::fill(gcnt.begin(), gcnt.end(), 0);
        std::uint64_t k = 0;
        if (end) {
            std::fill(mark.begin(), mark.end(), 0);
            std::fill(ic_rank.begin(), ic_rank.end(), kNaN);
        }
        const auto di = static_cast<std::ptrdiff_t>(d);
        const double nd = static_cast<double>(n), pnd = static_cast<double>(pn);
        std::uint64_t c = 0;
        for (std::size_t i = 0; i < numbered;) {
            std::size_t j = i + 1;
            while (j < numbered && v[order[j]] == v[order[i]]) ++j;
            std::uint64_t m = 0;
            for (std::size_t q = i; q < j; ++q) m += elig[order[q]];
            if (m > 0) {
                const double r = (2.0 * static_cast<double>(c) + static_cast<double>(m) + 1.0) * 0.5;
                double gd = std::ceil((r / nd) * pnd);
                if (!(gd >= 1.0)) gd = 1.0;
                if (gd > pnd) gd = pnd;
                const std::size_t g = static_cast<std::size_t>(gd) - 1;
                for (std::size_t q = i; q < j; ++q) {
                    const std::uint32_t s = order[q];
                    if (!elig[s]) continue;
                    const auto si = static_cast<std::ptrdiff_t>(s);
                    gsum[g] += static_cast<double>(in.ret(di, si));
                    gcnt[g] += 1;
                    if (end && !std::isnan(in.ret_sum(di, si))) {
                        mark[s] = 1;
                        ic_rank[s] = r;
                        ++k;
                    }
                }
                c += m;
            }
            i = j;
        }
        if (end) {
            double ic = kNaN;
            if (k >= 2) {
                xs.clear();
                ys.clear();
                const auto& o = tab.target_order[d];
                std::uint64_t c2 = 0;
                for (std::size_t i = 0; i < o.size();) {
                    const T key = in.ret_sum(di, static_cast<std::ptrdiff_t>(o[i]));
                    if (std::isnan(key)) break;
                    std::size_t j = i + 1;
                    while (j < o.size() && in.ret_sum(di, static_cast<std::ptrdiff_t>(o[j])) == key) ++j;
                    std::uint64_t m2 = 0;
                    for (std::size_t q = i; q < j; ++q) m2 += mark[o[q]];
                    if (m2 > 0) {
                        const double t = (2.0 * static_cast<double>(c2) + static_cast<double>(m2) + 1.0) * 0.5;
                        for (std::size_t q = i; q < j; ++q)
                            if (mark[o[q]]) {
                                xs.push_back(ic_rank[o[q]]);
                                ys.push_back(t);
                            }
                        c2 += m2;
                    }
                    i = j;
                }
                const std::size_t kk = xs.size();
                if (kk >= 2) {
                    double sx = 0.0, sy = 0.0;
                    for (std::size_t q = 0; q < kk; ++q) {
                        sx += xs[q];
                        sy += ys[q];
                    }
                    const double mx = sx / static_cast<double>(kk), my = sy / static_cast<double>(kk);
                    double sxx = 0.0, syy = 0.0, sxy = 0.0;
                    for (std::size_t q = 0; q < kk; ++q) {
                        const double dx = xs[q] - mx, dy = ys[q] - my;
                        sxx += dx * dx;
                        syy += dy * dy;
                        sxy += dx * dy;
                    }
                    if (sxx > 1e-12 && syy > 1e-12) ic = sxy / (std::sqrt(syy) * std::sqrt(sxx));
                }
            }
            res.ic[p] = ic;
            if (!std::isnan(ic)) {
                A += ic;
                G += 1;
            }
        }
        const bool flip = G > 0 && A / static_cast<double>(G) < 0.0;
        const std::size_t long_g = flip ? 0 : groups - 1, short_g = flip ? groups - 1 : 0;
        const double lm = gcnt[long_g] ? gsum[long_g] / static_cast<double>(gcnt[long_g]) : 0.0;
        const double sm = gcnt[short_g] ? gsum[short_g] / static_cast<double>(gcnt[short_g]) : 0.0;
        ls[d] = lm - sm;
        h[d] = lm - static_cast<double>(in.index_ret[di]);
        ratio[d] = tab.universe[d] ? nd / static_cast<double>(tab.universe[d]) : kNaN;
    }
    res.metrics = metrics_of(res.ic, ls, h, ratio, D, gap);
    return res;
}

struct BacktestOutput {
    std::size_t F = 0, P = 0;
    std::vector<double> metrics;  // (F, 10) row-major
    std::vector<double> ic;       // (P, F) row-major
};

// Runs every factor, one task per factor on the pool the caller runs in (from a plain thread:
// the process-wide default pool). Shapes are already validated.
template <class T>
BacktestOutput backtest_block(const Inputs<T>& in) {
    const std::size_t D = static_cast<std::size_t>(in.factors.n0), S = static_cast<std::size_t>(in.factors.n1),
                      F = static_cast<std::size_t>(in.factors.n2);
    BacktestOutput out;
    out.F = F;
    out.P = static_cast<std::size_t>(static_cast<std::uint64_t>(D) / in.gap);
    out.metrics.assign(F * kMetricCount, kNaN);
    out.ic.assign(out.P * F, kNaN);
    if (F == 0) return out;
    if (D == 0) {
        // No date: every metric but the date count is undefined, and nothing is read.
        for (std::size_t f = 0; f < F; ++f) out.metrics[f * kMetricCount + 5] = 0.0;
        return out;
    }
    // Once the call is stopped (Ctrl-C) the factors not yet begun are skipped and the block is
    // returned unfinished, to be dropped.
    const common::StopToken stop = common::current_stop_token();
    const SharedTables tab = build_tables(in, D, S);
    if (stop.stop_requested()) return out;
    std::vector<FactorResult> results(F);
    auto body = [&](std::size_t f) {
        if (stop.stop_requested()) return;
        const common::StopScope scope(stop);
        results[f] = backtest_factor(in, tab, out.P, f);
    };
    if (common::detail::current_pool_slot() != 0) common::parallel_for_index(0, F, body);
    else common::default_pool().run([&] { common::parallel_for_index(0, F, body); });
    if (stop.stop_requested()) return out;
    for (std::size_t f = 0; f < F; ++f) {
        std::copy(results[f].metrics.begin(), results[f].metrics.end(), out.metrics.begin() + f * kMetricCount);
        for (std::size_t p = 0; p < out.P; ++p) out.ic[p * F + f] = results[f].ic[p];
    }
    return out;
}

}  // namespace zb::backtest
