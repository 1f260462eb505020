// Legacy quantile backtest and ordinal ranks.
#include "factor/pipeline/legacy_backtest.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/stop_token.hpp"

namespace zb::redo_r4 {
namespace {

// Backtests factors one at a time: for each factor layer it picks evaluation dates, ranks the
// eligible stocks, and derives a rank correlation per period and ten group returns per date.
// legacy_backtest_block checks shapes and limits, then hands one shared Scratch to evaluate_factor
// for layer after layer; evaluate_factor relies on those checks. A single rank_order result of the
// factor serves both the correlation and the groups, and portfolio_metrics condenses the
// long-short and hedged series into the result row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrt250 = 15.811388300841896;
constexpr std::size_t kGroups = 10;
constexpr std::size_t kVarietyNeeded = 10;

// Order key of a float32 under the total order used for ranking: numbers by value (-0.0 and 0.0
// equal), every NaN after every number and all NaNs equal. Unsigned comparison of the keys is
// that order.
inline std::uint32_t order_key(float v) noexcept {
    if (std::isnan(v)) return 0xFFFFFFFFu;
    if (v == 0.0f) v = 0.0f;  // -0.0 ties with 0.0
    std::uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    // Negative floats grow in bit pattern as they fall in value, so their bits are inverted, while
    // positives get the top bit: -2.0 gives 0x3FFFFFFF, -1.0 gives 0x407FFFFF, 1.0 gives
    // 0xBF800000.
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Sorts m values into rank order: out[q] = (order key << 32) | index, ascending, so equal values
// (and NaNs among themselves) come in index order. A stable LSD radix sort over the key's three
// 11-bit digits (the input is in index order); small inputs use a plain sort of the same keys.
// Both give the one order the packed keys define.
void rank_order(const float* v, std::size_t m, std::vector<std::uint64_t>& out, std::vector<std::uint64_t>& tmp) {
    out.resize(m);
    for (std::size_t i = 0; i < m; ++i)
        out[i] = (static_cast<std::uint64_t>(order_key(v[i])) << 32) | static_cast<std::uint64_t>(i);
    // Short inputs avoid clearing and summing 3 * 2048 counters. m == 0 also ends here, so out[0]
    // below exists.
    if (m < 128) {
        std::sort(out.begin(), out.end());
        return;
    }
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    static thread_local std::array<std::array<std::size_t, kBuckets>, 3> count;
    // The counters are thread_local and outlive the call, so the previous call's counts must be
    // wiped first.
    for (auto& c : count) c.fill(0);
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t key = static_cast<std::uint32_t>(out[i] >> 32);
        ++count[0][key & (kBuckets - 1)];
        ++count[1][(key >> kBits) & (kBuckets - 1)];
        ++count[2][key >> (2 * kBits)];
    }
    tmp.resize(m);
    for (int pass = 0; pass < 3; ++pass) {
        auto& c = count[static_cast<std::size_t>(pass)];
        const int shift = 32 + pass * kBits;
        // A digit shared by every key moves nothing.
        const std::size_t first = (out[0] >> shift) & (kBuckets - 1);
        if (c[first] == m) continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::size_t n = c[b];
            c[b] = sum;
            sum += n;
        }
        // Walking forward keeps equal digits in their earlier order; later passes depend on that
        // to preserve what the lower digits sorted.
        for (std::size_t i = 0; i < m; ++i) tmp[c[(out[i] >> shift) & (kBuckets - 1)]++] = out[i];
        out.swap(tmp);
    }
}

inline std::uint32_t packed_index(std::uint64_t p) noexcept { return static_cast<std::uint32_t>(p); }

inline bool finite(float v) noexcept { return std::isfinite(v); }

// Mean, population deviation and the derived metrics of a series, counting non-NaN terms only.
struct SeriesMoments {
    std::size_t count = 0;
    double mean = kNaN;
};

SeriesMoments mean_of(const std::vector<double>& v) {
    SeriesMoments m;
    double s = 0.0;
    for (double x : v)
        if (!std::isnan(x)) {
            s += x;
            ++m.count;
        }
    if (m.count > 0) m.mean = s / static_cast<double>(m.count);
    return m;
}

double sum_sq_dev(const std::vector<double>& v, double mean) {
    double s = 0.0;
    for (double x : v)
        if (!std::isnan(x)) {
            const double d = x - mean;
            s += d * d;
        }
    return s;
}

// Annualized return, Sharpe ratio and maximum drawdown of a per-position return series.
void portfolio_metrics(const std::vector<double>& series, double& ann, double& sharpe, double& mdd) {
    const SeriesMoments m = mean_of(series);
    ann = m.count > 0 ? m.mean * 250.0 : kNaN;
    sharpe = kNaN;
    if (m.count >= 2) {
        const double v = sum_sq_dev(series, m.mean) / static_cast<double>(m.count - 1);
        if (v >= 0.0) {
            const double sd = std::sqrt(v);
            // A nearly constant series would divide by rounding noise, so its Sharpe ratio stays
            // NaN.
            if (sd > 1e-12) sharpe = m.mean / sd * kSqrt250;
        }
    }
    // Drawdown runs on the plain running sum, not on compounded wealth, and the peak starts at 0
    // so an opening loss counts. Returns 0.02, -0.03, 0.01 sum to 0.02, -0.01, 0.00 and give 0.03.
    double s = 0.0, peak = 0.0, dd = 0.0;
    for (double x : series) {
        if (!std::isnan(x)) s += x;
        if (s > peak) peak = s;
        const double here = peak - s;
        if (here > dd) dd = here;
    }
    mdd = dd;
}

// Whether layer k holds at least ten distinct finite values (by bit pattern) before the last date.
bool passes_variety_gate(const BlockViewF32& F, std::size_t k) {
    std::array<std::uint32_t, kVarietyNeeded> seen{};
    std::size_t n_seen = 0;
    const std::size_t D = F.n0, S = F.n1;
    // The last date is left out because evaluation reads factor values at tp - 1 or earlier.
    // Writing t + 1 < D also keeps D == 0 from wrapping.
    for (std::size_t t = 0; t + 1 < D; ++t) {
        for (std::size_t j = 0; j < S; ++j) {
            const float v = F(t, j, k);
            if (!finite(v)) continue;
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            bool known = false;
            for (std::size_t q = 0; q < n_seen; ++q)
                if (seen[q] == bits) {
                    known = true;
                    break;
                }
            if (known) continue;
            seen[n_seen++] = bits;
            if (n_seen >= kVarietyNeeded) return true;
        }
    }
    return false;
}

// Per-factor working buffers, sized once for S stocks.
struct Scratch {
    std::vector<float> x, y, z;
    std::vector<std::uint64_t> order_x, order_z, tmp;
    std::vector<std::size_t> rank_x, rank_z;
    std::vector<double> avg_rank;
    explicit Scratch(std::size_t S) {
        x.reserve(S);
        y.reserve(S);
        z.reserve(S);
        order_x.reserve(S);
        order_z.reserve(S);
        tmp.reserve(S);
        rank_x.resize(S);
        rank_z.resize(S);
        avg_rank.resize(S);
    }
};

// Returns the default row when there are too few dates, too little variety or no evaluation date.
// Otherwise one pass over the dates collects ICs, group means and coverage, and the rest reduces
// them to metrics.
LegacyBacktestRow evaluate_factor(const LegacyBacktestInputs& in, std::size_t k, Scratch& sc) {
    LegacyBacktestRow row;
    const BlockViewF32& F = in.factors;
    const std::size_t D = F.n0, S = F.n1;
    if (D < 2 || !passes_variety_gate(F, k)) return row;

    // Evaluation positions.
    std::vector<std::size_t> pos;
    // Position t trades on the factor row of t - 1, so date 0 can't qualify, nor can a date whose
    // previous row has no finite value.
    for (std::size_t t = 1; t < D; ++t) {
        if (!(in.dates[t] > in.backtest_start)) continue;
        bool any = false;
        for (std::size_t j = 0; j < S && !any; ++j) any = finite(F(t - 1, j, k));
        if (any) pos.push_back(t);
    }
    const std::size_t n = pos.size();
    if (n == 0) return row;

    const std::uint64_t gap = in.gap;
    std::vector<double> ic64;
    std::vector<std::array<double, kGroups>> G(n);
    std::vector<double> ratio(n, kNaN);
    std::size_t s = 0, r = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t tp = pos[p];
        // A new period starts every gap positions and freezes the factor and restriction rows
        // until the next. With gap 5, positions 0 to 4 read the row before pos[0], and position 5
        // moves on.
        if (p % gap == 0) s = r = tp - 1;
        sc.x.clear();
        sc.y.clear();
        sc.z.clear();
        for (std::size_t j = 0; j < S; ++j) {
            const float xv = F(s, j, k);
            if (!finite(xv)) continue;
            const float mv = in.restriction(static_cast<std::ptrdiff_t>(r), static_cast<std::ptrdiff_t>(j));
            if (!(finite(mv) && mv == 0.0f)) continue;
            const float yv = in.ret(static_cast<std::ptrdiff_t>(tp), static_cast<std::ptrdiff_t>(j));
            if (!finite(yv)) continue;
            sc.x.push_back(xv);
            sc.y.push_back(yv);
            // z may be NaN: unlike x and y it doesn't filter the stock, and order_key ranks it
            // after the numbers.
            sc.z.push_back(in.ret_sum(static_cast<std::ptrdiff_t>(tp), static_cast<std::ptrdiff_t>(j)));
        }
        const std::size_t m = sc.x.size();
        // Trailing positions that don't fill a period yield no IC: with 12 positions and gap 5,
        // only positions 4 and 9 do.
        const bool ends_period = (p + 1) % gap == 0;
        const bool portfolio = m >= kGroups;

        // x in rank order (x is finite here), shared by the IC and the quantile groups.
        if ((ends_period && m >= 2) || portfolio) rank_order(sc.x.data(), m, sc.order_x, sc.tmp);

        if (ends_period) {
            double ic = kNaN;
            if (m >= 2) {
                rank_order(sc.z.data(), m, sc.order_z, sc.tmp);
                for (std::size_t q = 0; q < m; ++q) {
                    sc.rank_x[packed_index(sc.order_x[q])] = q;
                    sc.rank_z[packed_index(sc.order_z[q])] = q;
                }
                // The sum can reach m(m^2 - 1) / 3, which outgrows 64 bits once m is in the
                // millions.
                unsigned __int128 sum = 0;
                for (std::size_t q = 0; q < m; ++q) {
                    const std::size_t a = sc.rank_z[q], b = sc.rank_x[q];
                    const unsigned __int128 d = a > b ? a - b : b - a;
                    sum += d * d;
                }
                ic = rank_ic_from_sum(sum, m);
            }
            // A period with under two stocks still gets an entry, with a NaN IC, so dates and
            // values stay paired.
            row.ic_dates.push_back(in.dates[tp]);
            row.ic_values.push_back(static_cast<float>(ic));
            ic64.push_back(ic);
        }

        auto& g = G[p];
        // Dates with fewer than ten stocks keep zeros in all groups and so count as zero return in
        // the long-short series, while their ratio stays NaN and drops out of ratio_mean.
        g.fill(0.0);
        if (portfolio) {
            // Counts stocks unrestricted on the day before tp, with or without a factor value;
            // inside a longer period this row differs from r.
            std::size_t c = 0;
            for (std::size_t j = 0; j < S; ++j)
                if (in.restriction(static_cast<std::ptrdiff_t>(tp - 1), static_cast<std::ptrdiff_t>(j)) == 0.0f) ++c;
            if (c > 0) ratio[p] = static_cast<double>(m) / static_cast<double>(c);
            // Average 1-based ranks of runs of equal x.
            std::size_t i = 0;
            while (i < m) {
                std::size_t e = i + 1;
                while (e < m && (sc.order_x[e] >> 32) == (sc.order_x[i] >> 32)) ++e;
                // A tie run at positions 2 and 3 has i = 2 and e = 4, so both stocks get (3 + 4) /
                // 2 = 3.5 and share a group.
                const double avg = static_cast<double>((i + 1) + e) / 2.0;
                for (std::size_t q = i; q < e; ++q) sc.avg_rank[packed_index(sc.order_x[q])] = avg;
                i = e;
            }
            std::array<double, kGroups> sum{};
            std::array<std::size_t, kGroups> cnt{};
            const double md = static_cast<double>(m);
            for (std::size_t q = 0; q < m; ++q) {
                // avg_rank is indexed like y, not in rank order. With m = 20, rank 1 gives 0.5 and
                // group 0, rank 7 gives 3.5 and group 3, and rank 20 gives 10, capped at group 9.
                const double gv = std::floor(sc.avg_rank[q] / md * 10.0);
                std::size_t gi = 0;
                if (gv >= 9.0) gi = 9;
                else if (gv > 0.0) gi = static_cast<std::size_t>(gv);
                sum[gi] += static_cast<double>(sc.y[q]);
                cnt[gi] += 1;
            }
            // Ties can leave a group empty; it then keeps the 0.0 set above instead of dividing by
            // zero.
            for (std::size_t q = 0; q < kGroups; ++q)
                if (cnt[q] > 0) g[q] = sum[q] / static_cast<double>(cnt[q]);
        }
    }

