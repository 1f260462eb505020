// Cycloid arcs through two points: the pattern-search fit and the endpoint-constrained fit with
// its aggressive refinement. Python-free.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "core/views.hpp"
#include "series/sequence/sequence_time_budget.hpp"

namespace zb::seq {

// The arc starts at the point with the smaller x (the first point when x1 == x2).
struct ArcEnds {
    // `dx` is not negative after the swap, and `h` drops the sign of `dy` because the cycloid
    // height is measured from the start. `s` puts the direction back: (0, 1) to (1, 0) gives dx =
    // 1, dy = -1, h = 1, s = -1.
    double xs, ys, xe, ye, dx, dy, h, s;
    ArcEnds(double x1, double y1, double x2, double y2) {
        if (x1 > x2) {
            xs = x2; ys = y2; xe = x1; ye = y1;
        } else {
            xs = x1; ys = y1; xe = x2; ye = y2;
        }
        dx = xe - xs;
        dy = ye - ys;
        h = std::fabs(dy);
        s = dy > 0 ? 1.0 : -1.0;
    }
};

// For r > 0 this does not decrease as theta grows, which is what lets both curve functions invert
// it by bisection. At theta = pi it equals pi * r.
inline double cycloid_x(double r, double theta) { return r * (theta - std::sin(theta)); }
// Rises from 0 to 2r at theta = pi and falls back to 0 at 2 pi, so an arc running past pi comes
// back towards its start height.
inline double cycloid_v(double r, double theta) { return r * (1.0 - std::cos(theta)); }

// Returns the squared distance between the arc's end and (dx, h). Take the root before comparing
// it with a length.
inline double cycloid_end_error(double r, double theta, double dx, double h) {
    const double a = r * (theta - std::sin(theta)) - dx;
    const double b = r * (1.0 - std::cos(theta)) - h;
    return a * a + b * b;
}

constexpr double kPi = 3.141592653589793;

// Fits r and theta by a shrinking-step search, then inverts the arc's x for each requested
// position. The ends are not pinned, so heights there are only as close as the fit and the x
// tolerance allow.
inline Result<std::vector<double>> brachistochrone_curve(double x1, double y1, double x2, double y2,
                                                         ArrayView1<double> xs_in, std::optional<double> timeout) {
    TimeBudget budget(timeout);
    const std::size_t n = xs_in.size();
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    if (auto e = budget.check("最速曲线计算超时")) return *e;
    const ArcEnds p(x1, y1, x2, y2);
    auto err = [&](double r, double t) { return cycloid_end_error(r, t, p.dx, p.h); };
    // The search starts from half the chord as radius and a half turn as angle; a unit drop over a
    // unit span starts at r = 0.7071 with a step of 0.0707.
    double r = 0.5 * std::sqrt(p.dx * p.dx + p.dy * p.dy);
    double sr = 0.1 * r, theta = kPi, st = 0.1;
    for (int it = 0; it < 100; ++it) {
        if (auto e = budget.check("优化R和theta参数时超时")) return *e;
        // Both parameter tests in a round compare with this one value. A move is taken only when
        // it beats `f0`, so a round cannot end with a larger error than it began with.
        const double f0 = err(r, theta);
        if (f0 > err(r + sr, theta)) r = r + sr;
        else if (f0 > err(r - sr, theta)) r = r - sr;
        else sr = sr / 2;
        if (f0 > err(r, theta + st)) theta = theta + st;
        else if (f0 > err(r, theta - st)) theta = theta - st;
        else st = st / 2;
        // Both steps must be small, since one parameter can settle before the other. A step of 0.1
        // needs 17 halvings to get below 1e-6.
        if (sr < 1e-6 && st < 1e-6) break;
    }
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t block = 0; block < n; block += 10) {
        if (auto e = budget.check("最速曲线计算超时")) return *e;
        if (stop.stop_requested()) return common::stopped();
        const std::size_t end = block + 10 < n ? block + 10 : n;
        for (std::size_t i = block; i < end; ++i) {
            const double diff = xs_in[static_cast<std::ptrdiff_t>(i)] - p.xs;
            // Positions outside the span keep the NaN they were filled with. A NaN position passes
            // this test and is dropped by the negated comparison after the bisection.
            if (diff < 0 || diff > p.dx) continue;
            double lo = 0.0, hi = theta, t = 0.0;
            bool found = false;
            for (int step = 0; step < 50; ++step) {
                if (budget.limited())
                    if (auto e = budget.check("求解theta时超时")) return *e;
                const double mid = (lo + hi) / 2;
                const double xm = cycloid_x(r, mid);
                // The tolerance is on x, not on the angle, and the arc is steep at its start. For
                // the drop from (0, 1) to (1, 0), x = 0 accepts an angle near 0.019, which gives
                // about 0.9999 instead of 1.
                if (std::fabs(xm - diff) < 1e-6) {
                    t = mid;
                    found = true;
                    break;
                }
                if (diff > xm) lo = mid;
                else hi = mid;
            }
            if (!found) {
                const double mid = (lo + hi) / 2;
                // The last midpoint may miss by up to 1e-5. If the arc ends further short of the
                // position than that, the bisection has run up to theta and the output stays NaN.
                if (!(std::fabs(cycloid_x(r, mid) - diff) < 1e-6 * 10)) continue;
                t = mid;
            }
            out[i] = p.ys + p.s * r * (1.0 - std::cos(t));
        }
    }
    return out;
}

