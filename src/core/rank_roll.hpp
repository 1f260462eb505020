// Cross-sectional average ranks of a dates x stocks matrix and their rolling mean, maximum,
// minimum and sample standard deviation over windows of dates. Python-free.
//
// Layer 0 is the rank matrix R; window w_k adds layers 1+4k .. 4+4k (mean, max, min, std).
// A cell of a rolling layer has a value when at least c = max(w / 2, 1) non-NaN ranks lie in
// the trailing window of w dates (partial near the start); the std also needs two.
#pragma once

#include <algorithm>
#include <new>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/ranking.hpp"
#include "core/stop_token.hpp"
#include "core/thread_pool.hpp"
#include "core/views.hpp"

namespace zb::rankroll {

inline constexpr const char* kZeroWindow = "window 必须大于 0";
inline constexpr const char* kNoMemory = "not enough memory for the rank-roll result";

// Owned row-major float32 matrix.
struct OwnedMatrixF32 {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;  // rows * cols
};

// Owned row-major float32 block (d0, d1, d2), last axis fastest.
struct OwnedBlockF32 {
    std::size_t d0 = 0, d1 = 0, d2 = 0;
    std::vector<float> data;
};

// body(i) for i in [0, n): on the calling thread when `parallel` is false, else on the pool the
// caller runs in (from a plain thread: the process-wide default pool). Once the caller's stop
// token is set the tasks not yet begun are skipped (the callers then report the stop).
template <class Body>
void for_each_task(bool parallel, std::size_t n, Body&& body) {
    const common::StopToken stop = common::current_stop_token();
    auto task = [&](std::size_t i) {
        if (!stop.stop_requested()) body(i);
    };
    if (!parallel || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) task(i);
        return;
    }
    if (common::detail::current_pool_slot() != 0) {
        common::parallel_for_index(0, n, task);
    } else {
        common::default_pool().run([&] { common::parallel_for_index(0, n, task); });
    }
}

// Rank matrix of a row-major D x N matrix (each row ranked on its own).
inline std::vector<float> rank_rows(const float* data, std::size_t rows, std::size_t cols, bool parallel) {
    std::vector<float> r(rows * cols, std::numeric_limits<float>::quiet_NaN());
    if (cols == 0 || rows == 0) return r;
    for_each_task(parallel, rows, [&](std::size_t d) {
        std::vector<std::pair<float, std::size_t>> scratch;
        rank::average_rank_exact_ties(data + d * cols, cols, r.data() + d * cols, scratch);
    });
    return r;
}

// Where one rolling column writes its four statistics: element t of statistic q (mean, max,
// min, std) lives at at[q][t * row_step].
struct ColumnSink {
    float* at[4] = {nullptr, nullptr, nullptr, nullptr};
    std::size_t row_step = 0;
};

// Rolling mean, max, min and std of column s of R (rows x cols) over windows of w dates with
// minimum count c. Cells whose window holds fewer than c ranks are left as they are (NaN).
struct DequeEntry {
    std::size_t row;
    float value;
};

