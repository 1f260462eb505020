// Pattern-window primitives of the optimized generation: histogram prefix tables, the rank
// sequence distance (linear for equal lengths, exact Levenshtein otherwise) and the variance ratio
// of a capped cumulative window against the marginal window. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/sorting.hpp"
#include "tick/pattern_features/pattern_primitives.hpp"

namespace zb::pattern {

// Prefix table of r histograms of B bins (flat, row-major): r + 1 rows, H[0] = 0 and
// H[i+1] = H[i] + histogram i, bin by bin.
struct HistogramPrefix {
    std::size_t bins = 0;
    std::vector<double> table;  // (rows + 1) * bins
    const double* row(std::size_t i) const noexcept { return table.data() + i * bins; }
};

inline HistogramPrefix histogram_prefix_sums(const std::vector<std::vector<double>>& hists) {
    HistogramPrefix H;
    H.bins = hists.empty() ? 0 : hists[0].size();
    H.table.assign((hists.size() + 1) * H.bins, 0.0);
    for (std::size_t i = 0; i < hists.size(); ++i)
        for (std::size_t b = 0; b < H.bins; ++b)
            H.table[(i + 1) * H.bins + b] = H.table[i * H.bins + b] + hists[i][b];
    return H;
}

// Levenshtein distance, bit-parallel over a pattern of at most 64 symbols (the shorter sequence);
// `peq` is scratch, indexed by symbol value (ranks are small positive integers).
inline double levenshtein_bitparallel(std::span<const uint32_t> pat, std::span<const uint32_t> text,
                                      std::vector<uint64_t>& peq) {
    const std::size_t m = pat.size();
    uint32_t top = 0;
    for (uint32_t s : pat) top = std::max(top, s);
    peq.assign(static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t i = 0; i < m; ++i) peq[pat[i]] |= uint64_t{1} << i;
    const uint64_t last = uint64_t{1} << (m - 1);
    uint64_t pv = m == 64 ? ~uint64_t{0} : ((uint64_t{1} << m) - 1), mv = 0;
    std::size_t score = m;
    for (uint32_t c : text) {
        const uint64_t eq = c <= top ? peq[c] : 0;
        const uint64_t xv = eq | mv;
        const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        uint64_t ph = mv | ~(xh | pv);
        uint64_t mh = pv & xh;
        if (ph & last) ++score;
        else if (mh & last) --score;
        ph = (ph << 1) | 1;
        mh <<= 1;
        pv = mh | ~(xv | ph);
        mv = ph & xv;
    }
    return static_cast<double>(score);
}

// Levenshtein distance with two rolling rows of (longer length + 1) entries.
inline double levenshtein_rows(std::span<const uint32_t> a, std::span<const uint32_t> b,
                               std::vector<uint32_t>& prev, std::vector<uint32_t>& cur) {
    if (a.size() < b.size()) std::swap(a, b);  // rows along the longer sequence
    const std::size_t L = a.size();
    prev.resize(L + 1);
    cur.resize(L + 1);
    for (std::size_t j = 0; j <= L; ++j) prev[j] = static_cast<uint32_t>(j);
    for (std::size_t i = 1; i <= b.size(); ++i) {
        cur[0] = static_cast<uint32_t>(i);
        for (std::size_t j = 1; j <= L; ++j) {
            uint32_t v = prev[j - 1] + (b[i - 1] != a[j - 1] ? 1u : 0u);
            v = std::min(v, cur[j - 1] + 1u);
            v = std::min(v, prev[j] + 1u);
            cur[j] = v;
        }
        std::swap(prev, cur);
    }
    return static_cast<double>(prev[L]);
}

struct RankScratch {
    std::vector<uint64_t> peq;
    std::vector<uint32_t> r0, r1, sa, sb;
};

// Exact Levenshtein: bit-parallel when the shorter sequence has at most 64 ranks.
inline double rank_levenshtein(std::span<const uint32_t> a, std::span<const uint32_t> b, RankScratch& s) {
    if (a.empty()) return static_cast<double>(b.size());
    if (b.empty()) return static_cast<double>(a.size());
    const auto& shorter = a.size() <= b.size() ? a : b;
    const auto& longer = a.size() <= b.size() ? b : a;
    if (shorter.size() <= 64) return levenshtein_bitparallel(shorter, longer, s.peq);
    return levenshtein_rows(a, b, s.r0, s.r1);
}

inline double rank_sequence_distance(std::span<const uint32_t> a, std::span<const uint32_t> b, PatternMethod code,
                                     RankScratch& s) {
    switch (code) {
        case kEditDist: {
            if (a.size() == b.size() && !a.empty()) {
                double sum = 0.0;
                for (std::size_t i = 0; i < a.size(); ++i)
                    sum += std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
                const double L = static_cast<double>(a.size());
                return sum / (L * L);
            }
            return rank_levenshtein(a, b, s);
        }
        case kJaccard: {
            s.sa.assign(a.begin(), a.end());
            s.sb.assign(b.begin(), b.end());
            std::sort(s.sa.begin(), s.sa.end());
            s.sa.erase(std::unique(s.sa.begin(), s.sa.end()), s.sa.end());
            std::sort(s.sb.begin(), s.sb.end());
            s.sb.erase(std::unique(s.sb.begin(), s.sb.end()), s.sb.end());
            if (s.sa.empty() && s.sb.empty()) return 0.0;
            std::size_t i = 0, j = 0, inter = 0;
            while (i < s.sa.size() && j < s.sb.size()) {
                if (s.sa[i] < s.sb[j]) ++i;
                else if (s.sb[j] < s.sa[i]) ++j;
                else ++inter, ++i, ++j;
            }
            const std::size_t uni = s.sa.size() + s.sb.size() - inter;
            return 1.0 - static_cast<double>(inter) / static_cast<double>(uni);
        }
        default:
            return kNaN;
    }
}

inline double rank_sequence_distance(std::span<const uint32_t> a, std::span<const uint32_t> b, PatternMethod code) {
    RankScratch s;
    return rank_sequence_distance(a, b, code, s);
}

// Variance ratio of C = x[t - min(t, 2mw), t) against M = x[t - mw, t) for every t >= mw.
inline std::vector<double> cumul_vs_marginal_variance_ratio(std::span<const double> x, uint64_t mw) {
    const std::size_t n = x.size();
    std::vector<double> out(n, kNaN);
    if (mw < 2 || mw >= n) return out;
    const std::size_t m = static_cast<std::size_t>(mw);
    for (std::size_t t = m; t < n; ++t) {
        const std::size_t c = std::min(t, 2 * m);
        const double vc = sample_variance(x.subspan(t - c, c));
        const double vm = sample_variance(x.subspan(t - m, m));
        if (!(std::fabs(vm) < kTiny)) out[t] = vc / vm;
    }
    return out;
}

// Rank sequence of a trailing window kept up to date as the window moves one position on: each
// remaining rank moves down when the leaving value came before it and up when the entering value
// does. The same ranks as a stable NaN-last sort of each window (rank_sequence_at).
class SlidingRanks {
public:
    SlidingRanks(std::span<const double> x, uint64_t w) : x_(x), w_(w) {}
    // Moves to position j (j >= the current position; the first call starts from scratch).
    void seek(std::size_t j) {
        if (!started_ || j < pos_ || j - pos_ > 64) {
            std::vector<int32_t> r;
            std::vector<uint32_t> order;
            rank_sequence_at(x_, j, w_, r, order);
            ranks_.assign(r.begin(), r.end());
            pos_ = j;
            started_ = true;
            return;
        }
        while (pos_ < j) step();
    }
    std::span<const uint32_t> ranks() const noexcept { return ranks_; }

private:
    void step() {
        const std::size_t s_old = trailing_start(pos_, w_), e = pos_ + 1, s_new = trailing_start(e, w_);
        if (w_ == 0) {
            pos_ = e;
            return;
        }
        if (s_new > s_old) {  // the oldest value leaves
            const double o = x_[s_old];
            for (std::size_t l = s_old + 1; l <= pos_; ++l)
                if (!nan_last_less(x_[l], o)) --ranks_[l - s_old];
            ranks_.erase(ranks_.begin());
        }
        const double v = x_[e];
        uint32_t before = 0;
        for (std::size_t k = 0; k < ranks_.size(); ++k) {
            if (nan_last_less(v, x_[s_new + k])) ++ranks_[k];
            else ++before;
        }
        ranks_.push_back(before + 1);
        pos_ = e;
    }

    std::span<const double> x_;
    uint64_t w_;
    std::size_t pos_ = 0;
    bool started_ = false;
    std::vector<uint32_t> ranks_;
};

}  // namespace zb::pattern
