// Rolling window core feature without a statistics pre-filter, with a least-recently-used
// cache of baseline correlations.
#pragma once

#include <unordered_map>

#include "series/statistics/rolling_window_core_feature.hpp"

namespace zb::stats::rwcf {

// Cache of baseline correlations keyed by the unordered window pair (two 32-bit indices).
// Every hit and every insertion takes the next stamp; a full cache first drops the entry with
// the smallest stamp. Entries sit on a list in stamp order, so that entry is the list's head.
class PairLru {
public:
    explicit PairLru(std::size_t capacity) : cap_(capacity) {
        slots_.reserve(capacity);
        index_.reserve(capacity);
    }
    static uint64_t key(uint32_t a, uint32_t b) noexcept {
        if (a > b) std::swap(a, b);
        return (static_cast<uint64_t>(a) << 32) | b;
    }
    bool lookup(uint64_t k, double& v) {
        auto it = index_.find(k);
        if (it == index_.end()) return false;
        Slot& s = slots_[it->second];
        s.stamp = ++counter_;
        unlink(it->second);
        push_back(it->second);
        v = s.value;
        return true;
    }
    void insert(uint64_t k, double v) {
        if (cap_ == 0) return;
        uint32_t id;
        if (slots_.size() >= cap_) {
            id = head_;  // smallest stamp
            unlink(id);
            index_.erase(slots_[id].key);
        } else {
            id = static_cast<uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        slots_[id] = Slot{k, v, ++counter_, kNone, kNone};
        index_.emplace(k, id);
        push_back(id);
    }
    std::size_t size() const noexcept { return index_.size(); }

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Slot {
        uint64_t key = 0;
        double value = 0.0;
        uint64_t stamp = 0;
        uint32_t prev = kNone, next = kNone;
    };
    void unlink(uint32_t id) {
        Slot& s = slots_[id];
        if (s.prev != kNone) slots_[s.prev].next = s.next;
        else head_ = s.next;
        if (s.next != kNone) slots_[s.next].prev = s.prev;
        else tail_ = s.prev;
        s.prev = s.next = kNone;
    }
    void push_back(uint32_t id) {
        Slot& s = slots_[id];
        s.prev = tail_;
        s.next = kNone;
        if (tail_ != kNone) slots_[tail_].next = id;
        else head_ = id;
        tail_ = id;
    }
    std::size_t cap_;
    uint64_t counter_ = 0;
    std::vector<Slot> slots_;
    std::unordered_map<uint64_t, uint32_t> index_;
    uint32_t head_ = kNone, tail_ = kNone;
};

inline Result<CoreMinor> core_feature_simd(const ArrayView1<double>& values, std::optional<uint64_t> window_size) {
    std::size_t w = 0;
    ZB_TRY(const std::vector<double> x, prepare(values, window_size, w));
    const std::size_t n = x.size(), W = n - w + 1;
    if (W - 1 > UINT32_MAX) return value_error("序列过长：窗口数超过 2^32");
    CoreMinor out = nan_result(n);

    PairLru cache(W < 5000 ? 2 * W : 10000);
    ZB_TRY(std::optional<Profiles> prof, make_profiles(w, W));
    Profiles& pr = *prof;
    std::vector<double> change(w);
    const common::StopToken stop = common::current_stop_token();
    // A pair's profile is some w² / 2 terms, so a long window looks between pairs as well.
    common::StopEvery every(stop);
    const std::size_t pair_terms = w * (w + 1) / 2;
    for (std::size_t j = 0; j < W; ++j) {
        if (stop.stop_requested()) return common::stopped();
        pr.clear();
        for (std::size_t k = 0; k < W; ++k) {
            if (k == j) continue;
            if (every.after(pair_terms)) return common::stopped();
            // Masked correlations are always computed; the baseline one comes from the cache
            // when it holds the pair (the same bits as the walk, which is symmetric).
            double b = pair_profile(&x[j], &x[k], w, corr_plain, pr.prefix.data(), pr.masked.data());
            const uint64_t key = PairLru::key(static_cast<uint32_t>(j), static_cast<uint32_t>(k));
            double cached;
            if (cache.lookup(key, cached)) b = cached;
            else cache.insert(key, b);
            pr.add_pair(b);
        }
        for (std::size_t p = 0; p < w; ++p) change[p] = change_rms(pr, p, false);
        select(change, x, j, w, out);
    }
    return out;
}

}  // namespace zb::stats::rwcf