inline void rolling_column_stats(const float* R, std::size_t rows, std::size_t cols, std::size_t s, std::uint64_t w,
                                 std::uint64_t c, ColumnSink out, std::vector<DequeEntry>& maxq,
                                 std::vector<DequeEntry>& minq) {
    // Each row enters each deque at most once, so plain arrays with moving ends suffice.
    maxq.resize(rows);
    minq.resize(rows);
    std::size_t max_head = 0, max_tail = 0, min_head = 0, min_tail = 0;
    std::uint64_t n = 0;
    double S = 0.0, Q = 0.0;
    for (std::size_t t = 0; t < rows; ++t) {
        const float v = R[t * cols + s];
        if (!std::isnan(v)) {
            while (max_tail > max_head && maxq[max_tail - 1].value <= v) --max_tail;
            maxq[max_tail++] = {t, v};
            while (min_tail > min_head && minq[min_tail - 1].value >= v) --min_tail;
            minq[min_tail++] = {t, v};
            const double vd = static_cast<double>(v);
            n += 1;
            S += vd;
            Q += vd * vd;
        }
        if (t >= w) {
            const float u = R[(t - w) * cols + s];
            if (!std::isnan(u)) {
                const double ud = static_cast<double>(u);
                n -= 1;
                S -= ud;
                Q -= ud * ud;
            }
        }
        // First row of the window, without wrapping for windows longer than the series.
        const std::size_t start = (t + 1 >= w) ? static_cast<std::size_t>(t + 1 - w) : 0;
        while (max_head < max_tail && maxq[max_head].row < start) ++max_head;
        while (min_head < min_tail && minq[min_head].row < start) ++min_head;
        if (n >= c && n > 0) {
            const double nd = static_cast<double>(n);
            const std::size_t o = t * out.row_step;
            out.at[0][o] = static_cast<float>(S / nd);
            out.at[1][o] = maxq[max_head].value;
            out.at[2][o] = minq[min_head].value;
            if (n >= 2) out.at[3][o] = static_cast<float>(std::sqrt(std::max((Q - S * S / nd) / (nd - 1.0), 0.0)));
        }
    }
}

inline std::uint64_t min_count(std::uint64_t w) { return std::max<std::uint64_t>(w / 2, 1); }

// Rolling statistics of every column for one window, written through `sink_of(s)`.
template <class SinkOf>
void rolling_stats_layers(const std::vector<float>& R, std::size_t rows, std::size_t cols, std::uint64_t w,
                          bool parallel, SinkOf&& sink_of) {
    if (rows == 0 || cols == 0) return;
    const std::uint64_t c = min_count(w);
    for_each_task(parallel, cols, [&](std::size_t s) {
        std::vector<DequeEntry> maxq, minq;
        rolling_column_stats(R.data(), rows, cols, s, w, c, sink_of(s), maxq, minq);
    });
}

inline std::optional<std::string> check_windows(const std::vector<std::uint64_t>& windows) {
    for (auto w : windows)
        if (w == 0) return std::string(kZeroWindow);
    return std::nullopt;
}

// Number of layers and elements of the (D, N, L) block, checked; nullopt when too large.
inline std::optional<std::size_t> block_elements(std::size_t rows, std::size_t cols, std::size_t windows,
                                                 std::size_t& layers) {
    auto l4 = common::mul_size(windows, 4);
    if (!l4) return std::nullopt;
    auto l = common::add_size(*l4, 1);
    if (!l) return std::nullopt;
    layers = *l;
    auto dn = common::mul_size(rows, cols);
    if (!dn) return std::nullopt;
    return common::mul_size(*dn, *l);
}

// Layers and elements of the (D, N, L) block of these windows; false with the error text set for a
// zero window first (it discards all work, so it is found before any is done), then a block too
// large.
inline bool check_block(const std::vector<std::uint64_t>& windows, std::size_t rows, std::size_t cols,
                        std::size_t& layers, std::size_t& elements, std::string& error) {
    if (auto e = check_windows(windows)) {
        error = *e;
        return false;
    }
    const auto total = block_elements(rows, cols, windows.size(), layers);
    if (!total) {
        error = kNoMemory;
        return false;
    }
    elements = *total;
    return true;
}

// The (D, N, 1 + 4W) block of ranks and rolling statistics of a row-major D x N matrix, or the
// error text of a zero window (or of a stop, when the caller's stop token is set). Serial and
// parallel modes give the same bits.
struct RankRollOutcome {
    std::optional<OwnedBlockF32> block;
    std::string error;
};

