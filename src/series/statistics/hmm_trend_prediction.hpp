// Three-state hidden-Markov trend predictor (down, sideways, up): trained on the first part of
// a price series from rolling least-squares labels of log prices, then walked one observation at
// a time with online learning of its transition and emission matrices.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/error.hpp"

namespace zb::stats {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// The step-by-step histories, one entry per prediction step.
struct HmmPredictionHistory {
    std::vector<Vec3> state_predictions;    // predicted state distribution
    std::vector<Vec3> updated_state_probs;  // distribution after the step's observation
    std::vector<Mat3> emission_probs;       // emission matrix used in the step
    std::vector<Mat3> transition_probs;     // transition matrix used in the step
};

Result<HmmPredictionHistory> hmm_trend_prediction(const std::vector<double>& prices, uint64_t window,
                                                  double slope_threshold, double r2_threshold,
                                                  double learning_rate);

}  // namespace zb::stats
