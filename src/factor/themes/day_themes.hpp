// Daily themes: seeded k-means++ and Lloyd clustering of the standardized summary rows of one
// window, with per-theme statistics, ranks within the theme, centre distances and soft membership.
// These routines keep their own constants (8 restarts, seeds 42 + 997 r, at most 80 passes, seeding
// floor 1e-12, empty centres keep their place); the generator, matrix and distance helpers are the
// shared clustering primitives. Python-free and reentrant.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "factor/themes/theme_clustering.hpp"
#include "factor/themes/day_features.hpp"

namespace zb::themex {

using zb::theme::ClusterLcg;
using zb::theme::kMaxF64;
using zb::theme::Mat;
using zb::theme::sq_dist;

// Groups the stocks of one window into themes and describes each group. cluster_day_themes keeps
// the stocks whose summary row is fully finite, standardizes the columns, runs theme_seed and
// theme_lloyd for each restart and keeps the result with the lowest inertia. It then maps labels
// back to stock positions, computes theme statistics from the raw features and calls
// rank_within_theme. soft_membership stands apart and turns one row of distances into
// probabilities. Excluded stocks keep their place, with label -1, infinite distances and NaN
// ranks.
struct ThemeClustering {
    std::vector<int64_t> labels;
    // In standardized units, so they cannot be compared with raw features.
    std::vector<double> centers;  // n_clusters x summary_dim
    std::vector<double> theme_ret_mean, theme_dispersion, theme_buy_ratio, theme_net_flow,
        theme_log_amt, theme_vol, theme_range, theme_close_location, theme_flow_efficiency,
        theme_book_pressure, theme_amount, theme_breadth, theme_leader_gap, theme_skewness,
        theme_amt_share;
    // One row per theme and one column per segment, row-major.
    std::vector<double> theme_seg_ret, theme_seg_net_flow, theme_seg_amt_share, theme_seg_depth;
    std::vector<double> ret_rank, flow_rank, buy_ratio_rank;
    std::vector<double> distances;  // n_stocks x n_clusters
    // Can be less than the requested k, and stays 0 when no stock has a usable row; use it as the
    // stride of distances.
    uint64_t n_clusters = 0;
};

// The two arrays run from nearest to farthest and are padded with NaN when there are fewer than
// five centres; probs keeps the order of the centres.
struct SoftMembership {
    std::vector<double> probs;
    std::array<double, 5> nearest_dists{};
    std::array<double, 5> top_probs{};
    uint64_t second_index = 0;
};

// Rank p of m members becomes p / (m - 1), so the lowest value gets 0 and the highest 1: values
// 0.01, 0.03, 0.02 in one theme give 0, 1, 0.5. Unlabelled stocks and non-finite values stay NaN
// and do not count in m.
inline std::vector<double> rank_within_theme(const std::vector<double>& values,
                                             const std::vector<int64_t>& labels, uint64_t n_clusters) {
    const std::size_t n = std::min(values.size(), labels.size());
    std::vector<double> out(values.size(), kNaN);
    std::vector<std::vector<std::size_t>> members(n_clusters);
    for (std::size_t s = 0; s < n; ++s)
        if (labels[s] >= 0 && static_cast<uint64_t>(labels[s]) < n_clusters && std::isfinite(values[s]))
            members[static_cast<std::size_t>(labels[s])].push_back(s);
    for (auto& m : members) {
        // Equal values are ordered by stock index and so get different ranks; the stable sort
        // keeps that repeatable.
        std::stable_sort(m.begin(), m.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
        // A lone member takes the middle rank, which also avoids 0 / 0 below.
        if (m.size() == 1) { out[m[0]] = 0.5; continue; }
        for (std::size_t p = 0; p < m.size(); ++p)
            out[m[p]] = static_cast<double>(p) / static_cast<double>(m.size() - 1);
    }
    return out;
}

// A softmax over negated distances. Distances 1 and 2 give weights 1 and 0.368, hence
// probabilities of about 0.731 and 0.269.
inline SoftMembership soft_membership(const double* distances, std::size_t n) {
    SoftMembership r;
    r.nearest_dists.fill(kNaN);
    r.top_probs.fill(kNaN);
    r.probs.assign(n, 0.0);
    if (n == 0) return r;
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort needs a strict weak ordering, which a plain < does not give once a NaN is
    // present. Ties keep the lower centre index first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return zb::nan_last_less(distances[a], distances[b]);
    });
    const double dmin = distances[order[0]];
    double sum = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        const double d = distances[c];
        // Subtracting dmin leaves the ratios unchanged but gives the nearest centre weight 1, so
        // large distances cannot all underflow to 0.
        r.probs[c] = std::isfinite(d) ? std::exp(-(d - dmin)) : 0.0;
        sum += r.probs[c];
    }
    // With no finite distance the sum is 0 and the probabilities stay 0 rather than becoming NaN.
    if (sum > 0.0)
        for (double& p : r.probs) p /= sum;
    for (std::size_t i = 0; i < 5 && i < n; ++i) {
        r.nearest_dists[i] = distances[order[i]];
        r.top_probs[i] = r.probs[order[i]];
    }
    // With a single centre there is no runner-up, and 0 names that centre itself.
    r.second_index = n >= 2 ? order[1] : 0;
    return r;
}

