// Shared records of the resting-order event features: trades, ten-level snapshots, the feature
// names, the trade-timing quartet and the result layout of the nine combinations. Python-free.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/views.hpp"

namespace zb::allo {

// Gathers column-wise trades and ten-level books into one record per row and holds the helpers
// that work on those records. The two builders take their row count from the time column, so the
// caller must have matched the column lengths first. Time sums and differences go through guarded
// helpers, because int64 nanosecond stamps near the limits would wrap. The timing statistics
// receive a selection of trades as indices into the trade vector, not as copies. On the way out,
// nine groups of 21-value rows become matrices with matching column names, and non-finite values
// become 0.0.
constexpr int kLevels = 10;
// Sizes the name table, FeatureRow and the matrix width together. Raising it without adding a name
// would leave a null pointer in the table, which composed_names would then read as a string.
constexpr int kFeatures = 21;
constexpr int64_t kAround = 300000000000LL;  // 300 s in nanoseconds

struct TradeRecord {
    int64_t exchtime;
    double price;
    double volume;
    double turnover;
    int32_t flag;
};

struct Level {
    double price;
    double volume;
};

struct BookSnapshot {
    int64_t exchtime;
    std::array<Level, 2 * kLevels> levels;  // bid levels 0..9, then ask levels 0..9
    // k counts from 0 at the best level and is not range-checked. Passing 10 here would silently
    // return the first ask level, because both sides share one array.
    const Level& bid(int k) const noexcept { return levels[static_cast<std::size_t>(k)]; }
    const Level& ask(int k) const noexcept { return levels[static_cast<std::size_t>(kLevels + k)]; }
    const Level& side(bool is_bid, int k) const noexcept { return is_bid ? bid(k) : ask(k); }
};

// The 40 book columns in parameter order: bid prices, bid volumes, ask prices, ask volumes.
struct BookColumns {
    // Sets the number of rows; the other 40 columns are read at the same indices without a length
    // check of their own.
    ArrayView1<int64_t> exchtime;
    std::array<ArrayView1<double>, 10> bid_prc, bid_vol, ask_prc, ask_vol;
};
struct TradeColumns {
    ArrayView1<int64_t> exchtime;
    ArrayView1<double> price, volume, turnover;
    ArrayView1<int32_t> flag;
};

// Turns columns into rows: snapshot j collects element j of every column. Columns shorter than
// exchtime would be read past their end, which is why validate_and_build compares the lengths
// beforehand. Input order is kept, and no rows give an empty vector.
inline std::vector<BookSnapshot> build_book_snapshots(const BookColumns& c) {
    std::vector<BookSnapshot> out(c.exchtime.size());
    for (std::ptrdiff_t j = 0; j < c.exchtime.len; ++j) {
        BookSnapshot& s = out[static_cast<std::size_t>(j)];
        s.exchtime = c.exchtime[j];
        for (int k = 0; k < kLevels; ++k) {
            s.levels[static_cast<std::size_t>(k)] = {c.bid_prc[k][j], c.bid_vol[k][j]};
            s.levels[static_cast<std::size_t>(kLevels + k)] = {c.ask_prc[k][j], c.ask_vol[k][j]};
        }
    }
    return out;
}

// Works like build_book_snapshots, with the same need for equal column lengths. The position of a
// trade here is the index that trades_in_time_range returns.
inline std::vector<TradeRecord> build_trade_records(const TradeColumns& c) {
    std::vector<TradeRecord> out(c.exchtime.size());
    for (std::ptrdiff_t i = 0; i < c.exchtime.len; ++i)
        out[static_cast<std::size_t>(i)] = {c.exchtime[i], c.price[i], c.volume[i], c.turnover[i], c.flag[i]};
    return out;
}

// ---- overflow-safe time arithmetic -------------------------------------------------------------

inline int64_t sat_add(int64_t a, int64_t b) noexcept {
    int64_t r;
    // A signed sum can only overflow when both operands have the same sign, so the sign of b alone
    // tells which limit was passed: the maximum plus 1 stays at the maximum, the minimum plus -1
    // at the minimum.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
// b − a as float64, computed exactly in 128 bits before the conversion.
inline double time_diff(int64_t b, int64_t a) noexcept {
    return static_cast<double>(static_cast<__int128>(b) - static_cast<__int128>(a));
}
inline double seconds_between(int64_t b, int64_t a) noexcept { return time_diff(b, a) / 1e9; }

// Trades with lo <= exchtime <= hi, in input order (a full scan: no ordering is assumed).
inline std::vector<std::size_t> trades_in_time_range(const std::vector<TradeRecord>& trades, int64_t lo,
                                                     int64_t hi) {
    // Both bounds are inclusive and lo > hi selects nothing. The indices come out ascending and
    // stay valid only for this same trade vector.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < trades.size(); ++i)
        if (trades[i].exchtime >= lo && trades[i].exchtime <= hi) out.push_back(i);
    return out;
}

// ---- names -----------------------------------------------------------------------------------

inline const std::array<const char*, kFeatures>& ala_feature_names() {
    static const std::array<const char*, kFeatures> names = {
        "M1_relative_prominence",
        "M3_flicker_frequency",
        "M7_queue_loitering_duration",
        "M8_frontrun_passive",
        "M9_frontrun_active",
        "M10_ally_retreat_rate",
        "M11a_attack_skewness_opponent",
        "M12a_peak_latency_ratio_opponent",
        "M13a_courage_acceleration_opponent",
        "M14a_rhythm_entropy_opponent",
        "M11b_attack_skewness_ally",
        "M12b_peak_latency_ratio_ally",
        "M13b_courage_acceleration_ally",
        "M14b_rhythm_entropy_ally",
        "M15_fox_tiger_index",
        "M16_shadow_projection_ratio",
        "M17_gravitational_redshift",
        "M19_shielding_thickness_ratio",
        "M20_oxygen_saturation",
        "M21_suffocation_integral",
        "M22_local_survivor_bias",
    };
    return names;
}

inline const std::array<const char*, 3>& mode_texts() {
    static const std::array<const char*, 3> m = {"horizontal", "vertical", "both"};
    return m;
}
inline const std::array<const char*, 3>& side_texts() {
    static const std::array<const char*, 3> s = {"bid", "ask", "both"};
    return s;
}

// Joins the parts with underscores, so "vertical" and "ask" give
// "vertical_ask_M1_relative_prominence" first. The order follows the name table, and name j labels
// column j of rows_matrix.
inline std::vector<std::string> composed_names(const std::string& mode, const std::string& side) {
    std::vector<std::string> out;
    out.reserve(kFeatures);
    for (const char* f : ala_feature_names()) out.push_back(mode + "_" + side + "_" + f);
    return out;
}

using FeatureRow = std::array<double, kFeatures>;

inline double finite_or_zero(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

// Rows of one group as a (rows, 21) matrix with every non-finite value replaced by 0.0.
inline Matrix<double> rows_matrix(const std::vector<FeatureRow>& rows) {
    Matrix<double> m(rows.size(), kFeatures, 0.0);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (int j = 0; j < kFeatures; ++j) m(r, static_cast<std::size_t>(j)) = finite_or_zero(rows[r][j]);
    return m;
}

// The nine groups of the expanded result, in combination order.
struct ExpandedResult {
    std::vector<Matrix<double>> arrays;
    std::vector<std::vector<std::string>> names;
};

// Needs at least nine groups, as they are indexed without a check. The mode changes slowest: g = 5
// gives mode 5 / 3 = 1 and side 5 % 3 = 2, hence "vertical" and "both". An empty group still
// yields its 21 names, beside a matrix of zero rows.
inline ExpandedResult expanded_result(const std::vector<std::vector<FeatureRow>>& groups) {
    ExpandedResult r;
    for (std::size_t g = 0; g < 9; ++g) {
        r.arrays.push_back(rows_matrix(groups[g]));
        r.names.push_back(composed_names(mode_texts()[g / 3], side_texts()[g % 3]));
    }
    return r;
}

// ---- the trade-timing quartet ----------------------------------------------------------------

// Skewness of the trade times, relative time of the first largest trade, correlation of volume
// with position, and the entropy of the inter-trade intervals over ten bins.
inline std::array<double, 4> compute_trade_quartet(const std::vector<TradeRecord>& trades,
                                                   const std::vector<std::size_t>& x, int64_t ts, int64_t te) {
    std::array<double, 4> q{0.0, 0.0, 0.0, 0.0};
    const std::size_t m = x.size();
    // The interval must have positive length because q[1] divides by it. The comparison is made in
    // 128 bits so that extreme bounds cannot wrap to the wrong sign.
    if (m == 0 || static_cast<__int128>(te) - static_cast<__int128>(ts) <= 0) return q;
    const double md = static_cast<double>(m);

    if (m >= 3) {
        // Sums start at -0.0 because it is the exact additive identity: a sum of negative zeros
        // keeps its sign, which a start at +0.0 would lose.
        double mu = -0.0;
        for (std::size_t i : x) mu += time_diff(trades[i].exchtime, ts);
        mu /= md;
        double s2 = -0.0, s3 = -0.0;
        for (std::size_t i : x) {
            double d = time_diff(trades[i].exchtime, ts) - mu;
            s2 += d * d;
            s3 += d * d * d;
        }
        double m2 = s2 / md, m3 = s3 / md;
        // Third central moment over the 1.5th power of the variance. Offsets 0, 0, 3 have mean 1,
        // m2 = 2 and m3 = 2, giving 2 / 2.828 = 0.707. Practically identical times are reported as
        // 0 instead of dividing by almost nothing.
        q[0] = (m2 < 1e-9) ? 0.0 : m3 / std::pow(m2, 1.5);
    }

    // Starting from ts with volume 0 means that a selection without a positive volume gives q[1] =
    // 0. The strict comparison keeps the earliest entry of x among equal volumes.
    int64_t cand_t = ts;
    double cand_v = 0.0;
    for (std::size_t i : x)
        if (trades[i].volume > cand_v) {
            cand_v = trades[i].volume;
            cand_t = trades[i].exchtime;
        }
    q[1] = time_diff(cand_t, ts) / time_diff(te, ts);

    if (m >= 2) {
        double mp = -0.0, mv = -0.0;
        for (std::size_t j = 0; j < m; ++j) {
            mp += static_cast<double>(j);
            mv += trades[x[j]].volume;
        }
        mp /= md;
        mv /= md;
        double sxy = -0.0, sxx = -0.0, syy = -0.0;
        for (std::size_t j = 0; j < m; ++j) {
            double dp = static_cast<double>(j) - mp, dv = trades[x[j]].volume - mv;
            sxy += dp * dv;
            syy += dv * dv;
            sxx += dp * dp;
        }
        // Pearson correlation between volume and position in x, not time. Volumes 1, 2, 4 give sxy
        // = 3, sxx = 2 and syy = 4.667, so about 0.982. Constant volume has no correlation and
        // gives 0.
        q[2] = (syy < 1e-9 || sxx < 1e-9) ? 0.0 : sxy / (std::sqrt(syy) * std::sqrt(sxx));

        std::vector<double> g(m - 1);
        for (std::size_t j = 0; j + 1 < m; ++j) g[j] = time_diff(trades[x[j + 1]].exchtime, trades[x[j]].exchtime);
        double lo = g[0], hi = g[0];
        for (double v : g) {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        // Equal intervals, including the single interval of two trades, leave q[3] at 0 and never
        // reach the division by a zero width.
        if (!(std::fabs(hi - lo) < 1e-9)) {
            double width = (hi - lo) / 10.0;
            std::array<std::size_t, 10> counts{};
            for (double v : g) {
                double b = std::floor((v - lo) / width);
                // The longest interval falls on the upper edge, bin 10, and is clamped into bin 9.
                // Intervals 1, 1, 11 have width 1 and land in bins 0, 0, 9, so the entropy is that
                // of shares 2/3 and 1/3, about 0.637. Clamping happens before the cast, since
                // converting an out-of-range double is undefined.
                std::size_t idx = b < 0.0 ? 0 : (b > 9.0 ? 9 : static_cast<std::size_t>(b));
                ++counts[idx];
            }
            double total = static_cast<double>(m - 1), s = 0.0;
            for (std::size_t c : counts)
                if (c > 0) {
                    double p = static_cast<double>(c) / total;
                    s += p * std::log(p);
                }
            q[3] = -s;
        }
    }
    return q;
}

// ---- price keys (second and third generations) -------------------------------------------------

// round(price × 10000), halves away from zero, saturated to int64 (NaN gives 0).
inline int64_t price_key(double price) noexcept {
    // Rounding absorbs binary noise, so prices equal to four decimals share a key: 10.005 becomes
    // 100050, and key_price maps it back.
    double r = std::round(price * 10000.0);
    if (std::isnan(r)) return 0;
    // The limit is 2^63, because the int64 maximum has no exact double. At the lower end -2^63 is
    // exact and may be cast, hence the strict comparison there.
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}
inline double key_price(int64_t key) noexcept { return static_cast<double>(key) / 10000.0; }

}  // namespace zb::allo
