// Univariate Hawkes process with the exponential kernel phi(u) = alpha * exp(-beta * u): event
// intensities, the log-likelihood over a window and the expectation-maximisation fit of
// (mu, alpha, beta). Python-free; the times are sorted ascending.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"

namespace zb::hawkes {

struct HawkesParams {
    double mu = 0.0;     // baseline intensity, events per second
    double alpha = 0.0;  // jump of the intensity per event
    double beta = 0.0;   // decay rate, per second
};

// min(max(x, lo), hi) on numbers; a NaN x takes the lower bound (fmax ignores a NaN operand).
inline double clamp_num(double x, double lo, double hi) noexcept { return std::fmin(std::fmax(x, lo), hi); }

// Intensity just after each event, its own jump included:
// lambda_0 = mu + alpha, lambda_i = (lambda_(i-1) - mu) * exp(-beta * (t_i - t_(i-1))) + mu + alpha.
// The passes over the events here look at the call's stop token every kStopEveryWork events and
// end early once it is set (the values are then only fit to be dropped).
inline void hawkes_intensities_into(const double* t, std::size_t n, const HawkesParams& p, double* out) noexcept {
    if (n == 0) return;
    double lam = p.mu + p.alpha;
    out[0] = lam;
    common::blocks_or_stop(n - 1, common::current_stop_token(), [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a + 1; i <= b; ++i) {
            lam = (lam - p.mu) * std::exp(-p.beta * (t[i] - t[i - 1])) + p.mu + p.alpha;
            out[i] = lam;
        }
    }, common::kStopEveryWork);
}

inline std::vector<double> hawkes_intensities(const double* t, std::size_t n, const HawkesParams& p) {
    std::vector<double> out(n);
    hawkes_intensities_into(t, n, p, out.data());
    return out;
}

// Log-likelihood over [t_start, t_end] given the intensities `lam` of the same parameters:
// sum ln lambda_i - mu * (t_end - t_start) - (alpha / beta) * (n - sum exp(-beta * (t_end - t_i))).
inline double log_likelihood_with(const double* t, std::size_t n, double t_start, double t_end, const HawkesParams& p,
                                  const double* lam) noexcept {
    if (n == 0) return 0.0;
    const common::StopToken stop = common::current_stop_token();
    double sum_log = 0.0;
    common::blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) sum_log += std::log(lam[i]);
    }, common::kStopEveryWork);
    double sum_decay = 0.0;
    common::blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) sum_decay += std::exp(-p.beta * (t_end - t[i]));
    }, common::kStopEveryWork);
    return sum_log - p.mu * (t_end - t_start) - (p.alpha / p.beta) * (static_cast<double>(n) - sum_decay);
}

inline double hawkes_log_likelihood(const double* t, std::size_t n, double t_start, double t_end,
                                    const HawkesParams& p) {
    if (n == 0) return 0.0;
    std::vector<double> lam = hawkes_intensities(t, n, p);
    return log_likelihood_with(t, n, t_start, t_end, p, lam.data());
}

namespace detail {

inline bool same_bits(const HawkesParams& a, const HawkesParams& b) noexcept {
    return std::bit_cast<uint64_t>(a.mu) == std::bit_cast<uint64_t>(b.mu) &&
           std::bit_cast<uint64_t>(a.alpha) == std::bit_cast<uint64_t>(b.alpha) &&
           std::bit_cast<uint64_t>(a.beta) == std::bit_cast<uint64_t>(b.beta);
}

// One EM step from `cur` with its intensities `lam`: the new parameters after the M-step and its
// stability guard. Once `stop` is set it returns `cur` early. The token is looked at every
// kStopEveryWork events or pairs: one event's window can hold every later event (equal times).
inline HawkesParams em_step(const double* t, std::size_t n, double span, const HawkesParams& cur,
                            const double* lam, const common::StopToken& stop) noexcept {
    constexpr std::size_t kChildLimit = 200;
    constexpr std::size_t kRun = common::kStopEveryWork;
    const double mu = cur.mu, alpha = cur.alpha, beta = cur.beta;
    const double window = 10.0 / beta;

    double exogenous = 0.0;  // R
    if (!common::blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) exogenous += clamp_num(mu / lam[i], 0.0, 1.0);
        }, kRun))
        return cur;

    common::StopEvery every(stop);
    double triggered = 0.0;  // S
    double weighted_gaps = 0.0;  // D, over every pair within the window
    for (std::size_t i = 0; i < n; ++i) {
        double children = 0.0;
        std::size_t added = 0;
        std::size_t j = i + 1;
        double gap = 0.0;
        // The pairs in runs of kRun, a look between runs.
        for (;;) {
            const std::size_t end = n - j > kRun ? j + kRun : n;
            for (; j < end; ++j) {
                gap = t[j] - t[i];
                if (!(gap <= window)) break;
                const double decay = std::exp(-beta * gap);
                weighted_gaps += gap * decay;
                if (added < kChildLimit) {
                    children += alpha * decay / lam[j];
                    ++added;
                }
            }
            if (j < end || j == n) break;  // ended by a gap beyond the window, or at the last event
            if (every.now()) return cur;
        }
        if (every.after(j - i)) return cur;
        // The children sum stops only at a gap beyond the window; a gap that is not a number
        // ended the pair sum above but not this one.
        if (j < n && added < kChildLimit && !(gap > window)) {
            for (; j < n && added < kChildLimit; ++j) {
                gap = t[j] - t[i];
                if (gap > window) break;
                children += alpha * std::exp(-beta * gap) / lam[j];
                ++added;
            }
        }
        triggered += children;
    }

    HawkesParams next;
    next.mu = clamp_num(exogenous / span, 0.001, 1000.0);
    if (triggered > 0.0 && weighted_gaps > 0.0) {
        next.alpha = clamp_num(triggered / static_cast<double>(n), 0.001, 1000.0);
        next.beta = clamp_num(triggered / weighted_gaps, 0.01, 1000.0);
    } else {
        next.alpha = alpha;
        next.beta = beta;
    }
    if (next.alpha / next.beta >= 0.95) next.alpha = 0.8 * next.beta;
    return next;
}

}  // namespace detail

