// The two Hawkes fits of a trade stream (the plain fit and the fit with price indicators):
// the stable time sort of the events, the starting point, the EM fit, the clusters and the
// derived indicators. Python-free.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_select.hpp"
#include "core/stoppable_sort.hpp"
#include "tick/hawkes/hawkes_clusters.hpp"
#include "tick/hawkes/hawkes_model.hpp"

namespace zb::hawkes {

struct FitOptions {
    std::optional<HawkesParams> initial_guess;
    uint64_t max_iterations = 1000;
    double tolerance = 1e-6;
    ClusterSettings clusters;
};

// Everything both fits return; the price indicators are filled only by the indicator variant.
struct HawkesFitResult {
    HawkesParams params;
    double branching_ratio = 0.0;
    double mean_intensity = 0.0;
    double endogenous_intensity = 0.0;
    double expected_cluster_size = 0.0;
    double half_life = 0.0;
    double mean_parent_child_interval = 0.0;
    double log_likelihood = 0.0;
    std::vector<double> event_intensities;
    HawkesClusterResult clusters;
    std::vector<double> cluster_price_changes;
    std::vector<double> time_intervals;
};

namespace detail {

inline constexpr double kLn2 = 0.6931471805599453;
inline constexpr double kLn4 = 1.3862943611198906;

// Events sorted by time, ascending; equal times keep their input order.
struct SortedEvents {
    std::vector<double> times, volumes, prices;
};

inline Result<SortedEvents> sort_events(ArrayView1<double> times, ArrayView1<double> volumes,
                                        const ArrayView1<double>* prices, std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return value_error("too many events: cluster ids are int32");
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(times[static_cast<std::ptrdiff_t>(i)])) return value_error("event_times must not contain NaN");
    // (time, position) pairs in ascending order: the stable order by time, in a sort that answers
    // the call's stop token; the passes around it look at the token every kStopEveryWork events.
    const common::StopToken stop = common::current_stop_token();
    constexpr std::size_t kBlock = common::kStopEveryWork;
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(n);
    if (!common::blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) keyed.emplace_back(times[static_cast<std::ptrdiff_t>(i)], i);
        }, kBlock))
        return common::stopped();
    common::sort_or_stop(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    if (stop.stop_requested()) return common::stopped();
    SortedEvents e;
    e.times.reserve(n);
    e.volumes.reserve(n);
    if (prices) e.prices.reserve(n);
    if (!common::blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t k = a; k < b; ++k) {
                const auto i = static_cast<std::ptrdiff_t>(keyed[k].second);
                e.times.push_back(keyed[k].first);
                e.volumes.push_back(volumes[i]);
                if (prices) e.prices.push_back((*prices)[i]);
            }
        }, kBlock))
        return common::stopped();
    return e;
}

// The data-driven starting point: beta0 from the middle inter-event interval (the upper of the
// two middle ones for an even count), alpha0 at a branching ratio of 0.6, mu0 a quarter of the
// average event rate. Needs n >= 2.
inline HawkesParams heuristic_start(const std::vector<double>& t) {
    const std::size_t n = t.size();
    std::vector<double> gaps(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) gaps[i] = t[i + 1] - t[i];
    // Only the middle value is read: the selection that answers the call's stop token finds the
    // value a sort (NaN last) puts there.
    const auto mid = gaps.begin() + static_cast<std::ptrdiff_t>((n - 1) / 2);
    common::nth_element_or_stop(gaps.begin(), mid, gaps.end(), [](double a, double b) { return nan_last_less(a, b); });
    const double m = *mid;
    HawkesParams p;
    p.beta = kLn4 / std::fmax(m, 0.001);
    p.alpha = 0.6 * p.beta;
    p.mu = 0.25 * static_cast<double>(n) / (t[n - 1] - t[0]);
    return p;
}

