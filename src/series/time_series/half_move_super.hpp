// The parallel half-extreme member: a window table built once, then blocks of 512 trades run on
// the process-wide default pool with a shared stop flag. Python-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/thread_pool.hpp"
#include "series/time_series/half_move.hpp"

namespace zb::ts {

inline constexpr std::size_t kHalfSuperBlock = 512;
inline constexpr std::size_t kHalfExtremeChunk = 8192;

// end[i]: the first j >= i for which t[j] - t[i] <= tw fails (a NaN difference fails), or n.
inline std::vector<std::size_t> half_super_window_table(const HalfMoveInput& in) {
    const std::size_t n = in.n();
    std::vector<std::size_t> end(n, n);
    common::parallel_for_index_or_stop(0, n, [&](std::size_t i) {
        std::size_t j = i;
        while (j < n && in.t[j] - in.t[i] <= in.tw) ++j;
        end[i] = j;
    });
    return end;
}

// Every result entry is written by exactly one worker, so no lock guards the writes and the
// result never depends on the pool's size or schedule.
inline std::vector<double> half_super_run(ArrayView1<double> times, ArrayView1<double> prices, double tw, int dir,
                                          const common::Deadline& deadline) {
    std::vector<double> res(times.size(), tw);
    const std::size_t n = res.size();
    if (deadline.expired()) return half_timed_out(n);
    HalfMoveInput in;
    in.t = half_seconds(times);
    in.prices = prices;
    in.tw = tw;
    in.dir = dir;
    auto& pool = common::default_pool();
    HalfWindows windows;
    if (half_times_sorted(in.t)) {
        windows.end = half_sorted_ends(in.t, in.tw, HalfWindowKind::TableWhileWithin);
        windows.hi.assign(n, kHalfNaN);
        windows.lo.assign(n, kHalfNaN);
        // window extremes in chunks, each with its own sliding queues
        const std::size_t chunks = (n + kHalfExtremeChunk - 1) / kHalfExtremeChunk;
        pool.run([&] {
            common::parallel_for_index(0, chunks, [&](std::size_t c) {
                const std::size_t from = c * kHalfExtremeChunk;
                const std::size_t to = from + kHalfExtremeChunk < n ? from + kHalfExtremeChunk : n;
                half_sliding_extremes(in.prices, windows.end, false, from, to, windows.hi, windows.lo);
            });
        });
        in.win = &windows;
    } else {
        windows.end = pool.run([&] { return half_super_window_table(in); });
    }
    const std::vector<std::size_t>& end = windows.end;
    if (deadline.expired()) return half_timed_out(n);
    std::atomic<bool> stop{false};
    const common::StopToken call_stop = common::current_stop_token();  // a stopped call's result is dropped
    for (std::size_t b = 0; b < n; b += kHalfSuperBlock) {
        if (stop.load(std::memory_order_relaxed) || deadline.expired() || call_stop.stop_requested())
            return half_timed_out(n);
        const std::size_t e = b + kHalfSuperBlock < n ? b + kHalfSuperBlock : n;
        pool.run([&] {
            common::parallel_for_index(b, e, [&](std::size_t i) {
                if (stop.load(std::memory_order_relaxed)) return;
                if (i % 100 == 0 && deadline.expired()) {
                    stop.store(true, std::memory_order_relaxed);
                    return;
                }
                res[i] = half_super_one(in, i, end[i]);
            });
        });
    }
    if (stop.load(std::memory_order_relaxed) || deadline.expired()) return half_timed_out(n);
    return res;
}

}  // namespace zb::ts