namespace detail {

// k-means++ seeding with the daily-theme floor (total <= 1e-12 picks row 0 without a draw).
inline Mat theme_seed(const Mat& z, std::size_t K, uint64_t seed, std::vector<double>& w) {
    const std::size_t u = z.rows, d = z.cols;
    ClusterLcg g(seed);
    Mat c(K, d);
    std::vector<std::size_t> chosen(K, 0);
    const double prod = g.next() * static_cast<double>(u);
    // Converting a double outside the range of uint64_t is undefined, hence the bounds on both
    // sides; the remainder below then keeps the index inside the rows.
    const uint64_t idx = prod >= 18446744073709551615.0 ? UINT64_MAX : (prod > 0.0 ? static_cast<uint64_t>(prod) : 0);
    chosen[0] = static_cast<std::size_t>(idx % u);
    w.assign(u, kMaxF64);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t k = 1; k < K; ++k) {
        if (stop.stop_requested()) break;  // one pass over the rows a centre; a stopped call drops the day
        const double* last = z.row(chosen[k - 1]);
        // w[p] is the squared distance to the nearest centre chosen so far. Comparing with the
        // latest centre is enough, since the earlier ones are already in the minimum.
        for (std::size_t p = 0; p < u; ++p) {
            const double e = sq_dist(z.row(p), last, d);
            if (e < w[p]) w[p] = e;
        }
        double total = 0.0;
        for (std::size_t p = 0; p < u; ++p) total += w[p];
        std::size_t pick = 0;
        if (!(total <= 1e-12)) {
            // Picks a row with probability proportional to w. For w = 1, 0, 3 and a draw of 0.5, t
            // is 2, the running sums are 1, 1, 4, and row 2 is taken.
            const double t = g.next() * total;
            double run = 0.0;
            for (std::size_t p = 0; p < u; ++p) {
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

// Lloyd passes (at most 80); a centre without rows keeps its position. Returns the inertia; 0 once
// the call's stop token is set (looked at every ~2^16 distance terms; the caller drops the day).
inline double theme_lloyd(const Mat& z, Mat& cen, std::vector<int64_t>& labels) {
    const std::size_t u = z.rows, d = z.cols, K = cen.rows;
    // The first pass is compared with label 0, so if each row lands on centre 0 the loop ends
    // after a single update.
    labels.assign(u, 0);
    std::vector<std::size_t> count(K);
    Mat acc(K, d);
    const common::StopToken stop = common::current_stop_token();
    // The extra 1 counts the row itself. With 8 centres and 17 columns a row costs 137, so the
    // token is read about every 479 rows.
    const std::size_t per_row = K * d + 1;
    std::size_t work = 0;
    for (int it = 0; it < 80; ++it) {
        bool changed = false;
        for (std::size_t p = 0; p < u; ++p) {
            work += per_row;
            if (work >= (std::size_t{1} << 16)) {
                if (stop.stop_requested()) return 0.0;
                work = 0;
            }
            double best = kMaxF64;
            int64_t lab = 0;
            bool any = false;
            for (std::size_t c = 0; c < K; ++c) {
                const double e = sq_dist(z.row(p), cen.row(c), d);
                // The flag accepts centre 0 whatever its distance, so a label is always set. The
                // strict comparison gives ties to the lower index, which leaves a duplicate centre
                // without rows.
                if (!any || e < best) { best = e; lab = static_cast<int64_t>(c); any = true; }
            }
            if (lab != labels[p]) { labels[p] = lab; changed = true; }
        }
        std::fill(acc.v.begin(), acc.v.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t p = 0; p < u; ++p) {
            const auto c = static_cast<std::size_t>(labels[p]);
            for (std::size_t j = 0; j < d; ++j) acc(c, j) += z(p, j);
            ++count[c];
        }
        for (std::size_t c = 0; c < K; ++c)
            if (count[c] > 0)
                for (std::size_t j = 0; j < d; ++j) cen(c, j) = acc(c, j) / static_cast<double>(count[c]);
        // Tested after the update, so the centres are the means of the final labels.
        if (!changed) break;
    }
    // Measured again, because the distances found during assignment belong to the centres before
    // their last move.
    double inertia = 0.0;
    for (std::size_t p = 0; p < u; ++p) inertia += sq_dist(z.row(p), cen.row(static_cast<std::size_t>(labels[p])), d);
    return inertia;
}

// Sum of the finite values of v over the members, divided by the member count.
inline double member_mean(const std::vector<double>& v, const std::vector<std::size_t>& m) {
    double s = 0.0;
    for (std::size_t i : m)
        if (std::isfinite(v[i])) s += v[i];
    return s / static_cast<double>(m.size());
}

}  // namespace detail

inline ThemeClustering cluster_day_themes(const StockDayFeatures& f, uint64_t k) {
    using namespace detail;
    ThemeClustering r;
    const std::size_t n = f.n_stocks;
    // Same fallback as in the extraction, so the stride matches the rows it wrote.
    const std::size_t D = (f.summary_dim == 3 || f.summary_dim == 7) ? f.summary_dim : 17;
    const std::size_t G = f.n_segments;
    r.labels.assign(n, -1);
    std::vector<std::size_t> valid;
    for (std::size_t s = 0; s < n; ++s) {
        const double* row = f.summary.data() + s * D;
        bool ok = true;
        for (std::size_t j = 0; j < D; ++j) ok = ok && std::isfinite(row[j]);
        // One non-finite column excludes the stock. Since log_amt is in each layout, a stock
        // without a positive amount gets no theme.
        if (ok) valid.push_back(s);
    }
    const std::size_t u = valid.size();
    if (u == 0) {
        r.ret_rank.assign(n, kNaN);
        r.flow_rank.assign(n, kNaN);
        r.buy_ratio_rank.assign(n, kNaN);
        // Centres, distances and theme statistics stay empty here and n_clusters stays 0, so
        // callers must check that before indexing them.
        return r;
    }
    Mat z(u, D);
    for (std::size_t i = 0; i < u; ++i)
        for (std::size_t j = 0; j < D; ++j) z(i, j) = f.summary[valid[i] * D + j];
    for (std::size_t j = 0; j < D; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < u; ++i) sum += z(i, j);
        const double mean = sum / static_cast<double>(u);
        double ss = 0.0;
        for (std::size_t i = 0; i < u; ++i) ss += (z(i, j) - mean) * (z(i, j) - mean);
        // The floor avoids division by zero in a constant column, whose entries then come out at
        // about 0 and have next to no effect on distances.
        const double sd = std::max(std::sqrt(ss / static_cast<double>(u)), 1e-12);
        for (std::size_t i = 0; i < u; ++i) z(i, j) = (z(i, j) - mean) / sd;
    }
    const std::size_t k_eff = static_cast<std::size_t>(std::min<uint64_t>(u, k));
    // No more clusters than usable rows, and at least one even for k = 0, which the seeding relies
    // on.
    const std::size_t K = std::max<std::size_t>(k_eff, 1);
    r.n_clusters = K;
    std::vector<double> w;
    double best = kMaxF64;
    Mat best_c;
    std::vector<int64_t> best_l, lab;
    const common::StopToken stop = common::current_stop_token();
    for (uint64_t rs = 0; rs < 8; ++rs) {
        // The first restart runs regardless, so best_c and best_l are filled before they are read
        // below.
        if (rs > 0 && stop.stop_requested()) break;  // a stopped call drops the day
        Mat c = theme_seed(z, K, 42 + 997 * rs, w);
        const double in = theme_lloyd(z, c, lab);
        // The first result is taken unconditionally; later ones must be strictly better, so a tie
        // keeps the earlier seed and the outcome is repeatable.
        if (rs == 0 || in < best) { best = in; best_c = c; best_l = lab; }
    }
    r.centers = best_c.v;
    for (std::size_t i = 0; i < u; ++i) r.labels[valid[i]] = best_l[i];
    // Excluded stocks keep infinity, which soft_membership turns into probability 0.
    r.distances.assign(n * K, std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < u; ++i)
        for (std::size_t c = 0; c < K; ++c) r.distances[valid[i] * K + c] = std::sqrt(sq_dist(z.row(i), best_c.row(c), D));

    std::vector<std::vector<std::size_t>> mem(K);
    for (std::size_t s = 0; s < n; ++s)
        if (r.labels[s] >= 0) mem[static_cast<std::size_t>(r.labels[s])].push_back(s);
    // Covers excluded stocks as well, so the theme shares can add up to less than 1.
    double market = 0.0;
    for (std::size_t s = 0; s < n; ++s)
        if (std::isfinite(f.amount[s])) market += f.amount[s];
    struct Pair { std::vector<double>* out; const std::vector<double>* in; };
    const Pair means[] = {{&r.theme_ret_mean, &f.ret}, {&r.theme_buy_ratio, &f.buy_ratio},
                          {&r.theme_net_flow, &f.net_flow}, {&r.theme_log_amt, &f.log_amt},
                          {&r.theme_vol, &f.intraday_vol}, {&r.theme_range, &f.range},
                          {&r.theme_close_location, &f.close_location},
                          {&r.theme_flow_efficiency, &f.flow_efficiency},
                          {&r.theme_book_pressure, &f.book_pressure}};
    for (const auto& p : means) p.out->assign(K, 0.0);
    r.theme_amount.assign(K, 0.0);
    r.theme_breadth.assign(K, 0.0);
    r.theme_dispersion.assign(K, kNaN);
    r.theme_skewness.assign(K, kNaN);
    r.theme_leader_gap.assign(K, 0.0);
    r.theme_amt_share.assign(K, kNaN);
    const Pair segm[] = {{&r.theme_seg_ret, &f.seg_ret}, {&r.theme_seg_net_flow, &f.seg_net_flow},
                         {&r.theme_seg_amt_share, &f.seg_amt_share},
                         {&r.theme_seg_depth, &f.seg_depth_imbalance}};
    for (const auto& p : segm) p.out->assign(K * G, 0.0);
    std::vector<double> rets;
    for (std::size_t c = 0; c < K; ++c) {
        const auto& m = mem[c];
        double amt = 0.0;
        for (std::size_t s : m)
            if (std::isfinite(f.amount[s])) amt += f.amount[s];
        r.theme_amount[c] = amt;
        r.theme_amt_share[c] = market > 0.0 ? amt / market : kNaN;
        // An empty theme keeps the values assigned above: zero means, breadth and leader gap, but
        // NaN dispersion and skewness.
        if (m.empty()) continue;
        const double mc = static_cast<double>(m.size());
        for (const auto& p : means) (*p.out)[c] = member_mean(*p.in, m);
        std::size_t up = 0;
        rets.clear();
        for (std::size_t s : m)
            if (std::isfinite(f.ret[s])) { rets.push_back(f.ret[s]); if (f.ret[s] > 0.0) ++up; }
        r.theme_breadth[c] = static_cast<double>(up) / mc;
        for (const auto& p : segm)
            for (std::size_t g = 0; g < G; ++g) {
                double s = 0.0;
                for (std::size_t st : m) {
                    const double x = (*p.in)[st * G + g];
                    if (std::isfinite(x)) s += x;
                }
                (*p.out)[c * G + g] = s / mc;
            }
        if (!rets.empty()) {
            double sum = 0.0;
            for (double x : rets) sum += x;
            const double mean = sum / static_cast<double>(rets.size());
            if (std::isfinite(mean)) {
                double ss = 0.0;
                for (double x : rets) ss += (x - mean) * (x - mean);
                const double sd = rets.size() == 1 ? 0.0 : std::sqrt(ss / static_cast<double>(rets.size()));
                r.theme_dispersion[c] = sd;
                // A zero or tiny spread would make the division below meaningless, so such a theme
                // counts as symmetric.
                if (rets.size() < 2 || sd <= 1e-12) {
                    r.theme_skewness[c] = 0.0;
                } else {
                    double s3 = 0.0;
                    for (double x : rets) { const double q = (x - mean) / sd; s3 += q * q * q; }
                    r.theme_skewness[c] = s3 / static_cast<double>(rets.size());
                }
            }
            if (rets.size() >= 2) {
                // Finds the two highest returns in one pass: 0.05, 0.02, 0.03 leave a = 0.05 and b
                // = 0.03, a gap of 0.02. When the top return occurs twice, the second one goes to
                // b and the gap is 0.
                double a = -std::numeric_limits<double>::infinity(), b = a;
                for (double x : rets) {
                    if (x > a) { b = a; a = x; } else if (x > b) b = x;
                }
                r.theme_leader_gap[c] = a - b;
            }
        }
    }
    // Ranks use the raw features, not the standardized columns, and need the labels already mapped
    // back to stock positions.
    r.ret_rank = rank_within_theme(f.ret, r.labels, K);
    r.flow_rank = rank_within_theme(f.net_flow, r.labels, K);
    r.buy_ratio_rank = rank_within_theme(f.buy_ratio, r.labels, K);
    return r;
}

}  // namespace zb::themex
