// Limit-order lifecycles rebuilt from tick trades and ten-level book snapshots: for every
// snapshot and level, the later trades at the level's price against orders already resting
// there, until a trade goes through the level. Python-free. Every pass looks at the call's stop
// token per block of rows; the level scans per snapshot and whenever the ticks scanned since the
// last look reach a block, inside one snapshot's scan too: one snapshot's scan may run over all the
// ticks.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/centered_sums.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"

namespace zb::lifecycle {

constexpr std::size_t kColumns = 15;
constexpr std::size_t kTickColumns = 7;
constexpr std::size_t kSnapColumns = 41;

// An owned row-major copy of the columns a computation reads.
struct Table {
    std::size_t rows = 0, cols = 0;
    std::vector<double> data;
    double operator()(std::size_t r, std::size_t c) const noexcept { return data[r * cols + c]; }
};

// Rows (of a copy, of the sweep, of one level scan) between two looks at the call's stop token.
inline constexpr std::size_t kRowsPerStopCheck = common::kStopEveryWork;

// The copy grows block by block of rows, so that the first touch of its pages is watched too; false
// once the call's stop token was set.
inline bool copy_table(const ArrayView2<double>& v, std::size_t cols, const common::StopToken& stop, Table& t) {
    t.rows = static_cast<std::size_t>(v.rows);
    t.cols = cols;
    t.data.clear();
    t.data.reserve(t.rows * cols);
    return common::blocks_or_stop(t.rows, stop, [&](std::size_t a, std::size_t b) {
        t.data.resize(b * cols);
        for (std::size_t r = a; r < b; ++r)
            for (std::size_t c = 0; c < cols; ++c)
                t.data[r * cols + c] = v(static_cast<std::ptrdiff_t>(r), static_cast<std::ptrdiff_t>(c));
    }, kRowsPerStopCheck);
}

inline int64_t read_id(double v) { return common::saturate_cast<int64_t>(v); }
inline int32_t read_flag(double v) { return common::saturate_cast<int32_t>(v); }

struct SnapshotStart {
    std::vector<std::size_t> start;
    std::vector<int64_t> bid_ref, ask_ref;
};

// One forward merge of snapshots and ticks (reads the borrowed views; the caller holds the lock).
// False once the call's stop token was set (looked at per snapshot and per block of ticks).
inline bool sweep(const ArrayView2<double>& ticks, const ArrayView2<double>& snaps, const common::StopToken& stop,
                  SnapshotStart& s) {
    const std::ptrdiff_t nt = ticks.rows, ns = snaps.rows;
    s.start.resize(static_cast<std::size_t>(ns));
    s.bid_ref.resize(static_cast<std::size_t>(ns));
    s.ask_ref.resize(static_cast<std::size_t>(ns));
    int64_t bid_max = 0, ask_max = 0;
    auto fold = [&](std::ptrdiff_t r) {
        const int64_t a = read_id(ticks(r, 5)), b = read_id(ticks(r, 6));
        if (a > ask_max) ask_max = a;
        if (b > bid_max) bid_max = b;
    };
    constexpr std::ptrdiff_t mask = static_cast<std::ptrdiff_t>(kRowsPerStopCheck) - 1;
    std::ptrdiff_t c = 0;
    for (std::ptrdiff_t k = 0; k < ns; ++k) {
        if ((k & mask) == 0 && stop.stop_requested()) return false;
        const double t = snaps(k, 0);
        while (c < nt && t > ticks(c, 0)) {
            if ((c & mask) == mask && stop.stop_requested()) return false;
            fold(c++);
        }
        s.start[static_cast<std::size_t>(k)] = static_cast<std::size_t>(c);
        std::ptrdiff_t e = c;
        while (e < nt && ticks(e, 0) == t) {
            if ((e & mask) == mask && stop.stop_requested()) return false;
            fold(e++);
        }
        s.bid_ref[static_cast<std::size_t>(k)] = bid_max;
        s.ask_ref[static_cast<std::size_t>(k)] = ask_max;
        c = e;
    }
    return true;
}

inline double nan() { return std::numeric_limits<double>::quiet_NaN(); }

struct Moments {
    double mean, sd, skew;
};

// Mean, population standard deviation (k >= 2) and skewness (k >= 3, finite non-zero sd).
inline Moments moments(const std::vector<double>& x) {
    const std::size_t k = x.size();
    const double kd = static_cast<double>(k);
    double s = 0.0;
    for (double v : x) s += v;
    Moments m{s / kd, nan(), nan()};
    if (k >= 2) {
        double d2 = 0.0;
        for (double v : x) d2 += (v - m.mean) * (v - m.mean);
        m.sd = std::sqrt(d2 / kd);
    }
    if (k >= 3 && std::isfinite(m.sd) && m.sd != 0.0) {
        double d3 = 0.0;
        for (double v : x) d3 += (v - m.mean) * (v - m.mean) * (v - m.mean);
        m.skew = (d3 / kd) / (m.sd * m.sd * m.sd);
    }
    return m;
}

// Pearson correlation of a[0..m) with b[0..m), each centred on its own mean; NaN when a sum of
// squares is exactly 0.
inline double pearson(const double* a, const double* b, std::size_t m) {
    const auto s = common::centered_sums(a, b, m);
    if (s.sxx == 0.0 || s.syy == 0.0) return nan();
    return s.sxy / (std::sqrt(s.sxx) * std::sqrt(s.syy));
}

// Correlation with the positions 1..k (k >= 2).
inline double trend(const std::vector<double>& x) {
    if (x.size() < 2) return nan();
    std::vector<double> pos(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) pos[i] = static_cast<double>(i + 1);
    return pearson(pos.data(), x.data(), x.size());
}

inline void write_stats(double* row, const std::vector<double>& w, const std::vector<double>& q, int64_t ref) {
    const std::size_t k = w.size();
    row[9] = static_cast<double>(k);
    double vs = 0.0;
    for (double v : w) vs += v;
    row[3] = vs;
    if (k == 0) return;
    const Moments mw = moments(w);
    row[4] = mw.mean;
    row[5] = mw.sd;
    row[6] = mw.skew;
    if (k >= 3) row[7] = pearson(w.data(), w.data() + 1, k - 1);
    row[8] = trend(w);
    const double r = static_cast<double>(ref);
    std::vector<double> d(k);
    double lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        d[i] = r - q[i];
        if (i == 0 || d[i] < lo) lo = d[i];
        if (i == 0 || d[i] > hi) hi = d[i];
    }
    row[10] = k >= 2 ? hi - lo : 0.0;
    const Moments md = moments(d);
    row[11] = md.mean;
    row[12] = md.sd;
    row[13] = md.skew;
    row[14] = trend(q);
}