    // Legs.
    double A0 = 0.0, A9 = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
        A0 += G[p][0];
        A9 += G[p][9];
    }
    // The direction is fixed once for the whole series from the group totals; on a tie group 9 is
    // the long leg.
    const std::size_t lg = A0 > A9 ? 0 : 9;
    const std::size_t sg = A0 > A9 ? 9 : 0;
    std::vector<double> LS(n), H(n);
    for (std::size_t p = 0; p < n; ++p) {
        LS[p] = G[p][lg] - G[p][sg];
        H[p] = G[p][lg] - static_cast<double>(in.index_ret[static_cast<std::ptrdiff_t>(pos[p])]);
    }

    // IC metrics.
    const SeriesMoments icm = mean_of(ic64);
    row.IC_mean = icm.mean;
    row.IR = kNaN;
    if (icm.count > 0) {
        // Divides by count, whereas the Sharpe ratio uses count - 1. IR then scales by the number
        // of ICs in 250 positions, so gap 5 gives sqrt(50).
        const double sigma = std::sqrt(sum_sq_dev(ic64, icm.mean) / static_cast<double>(icm.count));
        if (sigma > 1e-12)
            row.IR = std::fabs(icm.mean) / sigma * std::sqrt(250.0 / static_cast<double>(gap));
    }
    portfolio_metrics(LS, row.annualized_return, row.sharpe_ratio, row.max_drawdown);
    row.date_size = static_cast<double>(n);
    row.ratio_mean = mean_of(ratio).mean;
    portfolio_metrics(H, row.hedge_annualized_return, row.hedge_annualized_sharpe_ratio, row.hedge_max_drawdown);
    return row;
}

}  // namespace