// Lower bounds give the bound for NaN; upper bounds are a plain minimum.
inline double clamp_low(double v, double lo) { return v > lo ? v : lo; }
inline double clamp_high(double v, double hi) { return v < hi ? v : hi; }

using ArcFit = std::pair<double, double>;

// Gradient descent from four starts, keeping the pair with the lowest error. A timeout is returned
// as an error, not as a partial fit.
inline Result<ArcFit> constrained_fit(double dx, double h, const TimeBudget& budget) {
    auto err = [&](double r, double t) { return cycloid_end_error(r, t, dx, h); };
    auto penalised = [&](double r, double t) { return err(r, t) + ((r <= 0 || t <= 0) ? 1e6 : 0.0); };
    const double d = std::sqrt(dx * dx + h * h);
    // Radii scale with the chord, so the starts suit points at any distance. Several angles are
    // tried because a descent can settle in a poor local minimum.
    const ArcFit starts[4] = {{0.5 * d, kPi}, {d, 1.5 * kPi}, {0.7 * d, 1.2 * kPi}, {1.5 * d, 0.8 * kPi}};
    double best = std::numeric_limits<double>::infinity();
    ArcFit best_pair{0.0, 0.0};
    for (const auto& start : starts) {
        double r = start.first, t = start.second;
        for (int k = 0; k < 200; ++k) {
            if (auto e = budget.check("约束优化超时")) return *e;
            const double f0 = penalised(r, t);
            // Forward differences; both slopes are taken at the same point before either parameter
            // moves.
            const double gr = (penalised(r + 1e-8, t) - f0) / 1e-8;
            const double gt = (penalised(r, t + 1e-8) - f0) / 1e-8;
            const double eta = 0.01 / (1 + 0.001 * static_cast<double>(k));
            const double rn = clamp_low(r - eta * gr, 1e-6);
            // The lower clamp has to be the inner one: it turns a NaN into 1e-6, whereas
            // `clamp_high` alone would turn it into the upper bound. The cap of 2 pi keeps the arc
            // within one arch.
            const double tn = clamp_high(clamp_low(t - eta * gt, 1e-6), 6.283185307179586);
            // Clamped candidates are positive, so plain `err` is comparable with the penalised
            // `f0`. After a rejected step the same point is tried again with a slightly smaller
            // `eta`.
            if (f0 > err(rn, tn)) {
                r = rn;
                t = tn;
            }
            if (f0 < 1e-10) break;
        }
        const double score = penalised(r, t);
        // Ties keep the earlier start, and a NaN score cannot win. If no start gives a finite
        // score, the pair stays (0, 0).
        if (score < best) {
            best = score;
            best_pair = {r, t};
        }
    }
    return best_pair;
}

