// Rolling DTW distance: at every row, the standardised look-back window of the series that ends at
// that row against a standardised template, through the two-row routine with a one-second limit
// per row. Rows run in parallel on a pool of 10 threads built for the call. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/thread_pool.hpp"
#include "series/time_series/dtw.hpp"

namespace zb::ts {

inline constexpr double kNanosPerMinute = 6e10;
inline constexpr std::size_t kRollingDtwThreads = 10;
inline constexpr double kRollingDtwRowLimit = 1.0;

// (v - mean) / sd with the arithmetic mean and the population standard deviation.
inline std::vector<double> standardise_template(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    if (v.empty()) return out;
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / n;
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    const double sd = std::sqrt(ss / n);
    for (std::size_t k = 0; k < v.size(); ++k) out[k] = (v[k] - mean) / sd;
    return out;
}

// Distance of row i. `sorted`: the time stamps hold no NaN and never decrease, so the window is
// the index range from the first row inside the look-back interval up to i.
inline double rolling_dtw_row(std::size_t i, const std::vector<double>& son, const std::vector<double>& times,
                              bool sorted, double look_back_ns, const std::vector<double>& tmpl) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double t = times[i];
    const double lower = t - look_back_ns;
    std::vector<double> window;
    if (sorted) {
        const auto first = std::partition_point(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                [&](double x) { return !(lower < x); });
        window.assign(son.begin() + (first - times.begin()), son.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
        for (std::size_t j = 0; j <= i; ++j)
            if (lower < times[j] && times[j] <= t) window.push_back(son[j]);
    }
    const std::size_t w = window.size();
    if (w < 2 || tmpl.size() <= 1) return nan;
    double sum = 0.0;
    for (double v : window) sum += v;
    const double mean = sum / static_cast<double>(w);
    double ss = 0.0;
    for (double v : window) ss += (v - mean) * (v - mean);
    const double var = ss / static_cast<double>(w);
    if (!(var > 0.0)) return nan;
    const double sd = std::sqrt(var);
    for (double& v : window) v = (v - mean) / sd;
    const TimeBudget budget{common::Deadline(kRollingDtwRowLimit), kFastDtwTimeoutText};
    auto d = dtw_two_row(window.data(), w, tmpl.data(), tmpl.size(), std::nullopt, budget);
    return d.ok() ? d.value() : nan;  // a row that runs out of time stays NaN
}

inline Result<std::vector<double>> rolling_dtw(const ArrayView1<double>& son_v, const ArrayView1<double>& dragon_v,
                                               const ArrayView1<double>& times_v, double minute_back) {
    if (son_v.size() != times_v.size()) return value_error("son和exchtime长度必须相同");
    const std::vector<double> son = son_v.to_vector();
    const std::vector<double> times = times_v.to_vector();
    const std::vector<double> tmpl = standardise_template(dragon_v.to_vector());
    const std::size_t n = son.size();
    std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
    bool sorted = true;
    for (std::size_t j = 0; j < n && sorted; ++j)
        if (std::isnan(times[j]) || (j > 0 && times[j] < times[j - 1])) sorted = false;
    const double look_back = minute_back * kNanosPerMinute;

    ZB_TRY(common::ThreadPoolHandle pool, common::build_pool(kRollingDtwThreads));
    pool.run([&] {
        common::parallel_for_index_or_stop(0, n, [&](std::size_t i) {
            // Each row owns its window and buffers; the value lands at its own index.
            out[i] = rolling_dtw_row(i, son, times, sorted, look_back, tmpl);
        });
    });
    if (common::current_stop_token().stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::ts
