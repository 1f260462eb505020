// Transfer entropy from x to y at lag k over rank-based levels 1..c, in bits. Python-free.
//
// Each series is reduced to levels by the stable rank of its values; the samples are the pairs
// (level of x at t - k, level of y at t) for t = k..n-1, counted per distinct pair. The terms are
// summed over the distinct pairs in the order of each pair's first sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"

namespace zb::ts {

// Positions per stop-token poll in the linear passes below.
inline constexpr std::size_t kTeStopBlock = common::kStopEveryWork;

// body(lo, hi) over consecutive blocks of [begin, end) in order; false when the call's stop token
// ended the walk before a block (the work is then incomplete and its result must be dropped).
template <class F>
bool te_blocks(std::size_t begin, std::size_t end, F&& body) {
    const common::StopToken stop = common::current_stop_token();
    for (std::size_t lo = begin; lo < end;) {
        if (stop.stop_requested()) return false;
        const std::size_t hi = end - lo > kTeStopBlock ? lo + kTeStopBlock : end;
        body(lo, hi);
        lo = hi;
    }
    return true;
}

inline bool te_stopped() { return common::current_stop_token().stop_requested(); }

// `out` becomes n copies of `value`, written block by block (the first touch of fresh pages is
// much of the time of a large fill); false when the call's stop token ended it first.
template <class T>
bool filled_or_stop(std::vector<T>& out, std::size_t n, T value) {
    out.clear();
    out.reserve(n);
    return te_blocks(0, n, [&](std::size_t lo, std::size_t hi) { out.insert(out.end(), hi - lo, value); });
}

// A value's ordered key with its position; left uninitialised where made in bulk (each pass
// below writes every entry before it is read).
struct KeyedPosition {
    uint64_t key;
    std::size_t pos;
};

// Order-preserving unsigned key of a non-NaN double; -0.0 and 0.0 share the key of 0.0.
inline uint64_t ordered_key(double v) noexcept {
    if (v == 0.0) v = 0.0;
    uint64_t u;
    std::memcpy(&u, &v, sizeof(u));
    return (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
}

// Positions 0..m-1 of a NaN-free series sorted ascending by value, equal values in position
// order: a merge sort on short series, a stable least-significant-digit radix sort (11-bit digits
// of the ordered key) on long ones. Both give the same order. Incomplete once the call's stop token is set.
inline std::vector<std::size_t> stable_rank_order(const std::vector<double>& v) {
    const std::size_t m = v.size();
    std::vector<std::size_t> order;
    if (m < 4096) {
        order.resize(m);
        std::vector<std::pair<double, std::size_t>> keyed(m);
        for (std::size_t i = 0; i < m; ++i) keyed[i] = {v[i], i};
        // Without NaN, `<` is a strict weak order (-0.0 and 0.0 equivalent).
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
        for (std::size_t s = 0; s < m; ++s) order[s] = keyed[s].second;
        return order;
    }
    order.reserve(m);
    std::unique_ptr<KeyedPosition[]> a(new KeyedPosition[m]), b(new KeyedPosition[m]);
    if (!te_blocks(0, m, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) a[i] = {ordered_key(v[i]), i};
        }))
        return order;
    constexpr int kBits = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<std::size_t> count(kBuckets);
    for (int shift = 0; shift < 64; shift += kBits) {
        std::fill(count.begin(), count.end(), 0);
        if (!te_blocks(0, m, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) ++count[(a[i].key >> shift) & (kBuckets - 1)];
            }))
            return order;
        if (count[(a[0].key >> shift) & (kBuckets - 1)] == m) continue;  // one digit value: order kept
        std::size_t sum = 0;
        for (auto& c : count) {
            const std::size_t here = c;
            c = sum;
            sum += here;
        }
        if (!te_blocks(0, m, [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i) b[count[(a[i].key >> shift) & (kBuckets - 1)]++] = a[i];
            }))
            return order;
        a.swap(b);
    }
    te_blocks(0, m, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t s = lo; s < hi; ++s) order.push_back(a[s].pos);
    });
    return order;
}

// Level of the s-th sorted position with level width w = m div c (w > 0): consecutive runs of w
// get levels 1..c-1 and level c takes the rest.
inline uint64_t level_of_rank(std::size_t s, uint64_t w, uint64_t c) noexcept {
    const uint64_t l = static_cast<uint64_t>(s) / w + 1;
    return l < c ? l : c;
}