// One block [a, b) of a level's scan: the trades at price P against orders resting at the snapshot
// (ids up to ref) go to w (volumes) and q (ids). Returns the first tick that goes through the level,
// or b. The table's pointer and width are locals here, so that the loop keeps them in registers
// across the appends.
template <bool Bid>
std::size_t scan_level(const Table& ticks, std::size_t a, std::size_t b, double P, int64_t ref, std::vector<double>& w,
                       std::vector<double>& q) {
    const double* const t = ticks.data.data();
    const std::size_t cols = ticks.cols;
    for (std::size_t i = a; i < b; ++i) {
        const double* const row = t + i * cols;
        const double p = row[1];
        if (Bid ? p < P : p > P) return i;
        if (!(p == P)) continue;
        const int32_t flag = read_flag(row[4]);
        const int64_t id = read_id(row[Bid ? 6 : 5]);
        if (flag == (Bid ? 83 : 66) && id <= ref) {
            w.push_back(row[2]);
            q.push_back(static_cast<double>(id));
        }
    }
    return b;
}

// The level scans over owned copies (safe without the interpreter lock). Row-major
// (snapshots x 20, 15) result.
inline std::vector<double> level_scans(const Table& ticks, const Table& snaps, const SnapshotStart& st) {
    const std::size_t ns = snaps.rows, nt = ticks.rows;
    std::vector<double> out(ns * 20 * kColumns, nan());
    std::vector<double> w, q;
    const common::StopToken stop = common::current_stop_token();
    // Ticks scanned (and trades summed) until the next look; true when that look found the token set.
    std::size_t left = kRowsPerStopCheck;
    auto spent = [&](std::size_t units) {
        if (units < left) {
            left -= units;
            return false;
        }
        left = kRowsPerStopCheck;
        return stop.stop_requested();
    };
    for (std::size_t s = 0; s < ns; ++s) {
        if (stop.stop_requested()) return out;  // a stopped call's rows are dropped
        for (int side = 0; side < 2; ++side) {
            const bool bid = side == 0;
            const int64_t ref = bid ? st.bid_ref[s] : st.ask_ref[s];
            for (int level = 1; level <= 10; ++level) {
                double* row = out.data() + (s * 20 + static_cast<std::size_t>(side) * 10 + static_cast<std::size_t>(level - 1)) * kColumns;
                row[0] = snaps(s, 0);
                row[1] = static_cast<double>(side);
                row[2] = static_cast<double>(level);
                const double P = snaps(s, bid ? static_cast<std::size_t>(level) : static_cast<std::size_t>(20 + level));
                w.clear();
                q.clear();
                // The scan runs in blocks that end where the ticks scanned since the last look reach
                // kRowsPerStopCheck, the token looked at between two blocks.
                for (std::size_t i = st.start[s]; i < nt;) {
                    const std::size_t b = nt - i < left ? nt : i + left;
                    const std::size_t e = bid ? scan_level<true>(ticks, i, b, P, ref, w, q)
                                              : scan_level<false>(ticks, i, b, P, ref, w, q);
                    if (spent(e - i)) return out;
                    if (e < b) break;
                    i = e;
                }
                write_stats(row, w, q, ref);
                if (spent(w.size())) return out;
            }
        }
    }
    return out;
}

}  // namespace zb::lifecycle
