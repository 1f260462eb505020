// Parameter grid, threshold text and column names of the batch theme factors.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/plain_number.hpp"

namespace zb::theme {

struct ThemeParamCombo {
    std::string align_method;
    std::string distance_metric;
    uint64_t k = 0;
    double distance_threshold = -1.0;
    uint64_t lookback = 0;
};

// The five parameter lists of a batch call, as given.
struct ThemeParamLists {
    std::vector<uint64_t> k_values;
    std::vector<std::string> align_methods, distance_metrics;
    std::vector<double> distance_thresholds;
    std::vector<uint64_t> lookback_values;

    // Size of the grid, without building it; nullopt when it does not fit in size_t.
    std::optional<std::size_t> combination_count() const {
        std::optional<std::size_t> n = common::mul_size(k_values.size(), align_methods.size());
        if (n) n = common::mul_size(*n, distance_metrics.size());
        if (n) n = common::mul_size(*n, distance_thresholds.size());
        if (n) n = common::mul_size(*n, lookback_values.size());
        return n;
    }
};

// Nested product of the five lists: k slowest, lookback fastest.
inline std::vector<ThemeParamCombo> theme_param_grid(const std::vector<uint64_t>& ks,
                                                     const std::vector<std::string>& aligns,
                                                     const std::vector<std::string>& metrics,
                                                     const std::vector<double>& thresholds,
                                                     const std::vector<uint64_t>& lookbacks) {
    std::vector<ThemeParamCombo> grid;
    for (uint64_t k : ks)
        for (const auto& a : aligns)
            for (const auto& m : metrics)
                for (double t : thresholds)
                    for (uint64_t lb : lookbacks) grid.push_back(ThemeParamCombo{a, m, k, t, lb});
    return grid;
}

inline std::vector<ThemeParamCombo> theme_param_grid(const ThemeParamLists& l) {
    return theme_param_grid(l.k_values, l.align_methods, l.distance_metrics, l.distance_thresholds, l.lookback_values);
}

// "None" for a negative threshold, otherwise the shortest round-trip digits written positionally.
inline std::string threshold_text(double x) {
    if (std::isnan(x)) return "NaN";
    if (x < 0.0) return "None";
    if (std::isinf(x)) return "inf";
    return common::shortest_plain(x);
}

inline constexpr const char* kThemeFactorNames[16] = {
    "theme_return_mean",  "yesterday_theme_return", "theme_return_trend", "theme_size",
    "theme_amount",       "theme_return",           "theme_act_buy_ratio", "return_rank_in_theme",
    "distance_to_center", "switch_direction",       "switch_strength",    "theme_entropy",
    "theme_heat",         "theme_momentum_persistence", "theme_diffusion", "leader_stability"};

inline constexpr const char* kMicroMetricNames[8] = {"act_buy_ratio",   "bid_ask_imbalance", "vol_per_trade",
                                                     "spread_ratio",    "depth_imbalance",   "vwap_deviation",
                                                     "act_buy_vol_ratio", "big_order_ratio"};

inline const char* micro_metric_name(std::size_t j) { return j < 8 ? kMicroMetricNames[j] : "unknown"; }

inline std::string combo_head(const ThemeParamCombo& c) {
    return "__k" + std::to_string(c.k) + "_" + c.align_method + "_" + c.distance_metric + "_" +
           threshold_text(c.distance_threshold);
}

inline std::string plain_combo_suffix(const ThemeParamCombo& c) {
    return combo_head(c) + "_" + std::to_string(c.lookback);
}

inline std::string segment_combo_suffix(const ThemeParamCombo& c, const std::string& segment) {
    return combo_head(c) + "_lb" + std::to_string(c.lookback) + "__" + segment;
}

// 16 theme factor names, then two names per micro column, each followed by the suffix.
inline std::vector<std::string> theme_block_names(const std::string& suffix, std::size_t m) {
    std::vector<std::string> out;
    out.reserve(16 + 2 * m);
    for (const char* n : kThemeFactorNames) out.push_back(n + suffix);
    for (std::size_t j = 0; j < m; ++j) {
        out.push_back(std::string(micro_metric_name(j)) + "_deviation" + suffix);
        out.push_back(std::string(micro_metric_name(j)) + "_deviation_change" + suffix);
    }
    return out;
}

// Segmented list: for each segment in order, for each combination in grid order, its block.
inline std::vector<std::string> segment_name_list(const std::vector<std::string>& segments,
                                                  const std::vector<ThemeParamCombo>& grid, std::size_t m) {
    std::vector<std::string> names;
    for (const auto& seg : segments)
        for (const auto& c : grid)
            for (auto& s : theme_block_names(segment_combo_suffix(c, seg), m)) names.push_back(std::move(s));
    return names;
}

// Plain list: for each combination in grid order, its block.
inline std::vector<std::string> plain_name_list(const std::vector<ThemeParamCombo>& grid, std::size_t m) {
    std::vector<std::string> names;
    for (const auto& c : grid)
        for (auto& s : theme_block_names(plain_combo_suffix(c), m)) names.push_back(std::move(s));
    return names;
}

}  // namespace zb::theme
