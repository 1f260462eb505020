// Verbal diagnosis of fitted Hawkes indicators: fixed thresholds rate self-excitation,
// clustering, memory and the overall market state, and a list of trading suggestions is built.
// Rows of every rating are tested from the top; a NaN input meets no condition and takes the
// last row. Python-free.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/views.hpp"

namespace zb::hawkes {

// Holds the diagnosis that analyze_hawkes_indicators builds from fitted parameters and cluster
// sizes. The function first rates the branching ratio, then counts clusters to obtain a clustering
// score, then rates the half-life; an overall score combines the raw inputs with the clustering
// score and picks the market state. The suggestions come last and reuse the cluster counts, with
// cutoffs of their own. The text helper in detail formats numbers into the messages. Nothing is
// kept between calls.
struct HawkesAdvice {
    // The input as given, without clipping, so it can exceed 1.
    double branching_ratio = 0.0;
    std::string branching_level;
    std::string branching_interpretation;
    // Lies in [0, 1]; 0 is reserved for an empty size list, as a non-empty one scores at least
    // about 0.3.
    double cluster_size_score = 0.0;
    std::string cluster_interpretation;
    // Takes one of five fixed values from 0.9 down to 0.1; a shorter half-life gives a higher
    // score.
    double market_memory_score = 0.0;
    std::string memory_interpretation;
    std::string overall_market_state;
    // Holds five to seven entries: two on the branching ratio, one on cluster size, one on
    // half-life, one or two on large clusters, and possibly one on base intensity.
    std::vector<std::string> trading_suggestions;
    uint64_t total_clusters = 0;
    uint64_t large_clusters_10 = 0;
    int64_t max_cluster_size = 0;
};

namespace detail {

// printf-style formatting into a std::string.
template <class... A>
std::string format(const char* fmt, A... args) {
    char buf[512];
    // The return value is the full length without the terminator, even when the text was cut off,
    // and that is what decides between the two paths below.
    const int len = std::snprintf(buf, sizeof buf, fmt, args...);
    if (len < 0) return std::string();
    // Strictly less, because the terminator needs a byte too: 511 characters fit in buf, 512 do
    // not.
    if (static_cast<std::size_t>(len) < sizeof buf) return std::string(buf, static_cast<std::size_t>(len));
    // One extra character gives snprintf room for its terminator; the final resize removes it
    // again.
    std::string out(static_cast<std::size_t>(len) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// The single-precision value of x, as a double for printf.
inline double narrowed(double x) { return static_cast<double>(static_cast<float>(x)); }

}  // namespace detail

// Fills the struct section by section. Order matters in two places: the cluster counts must exist
// before the clustering score and the suggestions, and the score c before the overall state.
inline HawkesAdvice analyze_hawkes_indicators(double mu, double beta, double b, double e, double h,
                                              ArrayView1<int32_t> sizes) {
    using detail::format;
    HawkesAdvice a;
    a.branching_ratio = b;

    // Lower bounds are inclusive, so exactly 0.7 is "Strong" and 0.69 is "Moderate". The rows must
    // stay in descending order, since the first match wins.
    if (b >= 0.9) {
        a.branching_level = "Extremely Strong";
        a.branching_interpretation = "Extremely strong self-excitation, endogenous events dominate";
    } else if (b >= 0.7) {
        a.branching_level = "Strong";
        a.branching_interpretation = "Strong self-excitation, most events triggered, obvious clustering";
    } else if (b >= 0.5) {
        a.branching_level = "Moderate";
        a.branching_interpretation = "Moderate self-excitation, significant mutual influence";
    } else if (b >= 0.3) {
        a.branching_level = "Weak";
        a.branching_interpretation = "Weak self-excitation, some trigger relationships";
    } else if (b >= 0.1) {
        a.branching_level = "Very Weak";
        a.branching_interpretation = "Very weak self-excitation, mostly independent with small clustering";
    } else {
        a.branching_level = "Negligible";
        a.branching_interpretation = "Negligible self-excitation, nearly independent events, highly random";
    }

    // Cluster counts: singles, clusters of 10 or more events, the largest entry.
    const uint64_t k = sizes.size();
    // A size from 2 to 9 counts in neither variable; it matters only through the total k.
    uint64_t singles = 0, large = 0;
    int32_t largest = 0;
    for (std::ptrdiff_t i = 0; i < sizes.len; ++i) {
        const int32_t s = sizes[i];
        if (s == 1) ++singles;
        if (s >= 10) ++large;
        // The first entry seeds the maximum, so the result is a real entry even if the data held
        // only negative numbers; for an empty array it stays 0.
        if (i == 0 || s > largest) largest = s;
    }
    a.total_clusters = k;
    a.large_clusters_10 = large;
    a.max_cluster_size = largest;

    double c = 0.0;
    // Keeps the divisions by k below away from zero; c then stays 0 and adds nothing to the
    // overall score.
    if (k == 0) {
        a.cluster_interpretation = "No valid clusters";
    } else {
        const double kd = static_cast<double>(k);
        // Singles pull the score down and large clusters push it up. Sizes 1, 1, 1, 12 give 1 -
        // 0.525 + 0.075 = 0.55, which is "Moderate". With singles alone the value is about 0.3,
        // and with large clusters alone 1.3, which the next line cuts to 1.
        const double raw = 1.0 - 0.7 * static_cast<double>(singles) / kd + 0.3 * static_cast<double>(large) / kd;
        c = raw < 0.0 ? 0.0 : (raw > 1.0 ? 1.0 : raw);
        // Percentage of clusters, not of events, that are not singles: 25.0 for sizes 1, 1, 1, 12.
        const double multi_share = 100.0 * (1.0 - static_cast<double>(singles) / kd);
        if (c >= 0.8)
            a.cluster_interpretation = format(
                "Strong clustering: Multi-event clusters account for %.1f%%, max cluster size %d events", multi_share,
                static_cast<int>(largest));
        else if (c >= 0.5)
            a.cluster_interpretation = format(
                "Moderate clustering: Multi-event clusters account for %.1f%%, %llu clusters with 10+ events",
                multi_share, static_cast<unsigned long long>(large));
        else
            a.cluster_interpretation = "Weak clustering: Mostly single-event clusters with few multi-event clusters";
    }
    a.cluster_size_score = c;

    // Used for the printed text alone; the comparisons below work on the unrounded h. Rounding to
    // single precision can change the last printed digit in borderline cases.
    const double hn = detail::narrowed(h), bn = detail::narrowed(beta);
    // Upper bounds are strict here, unlike the branching rows: a half-life of exactly 0.05 already
    // counts as "Short memory".
    if (h < 0.05) {
        a.market_memory_score = 0.9;
        a.memory_interpretation = format(
            "Ultra-short memory: half-life %.3fs, extremely fast market response, beta=%.2f", hn, bn);
    } else if (h < 0.2) {
        a.market_memory_score = 0.7;
        a.memory_interpretation = format("Short memory: half-life %.3fs, brief market memory, beta=%.2f", hn, bn);
    } else if (h < 1.0) {
        a.market_memory_score = 0.5;
        a.memory_interpretation =
            format("Medium memory: half-life %.3fs, moderate market persistence, beta=%.2f", hn, bn);
    } else if (h < 5.0) {
        a.market_memory_score = 0.3;
        a.memory_interpretation = format("Long memory: half-life %.3fs, extended market memory, beta=%.2f", hn, bn);
    } else {
        a.market_memory_score = 0.1;
        a.memory_interpretation =
            format("Ultra-long memory: half-life %.3fs, slow market response, beta=%.2f", hn, bn);
    }

    // Weighted sum of self-excitation, cluster size above 1, shortness of memory and clustering.
    // For b = 0.5, e = 2, h = 1 and c = 0.55 it is 0.2 + 0.1 + 0.15 + 0.11 = 0.56, a mild trending
    // market. The e term has no upper limit, so a large expected cluster size can decide the state
    // by itself. A NaN in b, e or h makes the sum NaN and selects the last text.
    const double overall = 0.4 * b + 0.1 * (e - 1.0) + 0.3 / (1.0 + h) + 0.2 * c;
    if (overall >= 0.7)
        a.overall_market_state =
            "Strong trending market: Strong self-excitation and clustering, recommend trend-following strategies";
    else if (overall >= 0.5)
        a.overall_market_state =
            "Mild trending market: Moderate self-excitation with local clustering, can try short-term momentum";
    else if (overall >= 0.3)
        a.overall_market_state = "Mean-reverting random: Weak self-excitation with minor clustering, suitable for "
                                 "mean-reversion strategies";
    else
        a.overall_market_state = "Highly random market: Very weak self-excitation, independent events, recommend "
                                 "avoiding momentum strategies";

    auto& s = a.trading_suggestions;
    // The cutoffs 0.7, 0.4 and 0.2 are not those of branching_level: b = 0.45 is rated "Weak"
    // above yet gets the "Mild trend" pair here. Every branch adds two entries.
    if (b >= 0.7) {
        s.emplace_back("Strong trend signal: Recommend trend-following strategy");
        s.emplace_back("Momentum play: Follow direction at cluster formation");
    } else if (b >= 0.4) {
        s.emplace_back("Mild trend: Try short-term momentum strategy");
        s.emplace_back("Watch cluster start: First event of large cluster may be trend start");
    } else if (b >= 0.2) {
        s.emplace_back("Weak mean-reverting: Avoid chasing trends");
        s.emplace_back("Counter-trend: Reverse position after cluster ends");
    } else {
        s.emplace_back("High randomness: Avoid momentum strategies");
        s.emplace_back("Mean-reversion: Watch for price deviation reversals");
    }

    // Adds one entry in each branch; a NaN e ends in the last one, whose text prints no number.
    if (e >= 3.0)
        s.push_back(format("Large cluster opportunities: Average cluster size %.1f, watch high-volume clusters", e));
    else if (e >= 1.5)
        s.push_back(format("Medium clusters: Average cluster size %.1f, many short-term opportunities", e));
    else
        s.emplace_back("Small clusters dominate: Market fragmented, lower profit expectations");

    // Coarser than the memory rating, with cutoffs 0.1 and 0.5, and it prints h without the
    // single-precision step. The last text shows two decimals where the others show three.
    if (h < 0.1)
        s.push_back(format("Ultra-short: half-life %.3fs, suitable for high-frequency trading", h));
    else if (h < 0.5)
        s.push_back(format("Short-term memory: half-life %.3fs, suitable for intraday scalping", h));
    else
        s.push_back(format("Long-term memory: half-life %.2fs, reduce trading frequency", h));

    // The one section whose branches differ in length: five or more large clusters add two
    // entries, otherwise one is added.
    if (large >= 5) {
        // The cast matches %llu exactly; uint64_t is a different type on some platforms, and a
        // mismatch in a printf argument is undefined.
        s.push_back(format("Multiple large clusters: %llu clusters with 10+ events, obvious local clustering",
                           static_cast<unsigned long long>(large)));
        s.emplace_back("Watch volume spikes: Large clusters usually accompanied by volume expansion");
    } else if (large >= 1) {
        s.push_back(format("Few large clusters: Max cluster %d events, watch abnormal clustering",
                           static_cast<int>(largest)));
    } else {
        s.emplace_back("No significant large clusters: Market fragmented, volatility may be low");
    }

    // Values from 0.1 to 1.0 inclusive, and NaN, add nothing, so the list length depends on mu as
    // well.
    if (mu > 1.0)
        s.push_back(format("High activity: Base intensity %.3f events/sec, many trading opportunities", mu));
    else if (mu < 0.1)
        s.push_back(format("Low activity: Base intensity %.3f events/sec, watch liquidity", mu));
    return a;
}

}  // namespace zb::hawkes
