// Feature rows of one abnormal resting-volume interval: how the abnormal level x, its neighbours,
// the levels below and above it and the whole ten-level profile behave across the snapshots
// inside the interval. Two vocabularies: 24 plain features and 14 ratio features. Python-free.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zb::asks {

inline constexpr int kLevels = 10;
inline constexpr std::size_t kPlainWidth = 24;
inline constexpr std::size_t kRatioWidth = 14;
inline constexpr double kEps = 2.220446049250313e-16;

// One interval of abnormal volume at a fixed price; `level` lies in 3 ... 9.
struct AbnormalInterval {
    double open_price = 0.0;
    int32_t level = 0;
    double start_time = 0.0;
    double end_time = 0.0;
    uint64_t count = 0;
};

// The book at one snapshot time: levels 1 ... 10 at index 0 ... 9; a level without a row keeps
// volume 0 and price 0.
struct LevelSnapshot {
    std::array<double, kLevels> volume{};
    std::array<double, kLevels> price{};
    double time = 0.0;
};

namespace detail {

inline double mean_or_zero(double sum, std::size_t count) noexcept {
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// Pearson correlation of a[0..m) and b[0..m), each centred on its own mean; 0 when the absolute
// value of the denominator is below epsilon.
inline double corr(const double* a, const double* b, std::size_t m) noexcept {
    if (m == 0) return 0.0;
    double sa = 0.0, sb = 0.0;
    for (std::size_t i = 0; i < m; ++i) sa += a[i];
    for (std::size_t i = 0; i < m; ++i) sb += b[i];
    const double ma = sa / static_cast<double>(m), mb = sb / static_cast<double>(m);
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const double den = std::sqrt(saa * sbb);
    if (std::fabs(den) < kEps) return 0.0;
    return sab / den;
}

// Coefficient of variation of a[0..m), m >= 2: sample deviation (divisor m - 1) over the mean,
// 0 when the mean is within epsilon of 0.
inline double cv(const double* a, std::size_t m) noexcept {
    if (m < 2) return 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i < m; ++i) s += a[i];
    const double mean = s / static_cast<double>(m);
    if (!(std::fabs(mean) > kEps)) return 0.0;
    double ss = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double d = a[i] - mean;
        ss += d * d;
    }
    return std::sqrt(ss / static_cast<double>(m - 1)) / mean;
}

inline double total(const LevelSnapshot& s) noexcept {
    double t = 0.0;
    for (int k = 0; k < kLevels; ++k) t += s.volume[static_cast<std::size_t>(k)];
    return t;
}

// Sum of the volumes of levels lo ... hi (1-based, inclusive).
inline double range_sum(const LevelSnapshot& s, int lo, int hi) noexcept {
    double t = 0.0;
    for (int k = lo; k <= hi; ++k) t += s.volume[static_cast<std::size_t>(k - 1)];
    return t;
}

// Sum over pairs of the changes of one level (1-based).
inline double change_sum(const std::vector<LevelSnapshot>& snaps, int level) noexcept {
    const auto k = static_cast<std::size_t>(level - 1);
    double t = 0.0;
    for (std::size_t s = 1; s < snaps.size(); ++s) t += snaps[s].volume[k] - snaps[s - 1].volume[k];
    return t;
}

// Mean over pairs of the summed changes of levels lo ... hi: per pair the level changes are
// added in level order, then the pair sums in time order.
inline double range_change_mean(const std::vector<LevelSnapshot>& snaps, int lo, int hi) noexcept {
    double t = 0.0;
    for (std::size_t s = 1; s < snaps.size(); ++s) {
        double d = 0.0;
        for (int k = lo; k <= hi; ++k) {
            const auto j = static_cast<std::size_t>(k - 1);
            d += snaps[s].volume[j] - snaps[s - 1].volume[j];
        }
        t += d;
    }
    return t / static_cast<double>(snaps.size() - 1);
}

// Mean over levels lo ... hi of each level's mean change over pairs.
inline double level_change_mean(const std::vector<LevelSnapshot>& snaps, int lo, int hi) noexcept {
    const double pairs = static_cast<double>(snaps.size() - 1);
    double t = 0.0;
    for (int k = lo; k <= hi; ++k) t += change_sum(snaps, k) / pairs;
    return t / static_cast<double>(hi - lo + 1);
}

// Mean of the existing change rates of one level: d(s) / v(s - 1) where |v(s - 1)| > epsilon;
// 0 when there is none.
inline double rate_mean(const std::vector<LevelSnapshot>& snaps, int level) noexcept {
    const auto k = static_cast<std::size_t>(level - 1);
    double t = 0.0;
    std::size_t m = 0;
    for (std::size_t s = 1; s < snaps.size(); ++s) {
        const double prev = snaps[s - 1].volume[k];
        if (std::fabs(prev) > kEps) {
            t += (snaps[s].volume[k] - prev) / prev;
            ++m;
        }
    }
    return mean_or_zero(t, m);
}