// The scalar indicators of (mu, alpha, beta); the stationary formulas use the ratio capped to
// [0, 0.95].
inline void fill_indicators(HawkesFitResult& r) {
    const HawkesParams& p = r.params;
    r.branching_ratio = p.alpha / p.beta;
    const double capped = clamp_num(r.branching_ratio, 0.0, 0.95);
    r.mean_intensity = p.mu / (1.0 - capped);
    r.endogenous_intensity = r.mean_intensity - p.mu;
    r.expected_cluster_size = 1.0 / (1.0 - capped);
    r.half_life = kLn2 / p.beta;
    r.mean_parent_child_interval = 1.0 / p.beta;
}

// Fit, intensities, log-likelihood and clusters of n >= 1 sorted events from `start`; stopped()
// once the call's stop token is set.
inline Result<HawkesFitResult> fit_sorted(const SortedEvents& e, const HawkesParams& start, const FitOptions& o) {
    const std::size_t n = e.times.size();
    const double* t = e.times.data();
    const common::StopToken stop = common::current_stop_token();
    HawkesFitResult r;
    r.params = fit_hawkes_em(t, n, start.mu, start.alpha, start.beta, o.max_iterations, o.tolerance);
    if (stop.stop_requested()) return common::stopped();
    fill_indicators(r);
    r.event_intensities = hawkes_intensities(t, n, r.params);
    r.log_likelihood = log_likelihood_with(t, n, t[0], t[n - 1], r.params, r.event_intensities.data());
    r.clusters = build_hawkes_clusters(t, n, e.volumes.data(), r.params.mu, r.params.alpha, r.params.beta,
                                       r.event_intensities.data(), o.clusters);
    if (stop.stop_requested()) return common::stopped();
    return r;
}

}  // namespace detail

inline Result<HawkesFitResult> fit_hawkes_process(ArrayView1<double> times, ArrayView1<double> volumes,
                                                  const FitOptions& o) {
    if (times.len != volumes.len) return value_error("event_times和event_volumes长度必须相同");
    if (times.len < 10) return value_error("数据点数量必须大于等于10");
    ZB_TRY(detail::SortedEvents events, detail::sort_events(times, volumes, nullptr, times.size()));
    const HawkesParams start = o.initial_guess ? *o.initial_guess : detail::heuristic_start(events.times);
    return detail::fit_sorted(events, start, o);
}

inline Result<HawkesFitResult> hawkes_event_indicators(ArrayView1<double> times, ArrayView1<double> volumes,
                                                       ArrayView1<double> prices, const FitOptions& o) {
    std::size_t n = times.size();
    if (volumes.size() < n) n = volumes.size();
    if (prices.size() < n) n = prices.size();
    ZB_TRY(detail::SortedEvents events, detail::sort_events(times, volumes, &prices, n));
    const HawkesParams start = o.initial_guess ? *o.initial_guess : HawkesParams{0.5, 0.2, 1.0};
    if (n == 0) {
        // No events: the starting point as given, no log-likelihood window, empty arrays.
        HawkesFitResult r;
        r.params = start;
        detail::fill_indicators(r);
        return r;
    }
    ZB_TRY(HawkesFitResult r, detail::fit_sorted(events, start, o));

    // Per cluster, the price of its first event (smallest time) and of its last event (largest
    // time, the earliest of those sharing it).
    const std::size_t k = r.clusters.cluster_sizes.size();
    std::vector<double> first_t(k), last_t(k), first_p(k), last_p(k);
    std::vector<unsigned char> seen(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(r.clusters.cluster_assignments[i]);
        const double ti = events.times[i], pi = events.prices[i];
        if (!seen[c]) {
            seen[c] = 1;
            first_t[c] = last_t[c] = ti;
            first_p[c] = last_p[c] = pi;
            continue;
        }
        if (ti < first_t[c]) {
            first_t[c] = ti;
            first_p[c] = pi;
        }
        if (ti > last_t[c]) {
            last_t[c] = ti;
            last_p[c] = pi;
        }
    }
    r.cluster_price_changes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(r.clusters.cluster_assignments[i]);
        r.cluster_price_changes[i] = last_p[c] - first_p[c];
    }
    r.time_intervals.resize(n);
    r.time_intervals[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) r.time_intervals[i] = events.times[i] - events.times[i - 1];
    return r;
}

}  // namespace zb::hawkes
