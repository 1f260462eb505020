// Attribution of the events of a fitted Hawkes model to their causes: root probabilities,
// expected children, and clusters of mutually triggered events built by one greedy pass in time
// order, with per-cluster sizes, durations and volumes. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "tick/hawkes/hawkes_model.hpp"

namespace zb::hawkes {

struct ClusterSettings {
    double cluster_merge_threshold = 0.8;
    uint64_t max_parent_search_window = 200;
    double parent_time_threshold_factor = 10.0;
    uint64_t merge_search_window = 500;
    double merge_time_threshold_factor = 20.0;
    double relax_factor_multiplier = 3.0;
};

struct HawkesClusterResult {
    std::vector<double> root_probabilities;   // n: mu / lambda_i
    std::vector<double> expected_children;    // n
    std::vector<int32_t> cluster_assignments;  // n: dense ids in order of first appearance
    std::vector<int32_t> cluster_sizes;        // K
    std::vector<double> cluster_durations;     // K
    std::vector<double> cluster_volumes;       // K
};

// The merge reach that the threshold theta sets: W candidates back, at most L seconds back.
struct MergeReach {
    double theta;
    uint64_t candidates;  // W
    double time_limit;    // L
};

inline MergeReach merge_reach(const ClusterSettings& s, double beta) noexcept {
    MergeReach r;
    r.theta = clamp_num(s.cluster_merge_threshold, 0.0, 1.0);
    const double rho = std::fmax(1.0 - r.theta, 0.0);
    // std::round rounds halves away from zero; the count saturates at the top of its range.
    r.candidates = common::saturate_cast<uint64_t>(
        std::round((1.0 + 2.0 * rho) * static_cast<double>(s.merge_search_window)));
    r.time_limit = (1.0 + rho * s.relax_factor_multiplier) * (s.merge_time_threshold_factor / beta);
    return r;
}

// times, volumes and intensities hold n entries; n fits in int32 (the callers check it). Once the
// call's stop token is set the passes end early and the partial result is only fit to be dropped.
inline HawkesClusterResult build_hawkes_clusters(const double* t, std::size_t n, const double* v, double mu,
                                                 double alpha, double beta, const double* lam,
                                                 const ClusterSettings& s) {
    HawkesClusterResult r;
    r.root_probabilities.resize(n);
    r.expected_children.resize(n);
    r.cluster_assignments.resize(n);
    if (n == 0) return r;

    const common::StopToken stop = common::current_stop_token();
    if (!common::blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) r.root_probabilities[i] = mu / lam[i];
        }, common::kStopEveryWork))
        return r;

    // The token is looked at every kStopEveryWork events or pairs: an event's search reaches as
    // far as the search windows (arguments) allow.
    common::StopEvery every(stop);
    const double child_window = s.parent_time_threshold_factor / beta;
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        uint64_t added = 0;
        for (std::size_t j = i + 1; j < n && added < s.max_parent_search_window; ++j) {
            const double gap = t[j] - t[i];
            if (gap > child_window) break;
            sum += alpha * std::exp(-beta * gap) / lam[j];
            ++added;
        }
        r.expected_children[i] = sum;
        if (every.after(added + 1)) return r;
    }

    const MergeReach reach = merge_reach(s, beta);
    std::vector<double> first_time, last_time, volume;
    std::vector<int32_t> count;
    int32_t next_id = 0;
    for (std::size_t q = 0; q < n; ++q) {
        const uint64_t candidates = q < reach.candidates ? static_cast<uint64_t>(q) : reach.candidates;
        bool has_best = false;
        std::size_t best = 0;
        double best_p = 0.0, p_root = 0.0;
        if (candidates > 0) {
            p_root = mu / lam[q];
            double running = p_root;
            for (uint64_t k = 1; k <= candidates; ++k) {
                const std::size_t j = q - static_cast<std::size_t>(k);
                const double gap = t[q] - t[j];
                if (gap > reach.time_limit) break;
                const double p = alpha * std::exp(-beta * gap) / lam[q];
                if (p > running) {
                    has_best = true;
                    best = j;
                    best_p = p;
                    running = p;
                }
            }
        }
        int32_t c;
        if (has_best && best_p > reach.theta * p_root) {
            c = r.cluster_assignments[best];
            const auto ci = static_cast<std::size_t>(c);
            if (t[q] < first_time[ci]) first_time[ci] = t[q];
            if (t[q] > last_time[ci]) last_time[ci] = t[q];
            volume[ci] += v[q];
        } else {
            c = next_id++;
            first_time.push_back(t[q]);
            last_time.push_back(t[q]);
            volume.push_back(v[q]);
            count.push_back(0);
        }
        r.cluster_assignments[q] = c;
        ++count[static_cast<std::size_t>(c)];
        if (every.after(candidates + 1)) return r;
    }

    const auto k = static_cast<std::size_t>(next_id);
    r.cluster_sizes = std::move(count);
    r.cluster_durations.resize(k);
    for (std::size_t c = 0; c < k; ++c) r.cluster_durations[c] = last_time[c] - first_time[c];
    r.cluster_volumes = std::move(volume);
    return r;
}

}  // namespace zb::hawkes
