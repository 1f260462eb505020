// The personality table's names and the base feature names; the result names are built from them.
#pragma once

#include <string>
#include <vector>

namespace zb::peers {

// Builds the result names by joining a personality prefix, an underscore and a base feature name.
// Both public functions run the same helper, one over the scalar table and one over the vector
// table, so the two lists share one layout: a block per personality, with the base order kept
// inside each block. Table order is therefore part of the output format.
inline constexpr const char* kPersonalityNames[4] = {"base", "sensitive", "smooth", "crowded"};

// Position j names the value that compute_personality_features stores in scalars[j]; reordering
// one side alone would mislabel results.
inline constexpr const char* kBaseScalarNames[30] = {
    "cwalk_peer_stability",       "cwalk_peer_cohesion",        "cwalk_herd_peak",
    "cwalk_loneliness",           "cwalk_leader_rate",          "cwalk_follower_rate",
    "cwalk_false_start_rate",     "cwalk_relay_length",         "cwalk_theme_turnover",
    "cwalk_return_to_open_theme", "cwalk_latent_consensus",     "cwalk_solo_surge",
    "cwalk_reverse_clearheaded",  "cwalk_late_confirmation",    "cwalk_market_heat_mean",
    "cwalk_market_heat_tail",     "cwalk_peer_cohesion_std",    "cwalk_lone_wolf_streak",
    "cwalk_crowd_sync_ratio",     "cwalk_leader_conviction",    "cwalk_follower_remorse",
    "cwalk_false_start_amplitude", "cwalk_relay_depth_max",     "cwalk_theme_momentum",
    "cwalk_contradiction_rate",   "cwalk_echo_lag",             "cwalk_dominance_shift",
    "cwalk_group_volatility",     "cwalk_cross_sectional_dispersion", "cwalk_tail_heat_asymmetry"};

// Aligned in the same way with the 20 entries of PersonalityFeatures::vectors.
inline constexpr const char* kBaseVectorNames[20] = {
    "cwalk_peer_strength_vector",        "cwalk_self_score_vector",
    "cwalk_group_score_vector",          "cwalk_loneliness_score_vector",
    "cwalk_statement_score_vector",      "cwalk_book_imbalance_rank_vector",
    "cwalk_return_gap_vector",           "cwalk_volume_share_vector",
    "cwalk_peer_jaccard_vector",         "cwalk_act_buy_advantage_vector",
    "cwalk_trade_burst_gap_vector",      "cwalk_amplitude_ratio_vector",
    "cwalk_turnover_burst_rank_vector",  "cwalk_jump_bias_rank_vector",
    "cwalk_self_heat_rank_vector",       "cwalk_group_count_vector",
    "cwalk_lead_lag_score_vector",       "cwalk_peer_return_std_vector",
    "cwalk_book_tilt_diff_vector",       "cwalk_volume_weighted_peer_strength_vector"};

// N comes from the array type. The name for personality q and base j lands at q * N + j: with N =
// 30, q = 2 and j = 3 give entry 63, "smooth_cwalk_loneliness".
template <std::size_t N>
inline std::vector<std::string> prefixed_names(const char* const (&base)[N]) {
    std::vector<std::string> out;
    out.reserve(4 * N);
    for (const char* p : kPersonalityNames)
        for (const char* b : base) out.push_back(std::string(p) + "_" + b);
    return out;
}
inline std::vector<std::string> scalar_feature_names() { return prefixed_names(kBaseScalarNames); }
inline std::vector<std::string> vector_feature_names() { return prefixed_names(kBaseVectorNames); }

}  // namespace zb::peers