// Broader search for when the constrained fit misses: each of ten starts gets up to 100 gradient
// steps, then up to 400 rounds of trial scaling, all counted by one `k`.
inline Result<ArcFit> aggressive_refine_fit(double dx, double h, const TimeBudget& budget) {
    auto err = [&](double r, double t) { return cycloid_end_error(r, t, dx, h); };
    auto penalised = [&](double r, double t) { return err(r, t) + ((r <= 0 || t <= 0) ? 1e10 : 0.0); };
    constexpr double three_pi = 9.42477796076938;
    auto clamp = [&](double r, double t) {
        // Angles may reach 3 pi here, beyond the single arch that `constrained_fit` allows.
        return ArcFit{clamp_low(r, 1e-8), clamp_high(clamp_low(t, 1e-8), three_pi)};
    };
    const double g = std::sqrt(dx * dx + h * h);
    const ArcFit starts[10] = {{0.5 * g, kPi},       {g, 1.5 * kPi},       {0.7 * g, 1.2 * kPi}, {1.5 * g, 0.8 * kPi},
                               {0.3 * g, 2 * kPi},   {2 * g, 0.6 * kPi},   {0.5 * g, 1.8 * kPi}, {1.2 * g, kPi},
                               {0.1 * g, 3 * kPi},   {3 * g, 0.4 * kPi}};
    double best = std::numeric_limits<double>::infinity();
    ArcFit best_pair{0.0, 0.0};
    for (const auto& start : starts) {
        double r = start.first, t = start.second;
        int k = 0;
        while (k < 500) {
            const double q0 = penalised(r, t);
            if (auto e = budget.check("激进优化超时")) return *e;
            if (k < 100) {
                const double gr = (penalised(r + 1e-10, t) - q0) / 1e-10;
                const double gt = (penalised(r, t + 1e-10) - q0) / 1e-10;
                const double eta = 0.001 / (1 + 0.0001 * static_cast<double>(k));
                const ArcFit c = clamp(r - eta * gr, t - eta * gt);
                if (q0 > err(c.first, c.second)) {
                    r = c.first;
                    t = c.second;
                }
                ++k;
                if (q0 < 1e-12) break;
                continue;
            }
            // The relative step shrinks with the round number, not with failures: 0.08 at k = 100,
            // down to 0.0002 at k = 499. A round without a move can therefore be followed by a
            // successful finer one.
            const double v = 0.1 * (1 - static_cast<double>(k) / 500);
            const ArcFit cands[8] = {{r * (1 + v), t},           {r * (1 - v), t},
                                     {r, t * (1 + v)},           {r, t * (1 - v)},
                                     {r * (1 + v), t * (1 + v)}, {r * (1 - v), t * (1 - v)},
                                     {r * (1 + v / 2), t * (1 - v / 2)}, {r * (1 - v / 2), t * (1 + v / 2)}};
            bool moved = false;
            // The first improving candidate is taken, not the best of the eight, so their order
            // affects the path.
            for (const auto& cand : cands) {
                const ArcFit c = clamp(cand.first, cand.second);
                if (err(c.first, c.second) < q0) {
                    r = c.first;
                    t = c.second;
                    moved = true;
                    break;
                }
            }
            ++k;
            // `q0` is the error before the move, so the loop ends one improvement after the target
            // was reached.
            if (moved && q0 < 1e-12) break;
        }
        const double score = penalised(r, t);
        if (score < best) {
            best = score;
            best_pair = {r, t};
        }
    }
    return best_pair;
}