// Zero-based ranks by value, ties broken by position: {3, 1, 3} gives {1, 0, 2}. The packed 32-bit
// index decides when the comparison sort takes over.
std::vector<std::size_t> ordinal_ranks_f32(const std::vector<float>& values) {
    std::vector<std::size_t> out(values.size());
    if (values.size() > std::numeric_limits<std::uint32_t>::max()) {
        // Indices beyond 32 bits: the same order through a comparison on (key, index).
        std::vector<std::size_t> idx(values.size());
        for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
            const std::uint32_t ka = order_key(values[a]), kb = order_key(values[b]);
            return ka != kb ? ka < kb : a < b;
        });
        for (std::size_t q = 0; q < idx.size(); ++q) out[idx[q]] = q;
        return out;
    }
    std::vector<std::uint64_t> order, tmp;
    rank_order(values.data(), values.size(), order, tmp);
    for (std::size_t q = 0; q < order.size(); ++q) out[packed_index(order[q])] = q;
    return out;
}

unsigned __int128 squared_rank_difference(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
    unsigned __int128 sum = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned __int128 d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        sum += d * d;
    }
    return sum;
}

// Spearman's formula for ranks without ties, which ordinal ranks satisfy. Needs m >= 2, since m =
// 1 makes the denominator 0. Reversed ranks with m = 2 have sum 2, so 1 - 12 / 6 = -1.
double rank_ic_from_sum(unsigned __int128 sum_d2, std::size_t m) {
    const unsigned __int128 mm = m;
    const unsigned __int128 den = (mm * mm - 1) * mm;
    const unsigned __int128 num = 6 * sum_d2;
    return 1.0 - static_cast<double>(num) / static_cast<double>(den);
}