// EM fit of (mu, alpha, beta) to n sorted times from the starting point (mu0, alpha0, beta0).
// Stops when the log-likelihood gains less than `tolerance` (a fall stops it too, and the new
// values are returned), when every parameter moves by less than `tolerance`, or after
// `max_iterations` steps. With n = 0 the starting point comes back unchanged. Once the call's stop
// token is set it returns whatever it holds (the caller drops it).
inline HawkesParams fit_hawkes_em(const double* t, std::size_t n, double mu0, double alpha0, double beta0,
                                  uint64_t max_iterations, double tolerance) {
    if (n == 0) return {mu0, alpha0, beta0};
    const double span = t[n - 1] - t[0];

    HawkesParams cur;
    cur.mu = clamp_num(mu0, 0.001, 1000.0);
    cur.alpha = clamp_num(alpha0, 0.001, 1000.0);
    cur.beta = beta0 > 0.01 ? beta0 : clamp_num(5.0 / (span / static_cast<double>(n)), 0.01, 1000.0);
    if (cur.alpha / cur.beta >= 0.95) cur.alpha = 0.5 * cur.beta;
    if (max_iterations == 0) return cur;

    const common::StopToken stop = common::current_stop_token();
    std::vector<double> lam, lam_next;
    if (!common::zeroed_or_stop(n, lam) || !common::zeroed_or_stop(n, lam_next)) return cur;
    hawkes_intensities_into(t, n, cur, lam.data());
    double ll = log_likelihood_with(t, n, t[0], t[n - 1], cur, lam.data());
    if (stop.stop_requested()) return cur;

    // Each step is a function of the parameters alone. When they come back to a value met
    // before (a fixed point or a cycle, found with Brent's method), whole periods are skipped:
    // they would repeat the same values and the same stopping decisions.
    HawkesParams checkpoint = cur;
    uint64_t power = 1, since_checkpoint = 0;
    bool watching = true;

    uint64_t iteration = 1;
    for (;;) {
        const HawkesParams next = detail::em_step(t, n, span, cur, lam.data(), stop);
        if (stop.stop_requested()) return next;
        hawkes_intensities_into(t, n, next, lam_next.data());
        const double ll_next = log_likelihood_with(t, n, t[0], t[n - 1], next, lam_next.data());
        if (stop.stop_requested()) return next;
        if (ll_next - ll < tolerance) return next;
        if (std::fabs(next.mu - cur.mu) < tolerance && std::fabs(next.alpha - cur.alpha) < tolerance &&
            std::fabs(next.beta - cur.beta) < tolerance)
            return next;
        if (iteration == max_iterations) return next;
        cur = next;
        ll = ll_next;
        lam.swap(lam_next);
        ++iteration;
        if (watching) {
            ++since_checkpoint;
            if (detail::same_bits(cur, checkpoint)) {
                const uint64_t remaining = max_iterations - iteration + 1;  // steps still to run, >= 1
                iteration += (remaining - 1) / since_checkpoint * since_checkpoint;
                watching = false;
            } else if (since_checkpoint == power) {
                checkpoint = cur;
                power = power > (UINT64_MAX >> 1) ? power : power * 2;
                since_checkpoint = 0;
            }
        }
    }
}

}  // namespace zb::hawkes