// Settles degenerate point pairs first, then fits, refines a poor fit, and fills the heights with
// both ends pinned.
inline Result<std::vector<double>> brachistochrone_curve_v2(double x1, double y1, double x2, double y2,
                                                            ArrayView1<double> xs_in, std::optional<double> timeout) {
    TimeBudget budget(timeout);
    const std::size_t n = xs_in.size();
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    const ArcEnds p(x1, y1, x2, y2);
    auto x_at = [&](std::size_t i) { return xs_in[static_cast<std::ptrdiff_t>(i)]; };
    const bool flat_x = std::fabs(p.dx) < 1e-12, flat_y = std::fabs(p.dy) < 1e-12;
    // Here each output gets the height, even for positions away from the point or NaN; the two
    // branches below leave such positions NaN.
    if (flat_x && flat_y) {
        for (auto& v : out) v = p.ys;
        return out;
    }
    // A vertical pair has no single height at its x, so the midpoint is used: (0, 0) and (0, 2)
    // give 1.
    if (flat_x) {
        for (std::size_t i = 0; i < n; ++i)
            if (std::fabs(x_at(i) - p.xs) < 1e-12) out[i] = p.ys + 0.5 * p.dy;
        return out;
    }
    if (flat_y) {
        for (std::size_t i = 0; i < n; ++i)
            if (p.xs <= x_at(i) && x_at(i) <= p.xe) out[i] = p.ys;
        return out;
    }
    if (auto e = budget.check("修正版最速曲线计算超时")) return *e;
    auto fit = constrained_fit(p.dx, p.h, budget);
    if (!fit) return fit.error();
    auto [r, theta] = *fit;
    // The root makes this a distance: the refinement runs only if the arc's end misses the second
    // point by more than 0.001.
    if (std::sqrt(cycloid_end_error(r, theta, p.dx, p.h)) > 0.001) {
        auto refined = aggressive_refine_fit(p.dx, p.h, budget);
        // A refinement that runs out of time is not returned as an error here. The constrained fit
        // is kept, and the budget check in the fill loop comes next.
        if (refined) {
            auto [rg, tg] = *refined;
            if (std::sqrt(cycloid_end_error(r, theta, p.dx, p.h)) >= std::sqrt(cycloid_end_error(rg, tg, p.dx, p.h))) {
                r = rg;
                theta = tg;
            }
        }
    }
    const double x_end = cycloid_x(r, theta);
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t block = 0; block < n; block += 10) {
        if (auto e = budget.check("修正版最速曲线计算超时")) return *e;
        if (stop.stop_requested()) return common::stopped();
        const std::size_t end = block + 10 < n ? block + 10 : n;
        for (std::size_t i = block; i < end; ++i) {
            const double x = x_at(i);
            const double diff = x - p.xs;
            // The end tests come before the span test, so a position that rounding has pushed just
            // outside still gets the exact height. With the far end at x = 1, 1 + 5e-13 returns
            // `ye`.
            if (std::fabs(x - p.xs) < 1e-12) {
                out[i] = p.ys;
                continue;
            }
            if (std::fabs(x - p.xe) < 1e-12) {
                out[i] = p.ye;
                continue;
            }
            // NaN x is outside the span too (it would otherwise bisect to the start height).
            if (!(diff >= 0 && diff <= p.dx)) continue;
            double t;
            // The fitted arc may stop short of the second point. Positions in that gap take the
            // height of the arc's end, where `brachistochrone_curve` can leave NaN.
            if (diff >= x_end) {
                t = theta;
            } else {
                double lo = 0.0, hi = theta;
                bool found = false;
                t = 0.0;
                for (int step = 0; step < 100; ++step) {
                    if (budget.limited())
                        if (auto e = budget.check("约束theta求解超时")) return *e;
                    const double mid = (lo + hi) / 2;
                    const double xm = cycloid_x(r, mid);
                    if (std::fabs(xm - diff) < 1e-12) {
                        t = mid;
                        found = true;
                        break;
                    }
                    if (diff > xm) lo = mid;
                    else hi = mid;
                }
                // The position lies between 0 and `x_end`, so the bracket still encloses it and
                // its midpoint is usable even when the 1e-12 tolerance was not met.
                if (!found) t = (lo + hi) / 2;
            }
            out[i] = p.ys + p.s * r * (1.0 - std::cos(t));
        }
    }
    return out;
}

}  // namespace zb::seq
