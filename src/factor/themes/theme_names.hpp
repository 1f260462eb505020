// Parameter grid, threshold text and column names of the batch theme factors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/error.hpp"
#include "core/memory_limit.hpp"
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

// ---- What a name list costs before any name is built --------------------------------------
//
// A grid of a few dozen values per list can ask for more names than any machine holds, so every
// function that lists names first works out the count and the bytes of the finished Python list
// and refuses what this process could never hold, before it builds anything.

// The interpreter's fixed costs of one str in a list, supplied by the binding: the object header
// of an ASCII str, that of any other compact str, and the list slot.
struct StrCosts {
    std::size_t ascii_header = 0, compact_header = 0, slot = 0;
};

// Who asks: the function named in the refusal, and the interpreter's costs.
struct GridBudget {
    const char* function = "";
    StrCosts costs;
};

using common::sat_add;
using common::sat_mul;

// Texts of one list by the width class the interpreter stores them in (0 ASCII, 1 Latin-1,
// 2 UCS-2, 3 UCS-4): how many there are and their code points in all. The texts are UTF-8.
struct ClassTotals {
    std::size_t n[4]{}, chars[4]{};
};

inline ClassTotals class_totals(const std::vector<std::string>& texts) {
    ClassTotals t;
    for (const auto& s : texts) {
        std::size_t chars = 0;
        int cls = 0;
        for (unsigned char b : s) {
            if ((b & 0xC0) == 0x80) continue;  // continuation byte
            ++chars;
            if (b >= 0x80) cls = std::max(cls, b < 0xC4 ? 1 : b < 0xF0 ? 2 : 3);
        }
        ++t.n[cls];
        t.chars[cls] = sat_add(t.chars[cls], chars);
    }
    return t;
}

// Names per combination block, and the code points of its 16 + 2m factor-name prefixes.
inline std::size_t block_name_count(std::size_t m) noexcept { return sat_add(16, sat_mul(2, m)); }

// Micro columns from 8 on are all "unknown": the prefixes of m columns are those of min(m, 9)
// columns, and every column beyond the ninth repeats the last pair.
inline std::size_t block_prefix_chars(std::size_t m) {
    const auto names = theme_block_names("", std::min<std::size_t>(m, 9));
    std::size_t total = 0;
    for (const auto& p : names) total += p.size();
    if (m <= 9) return total;
    const std::size_t pair = names[names.size() - 2].size() + names.back().size();
    return sat_add(total, sat_mul(m - 9, pair));
}

struct NameListSize {
    std::optional<std::size_t> count;  // names; nullopt beyond 64 bits
    std::size_t bytes = 0;             // of the finished list of str, saturated at SIZE_MAX
};