inline RankRollOutcome rank_roll_block_impl(const OwnedMatrixF32& data, const std::vector<std::uint64_t>& windows,
                                            bool parallel) {
    RankRollOutcome out;
    const std::size_t D = data.rows, N = data.cols;
    std::size_t L = 0, total = 0;
    if (!check_block(windows, D, N, L, total, out.error)) return out;
    // The caller's stop token after the ranks and per window (core/stop_token.hpp).
    const common::StopToken stop = common::current_stop_token();
    const std::vector<float> R = rank_rows(data.data.data(), D, N, parallel);
    if (stop.stop_requested()) {
        out.error = common::stopped().message;
        return out;
    }
    OwnedBlockF32 b;
    b.d0 = D;
    b.d1 = N;
    b.d2 = L;
    b.data.assign(total, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < D * N; ++i) b.data[i * L] = R[i];
    for (std::size_t k = 0; k < windows.size(); ++k) {
        if (stop.stop_requested()) {
            out.error = common::stopped().message;
            return out;
        }
        rolling_stats_layers(R, D, N, windows[k], parallel, [&](std::size_t s) {
            float* cell = b.data.data() + s * L + 1 + 4 * k;
            return ColumnSink{{cell, cell + 1, cell + 2, cell + 3}, N * L};
        });
    }
    if (stop.stop_requested()) {
        out.error = common::stopped().message;
        return out;
    }
    out.block = std::move(b);
    return out;
}

inline RankRollOutcome no_memory() {
    RankRollOutcome out;
    out.error = kNoMemory;
    return out;
}

// Never throws: a failed allocation is reported as an error text like a zero window, so callers
// on threads of their own get an outcome in every case.
inline RankRollOutcome rank_roll_block(const OwnedMatrixF32& data, const std::vector<std::uint64_t>& windows,
                                       bool parallel) noexcept {
    try {
        return rank_roll_block_impl(data, windows, parallel);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return no_memory();
}

// The same for a strided matrix (negative strides included): its logical row-major copy first.
inline RankRollOutcome rank_roll_block(const ArrayView2<float>& view, const std::vector<std::uint64_t>& windows,
                                       bool parallel) noexcept {
    try {
        OwnedMatrixF32 m;
        m.rows = static_cast<std::size_t>(view.rows);
        m.cols = static_cast<std::size_t>(view.cols);
        const auto n = common::mul_size(m.rows, m.cols);
        if (!n) return no_memory();
        m.data.resize(*n);
        float* dst = m.data.data();
        for (std::ptrdiff_t i = 0; i < view.rows; ++i)
            for (std::ptrdiff_t j = 0; j < view.cols; ++j) *dst++ = view(i, j);
        return rank_roll_block(m, windows, parallel);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return no_memory();
}

// Layers as separate row-major D x N matrices (the list form).
inline RankRollOutcome rank_roll_layers(const OwnedMatrixF32& data, const std::vector<std::uint64_t>& windows,
                                        bool parallel, std::vector<std::vector<float>>& layers) {
    RankRollOutcome out;
    const std::size_t D = data.rows, N = data.cols;
    std::size_t L = 0, total = 0;
    if (!check_block(windows, D, N, L, total, out.error)) return out;
    layers.clear();
    layers.reserve(L);
    const common::StopToken stop = common::current_stop_token();
    layers.push_back(rank_rows(data.data.data(), D, N, parallel));
    const std::vector<float>& R = layers.front();
    for (std::size_t k = 0; k < windows.size(); ++k) {
        if (stop.stop_requested()) break;
        const std::size_t first = layers.size();
        for (std::size_t q = 0; q < 4; ++q) layers.emplace_back(D * N, std::numeric_limits<float>::quiet_NaN());
        rolling_stats_layers(R, D, N, windows[k], parallel, [&](std::size_t s) {
            return ColumnSink{{layers[first].data() + s, layers[first + 1].data() + s, layers[first + 2].data() + s,
                               layers[first + 3].data() + s},
                              N};
        });
    }
    if (stop.stop_requested()) out.error = common::stopped().message;
    return out;
}

}  // namespace zb::rankroll