// Mean over the pairs whose earlier range volume exceeds epsilon in magnitude of the range's
// summed change divided by that earlier range volume.
inline double range_rate_mean(const std::vector<LevelSnapshot>& snaps, int lo, int hi) noexcept {
    double t = 0.0;
    std::size_t m = 0;
    for (std::size_t s = 1; s < snaps.size(); ++s) {
        const double base = range_sum(snaps[s - 1], lo, hi);
        if (!(std::fabs(base) > kEps)) continue;
        double d = 0.0;
        for (int k = lo; k <= hi; ++k) {
            const auto j = static_cast<std::size_t>(k - 1);
            d += snaps[s].volume[j] - snaps[s - 1].volume[j];
        }
        t += d / base;
        ++m;
    }
    return mean_or_zero(t, m);
}

// Sample deviation (divisor 9), skewness and kurtosis of one snapshot's ten volumes. The
// moments use z = (v - m) / sigma with the sample sigma and carry the sample correction factors
// sqrt(10 * 9) / 8 and 9 / 56; both are 0 when sigma is below epsilon.
struct ProfileMoments {
    double sd = 0.0, skew = 0.0, kurt = 0.0;
};
inline ProfileMoments profile_moments(const LevelSnapshot& s) noexcept {
    double sum = 0.0;
    for (double v : s.volume) sum += v;
    const double m = sum / 10.0;
    double ss = 0.0;
    for (double v : s.volume) {
        const double d = v - m;
        ss += d * d;
    }
    ProfileMoments r;
    r.sd = std::sqrt(ss / 9.0);
    if (r.sd < kEps) return r;
    double s3 = 0.0, s4 = 0.0;
    for (double v : s.volume) {
        const double z = (v - m) / r.sd;
        const double z2 = z * z;
        s3 += z2 * z;
        s4 += z2 * z2;
    }
    r.skew = (s3 / 10.0) * 1.1858541225631423;
    r.kurt = ((s4 / 10.0) * 11.0 - 27.0) * 0.16071428571428573;
    return r;
}

// Correlation of the volumes of levels lo ... hi with their level numbers.
inline double level_corr(const LevelSnapshot& s, int lo, int hi) noexcept {
    std::array<double, kLevels> lv{};
    const auto m = static_cast<std::size_t>(hi - lo + 1);
    for (std::size_t i = 0; i < m; ++i) lv[i] = static_cast<double>(lo + static_cast<int>(i));
    return corr(s.volume.data() + (lo - 1), lv.data(), m);
}

// One level's volumes over time.
inline std::vector<double> level_series(const std::vector<LevelSnapshot>& snaps, int level) {
    std::vector<double> out(snaps.size());
    for (std::size_t s = 0; s < snaps.size(); ++s) out[s] = snaps[s].volume[static_cast<std::size_t>(level - 1)];
    return out;
}

}  // namespace detail

// The 24 plain features of an interval over its snapshots in ascending time order.
inline std::array<double, kPlainWidth> plain_feature_row(const AbnormalInterval& iv,
                                                         const std::vector<LevelSnapshot>& snaps) {
    using namespace detail;
    std::array<double, kPlainWidth> f{};
    f[7] = (iv.end_time - iv.start_time) / 1e9;
    f[8] = static_cast<double>(iv.count);
    const int x = iv.level;
    const std::size_t n = snaps.size();
    if (n == 0 || x < 3 || x > 9) return f;
    const auto xi = static_cast<std::size_t>(x - 1);

    // Per-snapshot features (10, 11, 15, 16, 17, 19, 20; 12-14 only from two snapshots on).
    double share = 0.0, tot = 0.0, sd = 0.0, skew = 0.0, kurt = 0.0, cv_low = 0.0, cv_high = 0.0;
    double c_all = 0.0, c_low = 0.0, c_high = 0.0;
    std::size_t share_n = 0;
    for (const auto& s : snaps) {
        const double t = total(s);
        if (t > 0.0) {
            share += s.volume[xi] / t;
            ++share_n;
        }
        tot += t;
        const ProfileMoments pm = profile_moments(s);
        sd += pm.sd;
        skew += pm.skew;
        kurt += pm.kurt;
        cv_low += cv(s.volume.data(), static_cast<std::size_t>(x));
        cv_high += cv(s.volume.data() + xi, static_cast<std::size_t>(11 - x));
        if (n >= 2) {
            c_all += level_corr(s, 1, 10);
            c_low += level_corr(s, 1, x);
            c_high += level_corr(s, x, 10);
        }
    }
    const double dn = static_cast<double>(n);
    f[9] = mean_or_zero(share, share_n);
    f[10] = tot / dn;
    f[14] = sd / dn;
    f[15] = skew / dn;
    f[16] = kurt / dn;
    f[18] = cv_low / dn;
    f[19] = cv_high / dn;
    if (n < 2) return f;

    const double pairs = dn - 1.0;
    f[0] = change_sum(snaps, x) / pairs;
    f[1] = change_sum(snaps, x - 1) / pairs;
    f[2] = change_sum(snaps, x + 1) / pairs;
    f[3] = level_change_mean(snaps, 1, x - 1);
    f[4] = level_change_mean(snaps, x + 1, 10);
    f[5] = range_change_mean(snaps, 1, x - 1);
    f[6] = range_change_mean(snaps, x + 1, 10);
    f[11] = c_all / dn;
    f[12] = c_low / dn;
    f[13] = c_high / dn;

    // Lag-one autocorrelation of every level over time, averaged over the ten levels.
    double ac = 0.0;
    for (int k = 1; k <= kLevels; ++k) {
        const std::vector<double> v = level_series(snaps, k);
        ac += corr(v.data(), v.data() + 1, n - 1);
    }
    f[17] = ac / 10.0;

    const double p0 = snaps.front().price[xi];
    f[20] = std::fabs(p0) > kEps ? (snaps.back().price[xi] - p0) / p0 : 0.0;
    f[21] = cv(level_series(snaps, x).data(), n);
    f[22] = cv(level_series(snaps, x - 1).data(), n);
    f[23] = cv(level_series(snaps, x + 1).data(), n);
    return f;
}

