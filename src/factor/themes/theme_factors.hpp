// Theme statistics and per-stock theme factors of the last day of a daily feature history.
// Python-free; the day matrices are validated by the caller (equal shapes, at least 4 columns).
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "factor/themes/theme_clustering.hpp"

namespace zb::theme {

// Fills one row of theme factors per stock for the last day of a daily history.
// compute_theme_cluster_factors takes ready day clusterings or makes them with cluster_day, turns
// their labels into one aligned label table, and summarises each day's aligned themes with
// cluster_statistics. It then fills the output in passes: window and last-day factors stock by
// stock, return rank, centre distance, and finally the micro deviations. The passes share the
// label table A and the per-day theme counts Kp, so both must be complete before the first pass. A
// negative label means no theme, and the cells a rule skips keep the NaN they were created with.
inline constexpr std::size_t kBaseFactorCount = 16;

// Four parallel arrays indexed by label. Counts are doubles because they are divided and
// subtracted directly.
struct ClusterStats {
    std::vector<double> member_count, mean_return, log_amount_sum, mean_act_buy_ratio;
};

// Member count, mean return, log-amount sum and mean active-buy ratio per label (< K).
inline ClusterStats cluster_statistics(const Mat& x, const std::vector<uint64_t>& labels, std::size_t K) {
    ClusterStats s;
    s.member_count.assign(K, 0.0); s.mean_return.assign(K, 0.0);
    s.log_amount_sum.assign(K, 0.0); s.mean_act_buy_ratio.assign(K, 0.0);
    // The loop reads columns 0, 2 and 3, so a narrower matrix returns zeros for each label.
    if (x.cols < 4) return s;
    for (std::size_t i = 0; i < x.rows && i < labels.size(); ++i) {
        uint64_t g = labels[i];
        // The caller casts signed labels to unsigned, so -1 arrives as a huge number and is
        // dropped here.
        if (g >= K) continue;
        s.member_count[g] += 1.0;
        // A non-finite value adds nothing, yet its row is still counted: returns 0.02, NaN and
        // 0.04 average 0.06 / 3 = 0.02, not 0.03.
        if (std::isfinite(x(i, 0))) s.mean_return[g] += x(i, 0);
        if (std::isfinite(x(i, 2))) s.log_amount_sum[g] += x(i, 2);
        if (std::isfinite(x(i, 3))) s.mean_act_buy_ratio[g] += x(i, 3);
    }
    // Labels without members keep 0 instead of dividing by zero. The log amount stays a sum.
    for (std::size_t g = 0; g < K; ++g)
        if (s.member_count[g] > 0) {
            s.mean_return[g] /= s.member_count[g];
            s.mean_act_buy_ratio[g] /= s.member_count[g];
        }
    return s;
}

// The pointers are borrowed, so the pointed-to data must outlive the call. `features` needs at
// least one day, because the first matrix gives the stock count and T - 1 the last day.
struct FactorInputs {
    const std::vector<Mat>* features;  // T day matrices, n_stocks rows each
    const std::vector<Mat>* micro;     // empty, or at least T matrices of n_stocks x n_micro
    uint64_t k;
    std::string align_method, distance_metric;
    double distance_threshold;
    uint64_t lookback;
    ClusterOptions options;
    // Day clusterings of `k`, one per day, computed beforehand (the batch form clusters each day
    // once per k and shares the records between combinations); null: cluster here.
    const std::vector<DayClustering>* day_records = nullptr;
};

// Factor matrix n_stocks x (16 + 2 n_micro), NaN where a rule gives no value.
inline Mat compute_theme_cluster_factors(const FactorInputs& in) {
    const auto& F = *in.features;
    const std::size_t T = F.size();
    const std::size_t n = F[0].rows;
    const std::size_t n_micro = in.micro->empty() ? 0 : (*in.micro)[0].cols;
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    Mat out(n, kBaseFactorCount + 2 * n_micro, NaN);

    std::vector<DayClustering> own_days;
    if (!in.day_records) {
        // A stopped call (Ctrl-C) returns before anything reads the days; its result is dropped.
        const common::StopToken stop = common::current_stop_token();
        own_days.reserve(T);
        for (std::size_t t = 0; t < T; ++t) {
            if (stop.stop_requested()) return out;
            own_days.push_back(cluster_day(F[t], in.k));
        }
        // Catches a stop that arrived during the last cluster_day, after the loop's own check had
        // passed.
        if (stop.stop_requested()) return out;
    }
    const std::vector<DayClustering>& days = in.day_records ? *in.day_records : own_days;
    std::vector<int64_t> A = aligned_label_matrix(days, in.align_method, in.distance_metric, in.distance_threshold, n,
                                                  in.options);
    if (common::current_stop_token().stop_requested()) return out;
    // The aligned labels are stored stock by stock: with T = 5, stock 2 on day 3 is element 13.
    auto lab = [&](std::size_t i, std::size_t t) { return A[i * T + t]; };

    std::vector<std::size_t> Kp(T, 1);
    std::vector<ClusterStats> st(T);
    for (std::size_t t = 0; t < T; ++t) {
        int64_t mx = -1;
        for (std::size_t i = 0; i < n; ++i) mx = std::max(mx, lab(i, t));
        // Largest label plus one, so labels 0, 2 and -1 give 3 and the unused label 1 is a theme
        // with no members. A day without labels still gets size 1.
        Kp[t] = mx >= 0 ? static_cast<std::size_t>(mx) + 1 : 1;
        std::vector<uint64_t> labels(days[t].valid_rows.size());
        // p counts the clustered rows and valid_rows turns it into a stock index, which keeps the
        // labels in step with the rows of valid_features.
        for (std::size_t p = 0; p < labels.size(); ++p) labels[p] = static_cast<uint64_t>(lab(days[t].valid_rows[p], t));
        st[t] = cluster_statistics(days[t].valid_features, labels, Kp[t]);
    }
    auto known = [&](int64_t g, std::size_t t) { return g >= 0 && static_cast<std::size_t>(g) < Kp[t]; };
    auto ug = [](int64_t g) { return static_cast<std::size_t>(g); };

    const std::size_t L = T - 1;
    const bool has_prev = T >= 2;
    const std::size_t P = has_prev ? T - 2 : 0;
    // With T = 10 and lookback 4, s is 6 and W is days 6..9. A lookback of 0 puts s past L, and
    // the `s <= L` tests then leave the window empty.
    const std::size_t s = in.lookback >= T ? 0 : static_cast<std::size_t>(T - in.lookback);  // W = s..L
    // W' leaves out the last day, so it starts one day earlier than W: with T = 10 and lookback 4
    // it is days 5..8.
    const std::size_t m = static_cast<std::size_t>(std::min<uint64_t>(in.lookback, T - 1));  // W' = L-m..L-1

    for (std::size_t i = 0; i < n; ++i) {
        double* o = out.row(i);
        // Columns 0 and 2: theme return over the window and its trend.
        double sx = 0, sy = 0, sxy = 0, sxx = 0;
        std::size_t np = 0;
        for (std::size_t d = s; d <= L && s <= L; ++d) {
            int64_t g = lab(i, d);
            if (!known(g, d)) continue;
            // x is the day's offset in the window, so days without a label leave a gap in time
            // instead of being closed up.
            double x = static_cast<double>(d - s), y = st[d].mean_return[ug(g)];
            sx += x; sy += y; sxy += x * y; sxx += x * x;
            ++np;
        }
        if (np >= 1) o[0] = sy / static_cast<double>(np);
        if (np >= 2) {
            double nn = static_cast<double>(np);
            // Least-squares slope: returns 0.01, 0.02, 0.03 at x = 0, 1, 2 give den = 3*5 - 9 = 6
            // and a slope of 0.06 / 6 = 0.01.
            double den = nn * sxx - sx * sx;
            o[2] = std::fabs(den) < 1e-15 ? NaN : (nn * sxy - sx * sy) / den;
        }
        // Yesterday must lie inside the window; with a lookback of 1 it does not, and column 1
        // stays NaN.
        if (has_prev && P >= s) {
            int64_t g = lab(i, P);
            if (known(g, P)) o[1] = st[P].mean_return[ug(g)];
        }
        const int64_t g = lab(i, L);
        if (known(g, L)) {
            const std::size_t G = ug(g);
            o[3] = st[L].member_count[G];
            o[4] = st[L].log_amount_sum[G];
            o[5] = st[L].mean_return[G];
            o[6] = st[L].mean_act_buy_ratio[G];
            std::vector<double> a;
            // Follows today's aligned label back through W'. A day whose labels end below G is
            // left out instead of counting as zero.
            for (std::size_t d = L - m; d < L; ++d)
                if (G < Kp[d]) a.push_back(st[d].log_amount_sum[G]);
            double am = 0.0;
            for (double v : a) am += v;
            if (!a.empty()) am /= static_cast<double>(a.size());
            // Today's amount against its earlier mean; 1.0 stands for no change when no earlier
            // day qualifies.
            o[12] = a.empty() ? 1.0 : st[L].log_amount_sum[G] / (am + 1e-10);
            o[13] = 0.0;
            if (a.size() >= 3) {
                double num = 0.0, den = 0.0;
                // Lag-1 autocorrelation over the kept days: sums 1, 2, 3, 4 give num = 1.25, den =
                // 5 and 0.25. Left-out days close up, so neighbours in `a` may not be adjacent
                // days.
                for (std::size_t j = 0; j + 1 < a.size(); ++j) num += (a[j] - am) * (a[j + 1] - am);
                for (double v : a) den += (v - am) * (v - am);
                o[13] = std::fabs(den) < 1e-15 ? 0.0 : num / den;
            }
            o[14] = (has_prev && G < Kp[P])
                        ? (st[L].member_count[G] - st[P].member_count[G]) / (st[P].member_count[G] + 1e-10)
                        : 0.0;
            o[15] = st[L].member_count[G] / 4000.0;
        }
        // Column 8: distance to the centre row of the aligned label (filled below with Z).
        // Columns 9 and 10: switch since yesterday.
        if (has_prev) {
            int64_t c = lab(i, L), p = lab(i, P);
            // Both days need a label. The same label gives exact zeros; otherwise the two themes'
            // statistics are subtracted, each taken from its own day.
            if (c != -1 && p != -1) {
                if (c == p) { o[9] = 0.0; o[10] = 0.0; }
                else if (known(c, L) && known(p, P)) {
                    o[9] = st[L].mean_return[ug(c)] - st[P].mean_return[ug(p)];
                    o[10] = st[L].log_amount_sum[ug(c)] - st[P].log_amount_sum[ug(p)];
                }
            }
        }
        // Column 11: entropy of the labels over the window, ascending label order.
        std::map<int64_t, std::size_t> cnt;
        std::size_t ne = 0;
        for (std::size_t d = s; d <= L && s <= L; ++d) {
            int64_t h = lab(i, d);
            if (h != -1) { ++cnt[h]; ++ne; }
        }
        if (ne >= 1) {
            double e = 0.0;
            for (auto& [h, c] : cnt) {
                double q = static_cast<double>(c) / static_cast<double>(ne);
                // The small term keeps the logarithm finite. Two labels seen on two days each give
                // q = 0.5 twice and an entropy of about 0.693.
                e += q * std::log(q + 1e-10);
            }
            o[11] = -e;
        }
    }

    // Column 7: rank of the return inside the theme.
    {
        const Mat& X = F[L];
        std::vector<std::vector<std::size_t>> members(Kp[L]);
        for (std::size_t i = 0; i < n; ++i)
            if (known(lab(i, L), L)) members[ug(lab(i, L))].push_back(i);
        for (auto& mem : members) {
            // A lone member gets the middle rank without a look at its return, so even a NaN
            // return yields 0.5.
            if (mem.size() == 1) { out(mem[0], 7) = 0.5; continue; }
            if (mem.size() < 2) continue;
            std::vector<std::size_t> fin;
            for (auto i : mem)
                if (std::isfinite(X(i, 0))) fin.push_back(i);
            // Non-finite returns were removed first because NaN would break the ordering that the
            // sort requires. Ties keep stock order, as members were collected by ascending index.
            std::stable_sort(fin.begin(), fin.end(), [&](std::size_t a, std::size_t b) { return X(a, 0) < X(b, 0); });
            const std::size_t c = fin.size();
            // Ranks run from 0 to 1: returns 0.01, 0.03, 0.02 get 0, 1 and 0.5. If only one of
            // several members has a finite return, it gets 0.
            for (std::size_t q = 0; q < c; ++q)
                out(fin[q], 7) = c == 1 ? 0.0 : static_cast<double>(q) / static_cast<double>(c - 1);
        }
    }
    // Column 8.
    {
        Mat Z = standardize_columns(F[L]);
        const Mat& C = days[L].cluster_centres;
        // Aligned labels can run past the number of centre rows, so this limit keeps the reads of
        // C in range.
        const std::size_t lim = std::min(Kp[L], days[L].cluster_count);
        for (std::size_t i = 0; i < n; ++i) {
            int64_t g = lab(i, L);
            if (g < 0 || ug(g) >= lim) continue;
            bool fin = true;
            // One non-finite feature leaves the whole distance NaN, as a partial sum would look
            // too short.
            for (std::size_t j = 0; j < Z.cols && fin; ++j) fin = std::isfinite(Z(i, j));
            if (!fin) continue;
            double ss = 0.0;
            for (std::size_t j = 0; j < Z.cols; ++j) ss += (Z(i, j) - C(ug(g), j)) * (Z(i, j) - C(ug(g), j));
            out(i, 8) = std::sqrt(ss);
        }
    }
    // Micro deviations.
    for (std::size_t j = 0; j < n_micro; ++j) {
        const Mat& xl = (*in.micro)[L];
        const Mat* xp = has_prev ? &(*in.micro)[P] : nullptr;
        const std::size_t K = Kp[L];
        // Yesterday's means are also sized by today's theme count, so yesterday's labels at or
        // above K are left out in both loops.
        std::vector<double> ml(K, 0.0), mp(K, 0.0), cl(K, 0.0), cp(K, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            int64_t g = lab(i, L);
            if (g >= 0 && ug(g) < K && std::isfinite(xl(i, j))) { ml[ug(g)] += xl(i, j); cl[ug(g)] += 1.0; }
            if (xp && i < xp->rows) {
                int64_t h = lab(i, P);
                if (h >= 0 && ug(h) < K && std::isfinite((*xp)(i, j))) { mp[ug(h)] += (*xp)(i, j); cp[ug(h)] += 1.0; }
            }
        }
        for (std::size_t g = 0; g < K; ++g) {
            // A theme with no finite value gets NaN, which the isfinite tests below turn into
            // skipped cells.
            ml[g] = cl[g] > 0 ? ml[g] / cl[g] : NaN;
            mp[g] = cp[g] > 0 ? mp[g] / cp[g] : NaN;
        }
        for (std::size_t i = 0; i < n; ++i) {
            int64_t g = lab(i, L);
            if (g < 0 || ug(g) >= K) continue;
            double x = xl(i, j), M = ml[ug(g)];
            if (!(std::isfinite(x) && std::isfinite(M))) continue;
            // Metric j owns columns 16 + 2j and 17 + 2j. The deviation is written before yesterday
            // is looked at, so it survives when the change cannot be computed.
            out(i, kBaseFactorCount + 2 * j) = x - M;
            if (!xp || i >= xp->rows) continue;
            int64_t h = lab(i, P);
            if (h < 0 || ug(h) >= K) continue;
            // Yesterday's value is set against the theme the stock had then. With 0.5 against 0.3
            // today and 0.4 against 0.35 yesterday, the change is 0.2 - 0.05 = 0.15.
            double x2 = (*xp)(i, j), M2 = mp[ug(h)];
            if (std::isfinite(x2) && std::isfinite(M2)) out(i, kBaseFactorCount + 2 * j + 1) = (x - M) - (x2 - M2);
        }
    }
    return out;
}

}  // namespace zb::theme