// Reports failures through out.error, since noexcept would turn an escaping exception into
// termination. Rows follow factor order, and a stop or an allocation failure clears those already
// finished.
LegacyBacktestOutcome legacy_backtest_block(const LegacyBacktestInputs& in) noexcept {
    LegacyBacktestOutcome out;
    const std::size_t D = in.factors.n0, S = in.factors.n1, K = in.factors.n2;
    auto is_ds = [&](const ArrayView2<float>& v) {
        return v.rows >= 0 && v.cols >= 0 && static_cast<std::size_t>(v.rows) == D &&
               static_cast<std::size_t>(v.cols) == S;
    };
    if (!is_ds(in.ret) || !is_ds(in.ret_sum) || !is_ds(in.restriction) || in.date_count != D ||
        in.index_ret.len < 0 || static_cast<std::size_t>(in.index_ret.len) != D) {
        out.error = kBacktestShapeMismatch;
        return out;
    }
    // gap is a modulus and a divisor in evaluate_factor.
    if (in.gap == 0) {
        out.error = kBacktestZeroGap;
        return out;
    }
    // rank_order packs the stock index into 32 bits.
    if (S > std::numeric_limits<std::uint32_t>::max()) {
        out.error = "legacy backtest: too many stocks";
        return out;
    }
    try {
        out.rows.reserve(K);
        Scratch sc(D < 2 ? 0 : S);
        const common::StopToken stop = common::current_stop_token();
        for (std::size_t k = 0; k < K; ++k) {
            if (stop.stop_requested()) {  // per factor: one factor is a pass over the whole panel
                out.rows.clear();
                out.error = common::stopped().message;
                return out;
            }
            out.rows.push_back(evaluate_factor(in, k, sc));
        }
    } catch (const std::bad_alloc&) {
        out.rows.clear();
        out.error = "legacy backtest: not enough memory";
    } catch (const std::length_error&) {
        out.rows.clear();
        out.error = "legacy backtest: not enough memory";
    }
    return out;
}

}  // namespace zb::redo_r4
