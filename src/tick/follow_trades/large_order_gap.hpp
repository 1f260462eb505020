// Mean time gap from every large order to its nearest candidate orders (small, mid-sized, all
// non-large, or the other large orders), walking the records in index order. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/sorting.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_select.hpp"

namespace zb::follow {

enum class CandidateMode { Small, Mid, Full, Large };
enum class FlagFilter { Ignore, Same, Diff };

inline CandidateMode candidate_mode(const std::string& order_type, bool large_to_large) {
    if (large_to_large) return CandidateMode::Large;
    if (order_type == "mid") return CandidateMode::Mid;
    if (order_type == "full") return CandidateMode::Full;
    return CandidateMode::Small;
}

inline FlagFilter flag_filter(const std::string& text) {
    if (text == "same") return FlagFilter::Same;
    if (text == "diff") return FlagFilter::Diff;
    return FlagFilter::Ignore;
}

struct GapOptions {
    double large_quantile = 0.0;
    double small_quantile = 0.0;
    uint64_t near_number = 0;
    bool exclude_same_time = false;
    CandidateMode mode = CandidateMode::Small;
    FlagFilter filter = FlagFilter::Ignore;
    bool only_after = false;
};

// Index into n sorted values from a float position: saturated to int64 (NaN gives 0), then
// clamped to [0, n - 1].
inline std::size_t quantile_index(double pos, std::size_t n) noexcept {
    const int64_t q = common::saturate_cast<int64_t>(pos);
    if (q <= 0) return 0;
    return static_cast<uint64_t>(q) >= n ? n - 1 : static_cast<std::size_t>(q);
}

namespace detail {

// Candidates in index order with their flags, and for each position the first and last position
// of its run of equal flags: a walk that wants a different flag jumps over a whole run at once.
struct CandidateList {
    std::vector<std::size_t> index;
    std::vector<int64_t> flag;
    std::vector<std::size_t> run_first, run_last;

    void build_runs() {
        const std::size_t c = index.size();
        run_first.resize(c);
        run_last.resize(c);
        for (std::size_t p = 0; p < c; ++p) run_first[p] = (p > 0 && flag[p] == flag[p - 1]) ? run_first[p - 1] : p;
        for (std::size_t p = c; p-- > 0;) run_last[p] = (p + 1 < c && flag[p] == flag[p + 1]) ? run_last[p + 1] : p;
    }
};

}  // namespace detail

inline Result<std::vector<double>> large_order_time_gaps(const ArrayView1<double>& volumes,
                                                         const ArrayView1<double>& exchtimes,
                                                         const ArrayView1<int64_t>* flags, const GapOptions& o) {
    const std::size_t n = volumes.size();
    if (n == 0) return std::vector<double>{};
    if (exchtimes.size() != n) return value_error("volumes和exchtimes的长度必须一致");
    if (flags && flags->size() != n) return value_error("flags的长度必须与volumes和exchtimes一致");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const common::StopToken stop = common::current_stop_token();
    std::vector<double> t(n), v(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 65536 == 0 && stop.stop_requested()) return common::stopped();
        const auto a = static_cast<std::ptrdiff_t>(i);
        t[i] = exchtimes[a] / 1e9;
        v[i] = volumes[a];
    }
    auto flag_of = [&](std::size_t i) -> int64_t { return flags ? (*flags)[static_cast<std::ptrdiff_t>(i)] : 0; };

    // The thresholds are two order statistics of the volumes sorted ascending with every NaN
    // after the numbers; equal numbers are interchangeable, so a selection gives the same values
    // as the stable sort.
    std::vector<double> numbers;
    numbers.reserve(n);
    for (double x : v)
        if (!std::isnan(x)) numbers.push_back(x);
    auto order_stat = [&](std::size_t idx) {
        if (idx >= numbers.size()) return nan;
        common::nth_element_or_stop(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(idx), numbers.end());
        return numbers[idx];
    };
    const double nd = static_cast<double>(n);
    const double large = order_stat(quantile_index(std::ceil(o.large_quantile * nd), n));
    const double small = order_stat(quantile_index(std::floor(o.small_quantile * nd), n));
    if (stop.stop_requested()) return common::stopped();

    auto is_large = [&](double x) { return x >= large; };
    auto is_candidate = [&](double x) {
        switch (o.mode) {
            case CandidateMode::Large: return x >= large;
            case CandidateMode::Mid: return small < x && x < large;
            case CandidateMode::Full: return x < large;
            case CandidateMode::Small: break;
        }
        return x <= small;
    };

    // The candidates a walk may take, in index order: all of them, or one list per flag.
    detail::CandidateList all;
    std::unordered_map<int64_t, std::vector<std::size_t>> by_flag;
    for (std::size_t j = 0; j < n; ++j) {
        if (j % 65536 == 0 && stop.stop_requested()) return common::stopped();
        if (!is_candidate(v[j])) continue;
        if (o.filter == FlagFilter::Same) {
            by_flag[flag_of(j)].push_back(j);
        } else {
            all.index.push_back(j);
            all.flag.push_back(flag_of(j));
        }
    }
    if (o.filter == FlagFilter::Diff) all.build_runs();

    const uint64_t k = std::max<uint64_t>(o.near_number, 1);
    std::vector<double> out(n, nan);
    std::vector<double> gaps;
    const std::vector<std::size_t> none;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 1024 == 0 && stop.stop_requested()) return common::stopped();
        if (!is_large(v[i])) continue;
        const int64_t fi = flag_of(i);
        const std::vector<std::size_t>* list = &all.index;
        if (o.filter == FlagFilter::Same) {
            auto it = by_flag.find(fi);
            list = it == by_flag.end() ? &none : &it->second;
        }
        const std::vector<std::size_t>& c = *list;
        const bool diff = o.filter == FlagFilter::Diff;
        gaps.clear();
        // Takes candidate position p when its time passes; returns true once k are taken.
        uint64_t taken = 0;
        auto take = [&](std::size_t p) {
            const double d = t[c[p]] - t[i];
            if (o.exclude_same_time && d == 0.0) return false;
            gaps.push_back(std::fabs(d));
            return ++taken >= k;
        };
        const std::size_t split = static_cast<std::size_t>(std::lower_bound(c.begin(), c.end(), i) - c.begin());
        if (!o.only_after) {
            std::size_t p = split;
            while (p > 0) {
                const std::size_t q = p - 1;
                if (diff && all.flag[q] == fi) {
                    p = all.run_first[q];
                    continue;
                }
                p = q;
                if (take(q)) break;
            }
        }
        taken = 0;
        std::size_t p = split;
        if (p < c.size() && c[p] == i) ++p;  // the large record itself (large-to-large)
        while (p < c.size()) {
            if (diff && all.flag[p] == fi) {
                p = all.run_last[p] + 1;
                continue;
            }
            if (take(p++)) break;
        }
        if (gaps.empty() || o.near_number == 0) continue;
        sort_nan_last(gaps.begin(), gaps.end());
        const std::size_t m = static_cast<uint64_t>(gaps.size()) < o.near_number ? gaps.size()
                                                                                  : static_cast<std::size_t>(o.near_number);
        double sum = 0.0;
        for (std::size_t q = 0; q < m; ++q) sum += gaps[q];
        out[i] = sum / static_cast<double>(m);
    }
    return out;
}

}  // namespace zb::follow