// Count and bytes of the segmented list of `segments` (plain list when `segments` is null) with
// m micro columns, from the lists alone. Each name is a prefix, the fixed separators and one
// text of each list; every text of a list appears in a known number of names, and a name is
// stored in the widest class of its segment, align method and distance metric.
inline NameListSize name_list_size(const std::vector<std::string>* segments, const ThemeParamLists& l, std::size_t m,
                                   const StrCosts& costs) {
    NameListSize out;
    const std::size_t B = block_name_count(m);
    const std::size_t S = segments ? segments->size() : 1;
    std::optional<std::size_t> count = l.combination_count();
    if (count) count = common::mul_size(*count, S);
    if (count && B != std::numeric_limits<std::size_t>::max()) count = common::mul_size(*count, B);
    else count.reset();
    out.count = count;

    const std::size_t K = l.k_values.size(), T = l.distance_thresholds.size(), L = l.lookback_values.size();
    std::size_t DK = 0, LT = 0, DL = 0;
    for (uint64_t k : l.k_values) DK = sat_add(DK, std::to_string(k).size());
    for (double t : l.distance_thresholds) LT = sat_add(LT, threshold_text(t).size());
    for (uint64_t lb : l.lookback_values) DL = sat_add(DL, std::to_string(lb).size());
    // "__k" "_" "_" "_" and "_" before the lookback; "_lb" and "__" before the segment instead.
    const std::size_t fixed = segments ? 11 : 7;
    const std::size_t KTL = sat_mul(sat_mul(K, T), L);
    const std::size_t R = sat_mul(KTL, B);  // names of one (segment, align, metric) triple
    // Code points of one triple's names outside its three texts.
    const std::size_t Q = sat_add(sat_add(sat_mul(R, fixed), sat_mul(KTL, block_prefix_chars(m))),
                                  sat_mul(B, sat_add(sat_add(sat_mul(sat_mul(T, L), DK), sat_mul(sat_mul(K, L), LT)),
                                                     sat_mul(sat_mul(K, T), DL))));
    ClassTotals seg;
    if (segments) seg = class_totals(*segments);
    else seg.n[0] = 1;  // the plain form: one segment of no text
    const ClassTotals al = class_totals(l.align_methods), me = class_totals(l.distance_metrics);
    static constexpr std::size_t kWidth[4] = {1, 1, 2, 4};
    std::size_t bytes = 0;
    for (int cs = 0; cs < 4; ++cs)
        for (int ca = 0; ca < 4; ++ca)
            for (int cm = 0; cm < 4; ++cm) {
                const std::size_t N = sat_mul(sat_mul(seg.n[cs], al.n[ca]), me.n[cm]);
                if (N == 0) continue;
                const int cls = std::max({cs, ca, cm});
                const std::size_t texts = sat_add(sat_add(sat_mul(sat_mul(seg.chars[cs], al.n[ca]), me.n[cm]),
                                                          sat_mul(sat_mul(seg.n[cs], al.chars[ca]), me.n[cm])),
                                                  sat_mul(sat_mul(seg.n[cs], al.n[ca]), me.chars[cm]));
                const std::size_t names = sat_mul(N, R);
                const std::size_t chars = sat_add(sat_mul(N, Q), sat_mul(R, texts));
                const std::size_t header = cls == 0 ? costs.ascii_header : costs.compact_header;
                // Each str holds its code points and a terminator in its class's width.
                bytes = sat_add(bytes, sat_mul(names, header + costs.slot));
                bytes = sat_add(bytes, sat_mul(kWidth[cls], sat_add(chars, names)));
            }
    out.bytes = bytes;
    return out;
}

// MemoryError in the argument layer's form when the names (and `matrix_bytes` of result) are more
// than this process could ever hold: the count of names with the list lengths it comes from, and
// the sizes, so the caller sees which list to shorten. `segments` is 0 for the plain form.
inline Result<void> check_grid_fits(const GridBudget& budget, const NameListSize& size, const ThemeParamLists& l,
                                    std::size_t segments, std::size_t m, std::size_t matrix_rows = 0,
                                    std::size_t matrix_cols = 0) {
    const std::size_t matrix_bytes = sat_mul(sat_mul(matrix_rows, matrix_cols), sizeof(double));
    const std::size_t total = sat_add(size.bytes, matrix_bytes), limit = common::process_memory_limit();
    if (size.count && total <= limit) return {};
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::string what = size.count ? std::to_string(*size.count) : "more than " + std::to_string(kMax);
    what += matrix_cols ? " column names = " : " names = ";
    if (segments) what += std::to_string(segments) + " segments x ";
    what += std::to_string(l.k_values.size()) + " k_values x " + std::to_string(l.align_methods.size()) +
            " align_methods x " + std::to_string(l.distance_metrics.size()) + " distance_metrics x " +
            std::to_string(l.distance_thresholds.size()) + " distance_thresholds x " +
            std::to_string(l.lookback_values.size()) + " lookback_values x " + std::to_string(block_name_count(m)) +
            " per combination";
    if (matrix_cols)
        what += ", and a " + std::to_string(matrix_rows) + " x " + std::to_string(matrix_cols) + " float64 result";
    what += total == kMax ? ", over " + common::byte_size_text(kMax) : ", about " + common::byte_size_text(total);
    what += ", more than the " + common::byte_size_text(limit) + " this process can hold";
    return memory_error(std::string(budget.function) + "(): not enough memory for the requested size (" + what + ")");
}

}  // namespace zb::theme