// Levels of a NaN-free series (c >= 1). With fewer values than levels every value gets level c.
inline std::vector<uint64_t> discretize_by_rank(const std::vector<double>& v, uint64_t c) {
    std::vector<uint64_t> lv;
    if (!filled_or_stop(lv, v.size(), c)) return lv;
    const uint64_t w = static_cast<uint64_t>(v.size()) / c;
    if (w == 0) return lv;
    const auto order = stable_rank_order(v);
    if (te_stopped()) return lv;
    te_blocks(0, order.size(), [&](std::size_t lo, std::size_t hi) {
        for (std::size_t s = lo; s < hi; ++s) lv[order[s]] = level_of_rank(s, w, c);
    });
    return lv;
}

// Levels with NaN at level 0 (c >= 1 whenever the series holds a value). With fewer values than
// levels each value gets its own level 1..v in rank order.
// Incomplete once the call's stop token is set.
inline std::vector<uint64_t> discretize_by_rank_nan_aware(const std::vector<double>& v, uint64_t c) {
    std::vector<uint64_t> lv;
    if (!filled_or_stop(lv, v.size(), uint64_t{0})) return lv;
    std::vector<double> vals;
    std::vector<std::size_t> pos;  // positions of the values
    if (!te_blocks(0, v.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i)
                if (!std::isnan(v[i])) {
                    vals.push_back(v[i]);
                    pos.push_back(i);
                }
        }))
        return lv;
    if (vals.empty()) return lv;
    std::vector<std::size_t> kept;  // positions of the values, in rank order
    {
        const auto order = stable_rank_order(vals);
        if (te_stopped()) return lv;
        kept.reserve(order.size());
        if (!te_blocks(0, order.size(), [&](std::size_t lo, std::size_t hi) {
                for (std::size_t s = lo; s < hi; ++s) kept.push_back(pos[order[s]]);
            }))
            return lv;
    }
    const uint64_t nv = kept.size();
    const uint64_t w = nv >= c ? nv / c : 0;
    te_blocks(0, kept.size(), [&](std::size_t lo, std::size_t hi) {
        if (w > 0) {
            for (std::size_t s = lo; s < hi; ++s) lv[kept[s]] = level_of_rank(s, w, c);
        } else {
            for (std::size_t s = lo; s < hi; ++s) lv[kept[s]] = static_cast<uint64_t>(s) + 1;
        }
    });
    return lv;
}

// Counts over the samples t = k..n-1: the distinct pairs in first-sample order with N(a, b), the
// pair id of every sample, and the per-level counts of x's and y's sampled levels. Small level
// ranges are counted in dense tables, others in hash maps; both give the same counts and order.
struct PairCounts {
    std::vector<uint64_t> a, b, n;  // per distinct pair
    std::vector<std::size_t> id;    // per sample
    bool dense = false;
    std::vector<uint64_t> nx_dense, ny_dense;  // indexed by level
    std::unordered_map<uint64_t, uint64_t> nx, ny;

    uint64_t count_x(uint64_t level) const { return lookup(nx_dense, nx, level); }
    uint64_t count_y(uint64_t level) const { return lookup(ny_dense, ny, level); }

private:
    uint64_t lookup(const std::vector<uint64_t>& d, const std::unordered_map<uint64_t, uint64_t>& m,
                    uint64_t level) const {
        if (dense) return level < d.size() ? d[level] : 0;
        auto it = m.find(level);
        return it == m.end() ? 0 : it->second;
    }
};

struct PairKeyHash {
    std::size_t operator()(const std::pair<uint64_t, uint64_t>& p) const noexcept {
        return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
    }
};

inline PairCounts count_pairs(const std::vector<uint64_t>& xl, const std::vector<uint64_t>& yl, std::size_t k,
                              std::size_t n) {
    PairCounts pc;
    const std::size_t samples = n - k;
    pc.id.reserve(samples);
    uint64_t top = 0;
    if (!te_blocks(k, n, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t) top = std::max({top, xl[t - k], yl[t]});
        }))
        return pc;
    const uint64_t bound = top + 1;  // levels lie in [0, bound)
    pc.dense = top < 4096 && bound * bound <= std::max<uint64_t>(1 << 16, 4 * static_cast<uint64_t>(samples));
    auto add = [&](uint64_t a, uint64_t b, std::size_t& slot, bool fresh) {
        if (fresh) {
            slot = pc.a.size();
            pc.a.push_back(a);
            pc.b.push_back(b);
            pc.n.push_back(0);
        }
        ++pc.n[slot];
        pc.id.push_back(slot);  // t runs from k up, one sample after the other
    };
    if (pc.dense) {
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::vector<std::size_t> table(static_cast<std::size_t>(bound * bound), kNone);
        pc.nx_dense.assign(static_cast<std::size_t>(bound), 0);
        pc.ny_dense.assign(static_cast<std::size_t>(bound), 0);
        te_blocks(k, n, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t) {
                const uint64_t a = xl[t - k], b = yl[t];
                std::size_t& slot = table[static_cast<std::size_t>(a * bound + b)];
                add(a, b, slot, slot == kNone);
                ++pc.nx_dense[a];
                ++pc.ny_dense[b];
            }
        });
        return pc;
    }
    std::unordered_map<std::pair<uint64_t, uint64_t>, std::size_t, PairKeyHash> ids;
    te_blocks(k, n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t t = lo; t < hi; ++t) {
            const uint64_t a = xl[t - k], b = yl[t];
            auto [it, fresh] = ids.try_emplace({a, b}, 0);
            add(a, b, it->second, fresh);
            ++pc.nx[a];
            ++pc.ny[b];
        }
    });
    return pc;
}