// The 14 ratio features of an interval; all 0 with fewer than two snapshots.
inline std::array<double, kRatioWidth> ratio_feature_row(const AbnormalInterval& iv,
                                                         const std::vector<LevelSnapshot>& snaps) {
    using namespace detail;
    std::array<double, kRatioWidth> f{};
    const int x = iv.level;
    const std::size_t n = snaps.size();
    if (n < 2 || x < 3 || x > 9) return f;
    const double dn = static_cast<double>(n), pairs = dn - 1.0;

    double t_sum = 0.0, b_sum = 0.0, a_sum = 0.0;
    for (const auto& s : snaps) {
        t_sum += total(s);
        b_sum += range_sum(s, 1, x - 1);
        a_sum += range_sum(s, x + 1, 10);
    }
    const double t_bar = t_sum / dn, b_bar = b_sum / dn, a_bar = a_sum / dn;
    auto over = [](double v, double base) { return std::fabs(base) <= kEps ? 0.0 : v / base; };

    f[0] = over(change_sum(snaps, x) / pairs, t_bar);
    f[1] = over(change_sum(snaps, x - 1) / pairs, t_bar);
    f[2] = over(change_sum(snaps, x + 1) / pairs, t_bar);
    f[3] = over(level_change_mean(snaps, 1, x - 1), b_bar);
    f[4] = over(level_change_mean(snaps, x + 1, 10), a_bar);
    f[5] = over(range_change_mean(snaps, 1, x - 1), b_bar);
    f[6] = over(range_change_mean(snaps, x + 1, 10), a_bar);
    f[7] = rate_mean(snaps, x);
    f[8] = rate_mean(snaps, x - 1);
    f[9] = rate_mean(snaps, x + 1);
    double low = 0.0, high = 0.0;
    for (int k = 1; k <= x - 1; ++k) low += rate_mean(snaps, k);
    for (int k = x + 1; k <= 10; ++k) high += rate_mean(snaps, k);
    f[10] = low / static_cast<double>(x - 1);
    f[11] = high / static_cast<double>(10 - x);
    f[12] = range_rate_mean(snaps, 1, x - 1);
    f[13] = range_rate_mean(snaps, x + 1, 10);
    return f;
}

inline std::vector<std::string> plain_feature_names() {
    return {"x档volume变化量均值",
            "x-1档volume变化量均值",
            "x+1档volume变化量均值",
            "1到x-1档各自变化量均值的均值",
            "x+1到10档各自变化量均值的均值",
            "1到x-1档变化量总和均值",
            "x+1到10档变化量总和均值",
            "异常持续时间_秒",
            "异常持续行数",
            "x档volume占比均值",
            "1到10档volume总和均值",
            "1到10档volume与档位相关系数均值",
            "1到x档volume与档位相关系数均值",
            "x到10档volume与档位相关系数均值",
            "1到10档volume标准差均值",
            "1到10档volume偏度均值",
            "1到10档volume峰度均值",
            "1到10档volume一阶自相关均值",
            "1到x档volume变异系数均值",
            "x到10档volume变异系数均值",
            "异常区间price变化率",
            "x档volume变异系数",
            "x-1档volume变异系数",
            "x+1档volume变异系数"};
}

inline std::vector<std::string> ratio_feature_names() {
    return {"x档volume变化量均值比例",
            "x-1档volume变化量均值比例",
            "x+1档volume变化量均值比例",
            "1到x-1档各自变化量均值比例",
            "x+1到10档各自变化量均值比例",
            "1到x-1档变化量总和均值比例",
            "x+1到10档变化量总和均值比例",
            "x档volume变化率均值",
            "x-1档volume变化率均值",
            "x+1档volume变化率均值",
            "1到x-1档各自变化率均值的多期均值",
            "x+1到10档各自变化率均值的多期均值",
            "1到x-1档各档位变化率总和的多期均值",
            "x+1到10档各档位变化率总和的多期均值"};
}

}  // namespace zb::asks