inline PendingPyError zero_levels_error() {
    return value_error("c 必须为正整数：分级数为 0 时无法按排名划分等级");
}

inline Result<double> transfer_entropy(const std::vector<double>& x, const std::vector<double>& y, uint64_t k,
                                       uint64_t c) {
    if (c == 0) return zero_levels_error();
    for (double v : x)
        if (std::isnan(v)) return value_error("x_ 含有 NaN：transfer_entropy 要求无 NaN 的数据，含 NaN 时请使用 transfer_entropy_safe");
    for (double v : y)
        if (std::isnan(v)) return value_error("y_ 含有 NaN：transfer_entropy 要求无 NaN 的数据，含 NaN 时请使用 transfer_entropy_safe");
    if (y.size() < x.size())
        return value_error("y_ 的长度 (" + std::to_string(y.size()) + ") 小于 x_ 的长度 (" +
                           std::to_string(x.size()) + ")");
    const auto xl = discretize_by_rank(x, c);
    if (te_stopped()) return common::stopped();
    const auto yl = discretize_by_rank(y, c);
    if (te_stopped()) return common::stopped();
    const std::size_t n = x.size();
    if (k >= n) return 0.0;
    const PairCounts pc = count_pairs(xl, yl, static_cast<std::size_t>(k), n);
    if (te_stopped()) return common::stopped();
    std::vector<double> q(pc.a.size(), 0.0);
    if (!te_blocks(0, pc.id.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t s = lo; s < hi; ++s) {
                const std::size_t id = pc.id[s];
                const uint64_t ny_a = pc.count_y(pc.a[id]);  // x's level counted among y's levels
                if (ny_a > 0) q[id] += static_cast<double>(pc.n[id]) / static_cast<double>(ny_a);
            }
        }))
        return common::stopped();
    const double samples = static_cast<double>(n - k);
    double te = 0.0;
    if (!te_blocks(0, pc.a.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t id = lo; id < hi; ++id) {
                const uint64_t ny_b = pc.count_y(pc.b[id]);
                if (ny_b == 0) continue;
                const double lg = std::log2(q[id] / static_cast<double>(ny_b));
                te += static_cast<double>(pc.n[id]) / samples * lg;
            }
        }))
        return common::stopped();
    return te;
}

inline Result<double> transfer_entropy_safe(const std::vector<double>& x_in, const std::vector<double>& y_in,
                                            uint64_t k, uint64_t c) {
    const std::size_t len = x_in.size() < y_in.size() ? x_in.size() : y_in.size();
    std::vector<double> x, y;
    if (!te_blocks(0, len, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
                if (std::isnan(x_in[i]) || std::isnan(y_in[i])) continue;
                x.push_back(x_in[i]);
                y.push_back(y_in[i]);
            }
        }))
        return common::stopped();
    const std::size_t n = x.size();
    if (k >= n) return 0.0;
    if (c == 0) return zero_levels_error();
    const auto xl = discretize_by_rank_nan_aware(x, c);
    if (te_stopped()) return common::stopped();
    const auto yl = discretize_by_rank_nan_aware(y, c);
    if (te_stopped()) return common::stopped();
    const PairCounts pc = count_pairs(xl, yl, static_cast<std::size_t>(k), n);
    if (te_stopped()) return common::stopped();
    std::vector<double> q(pc.a.size(), 0.0);
    if (!te_blocks(0, pc.id.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t s = lo; s < hi; ++s) {
                const std::size_t id = pc.id[s];
                q[id] += static_cast<double>(pc.n[id]) / static_cast<double>(pc.count_x(pc.a[id]));
            }
        }))
        return common::stopped();
    const double samples = static_cast<double>(n - k);
    double te = 0.0;
    if (!te_blocks(0, pc.a.size(), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t id = lo; id < hi; ++id) {
                const uint64_t ny_b = pc.count_y(pc.b[id]);
                if (pc.n[id] == 0 || ny_b == 0 || !(q[id] > 0.0)) continue;
                const double lg = std::log2(q[id] / (static_cast<double>(ny_b) / samples));
                te += static_cast<double>(pc.n[id]) / samples * lg;
            }
        }))
        return common::stopped();
    return te;
}

}  // namespace zb::ts
