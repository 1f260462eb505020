// Shannon entropies (nats) of the empirical distribution of a slice's keys: float64 values keyed
// by their ten-digit decimal text, int64 values by themselves, and float64 values by the bin of an
// equal-width or equal-frequency binning. Python-free.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "core/checked.hpp"
#include "core/mix64.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_copy.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::info {

// Entropy of n keys from their counts, summed in the order given.
template <class Counts>
double entropy_of_counts(const Counts& counts, std::size_t n) {
    if (n == 0) return 0.0;
    const double dn = static_cast<double>(n);
    double h = 0.0;
    for (const auto& kv : counts) {
        const double p = static_cast<double>(kv.second) / dn;
        if (p > 0.0) h -= p * std::log(p);
    }
    return h;
}

// Text key of a float64: "NaN" for any NaN, otherwise the correctly rounded fixed-point text with
// ten fraction digits ("-0.0000000000" for negative zero and negatives that round to zero).
inline std::string_view text_key(double x, char* buf, std::size_t cap) noexcept {
    if (std::isnan(x)) return "NaN";
    const auto r = std::to_chars(buf, buf + cap, x, std::chars_format::fixed, 10);
    return {buf, static_cast<std::size_t>(r.ptr - buf)};
}
inline constexpr std::size_t kTextKeyCap = 340;  // 309 integer digits, sign, point, ten digits

// Occurrence counts of 64-bit keys in an open-addressing table, kept in order of first appearance.
class KeyCounter {
public:
    explicit KeyCounter(std::size_t expected = 16) {
        std::size_t cap = 16;
        while (cap < 2 * expected) cap *= 2;
        slots_.assign(cap, -1);
    }
    void add(uint64_t key) {
        if ((entries_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t s = find(key);
        if (slots_[s] < 0) {
            slots_[s] = static_cast<int64_t>(entries_.size());
            entries_.emplace_back(key, 1);
        } else {
            ++entries_[static_cast<std::size_t>(slots_[s])].second;
        }
    }
    const std::vector<std::pair<uint64_t, uint64_t>>& entries() const noexcept { return entries_; }

private:
    std::size_t find(uint64_t key) const noexcept {
        const std::size_t mask = slots_.size() - 1;
        std::size_t s = static_cast<std::size_t>(common::mix64(key)) & mask;
        while (slots_[s] >= 0 && entries_[static_cast<std::size_t>(slots_[s])].first != key) s = (s + 1) & mask;
        return s;
    }
    // Past some millions of keys a rehash takes a good part of a second: it looks at the call's stop
    // token every 2^16 keys and, once it is set, leaves the table to a caller that drops it (a key
    // may then be counted twice, the table stays at most half full).
    void grow() {
        const common::StopToken stop = common::current_stop_token();
        slots_.assign(slots_.size() * 2, -1);
        common::blocks_or_stop(entries_.size(), stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) slots_[find(entries_[i].first)] = static_cast<int64_t>(i);
        }, std::size_t{1} << 16);
    }
    std::vector<int64_t> slots_;
    std::vector<std::pair<uint64_t, uint64_t>> entries_;
};

// Equal bit patterns share a text key, so each distinct value is formatted once; the counts are
// then merged by key (distinct values such as 0.1 and 0.10000000000001 may share one). Once the
// call's stop token is set it returns 0.0 early (the caller drops it).
template <class V>
double float_value_entropy(const V& values, std::size_t n) {
    const common::StopToken stop = common::current_stop_token();
    KeyCounter by_bits(std::min<std::size_t>(n, 1 << 12));
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 65535) == 0 && stop.stop_requested()) return 0.0;
        double x = values[i];
        uint64_t bits;
        if (std::isnan(x)) x = std::numeric_limits<double>::quiet_NaN();  // every NaN is one key
        std::memcpy(&bits, &x, sizeof bits);
        by_bits.add(bits);
    }
    std::unordered_map<std::string, uint64_t> counts;
    counts.reserve(by_bits.entries().size());
    char buf[kTextKeyCap];
    std::string key;
    std::size_t formatted = 0;
    for (const auto& [bits, c] : by_bits.entries()) {
        if ((formatted++ & 4095) == 0 && stop.stop_requested()) return 0.0;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        key.assign(text_key(x, buf, sizeof buf));
        counts[key] += c;
    }
    return entropy_of_counts(counts, n);
}

// Values between two looks at the call's stop token in the counting and binning passes below; a
// stopped pass ends early with a value the caller drops.
inline constexpr std::size_t kValuesPerStopPoll = std::size_t{1} << 16;

// body(a, b) over [0, n) in blocks of kValuesPerStopPoll (core/stoppable_copy.hpp).
template <class Body>
bool value_blocks_or_stop(std::size_t n, const common::StopToken& stop, Body&& body) {
    return common::blocks_or_stop(n, stop, body, kValuesPerStopPoll);
}

template <class V>
double integer_value_entropy(const V& values, std::size_t n) {
    const common::StopToken stop = common::current_stop_token();
    KeyCounter counts(std::min<std::size_t>(n, 1 << 12));
    if (!value_blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i) counts.add(static_cast<uint64_t>(values[i]));
        }))
        return 0.0;
    return entropy_of_counts(counts.entries(), n);
}

// Entropy of a bin vector with bins 0 ... n_bins (n_bins marks NaN): counted directly when the
// bins are few, in a hash map otherwise.
inline double bin_entropy(const std::vector<uint64_t>& bins, uint64_t n_bins) {
    const std::size_t n = bins.size();
    if (n_bins < (uint64_t{1} << 16) && n_bins <= 4 * static_cast<uint64_t>(n)) {
        const common::StopToken stop = common::current_stop_token();
        std::vector<std::pair<uint64_t, uint64_t>> counts(static_cast<std::size_t>(n_bins) + 1);
        if (!value_blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
                for (std::size_t i = a; i < b; ++i) ++counts[static_cast<std::size_t>(bins[i])].second;
            }))
            return 0.0;
        return entropy_of_counts(counts, n);
    }
    return integer_value_entropy(bins, n);
}

inline constexpr double kMachineEps = 2.220446049250313e-16;

inline uint64_t capped_bin(double q, uint64_t n_bins) noexcept {
    const uint64_t b = common::saturate_cast<uint64_t>(std::floor(q));
    return b < n_bins - 1 ? b : n_bins - 1;
}

// Bins of equal width between the non-NaN minimum and maximum; NaN takes bin n_bins, except that
// every position is bin 0 when fewer than two non-NaN values exist or they are all equal.
inline std::vector<uint64_t> equal_width_bins(const std::vector<double>& values, uint64_t n_bins) {
    const common::StopToken stop = common::current_stop_token();
    const std::size_t n = values.size();
    std::vector<uint64_t> bins;
    if (!common::zeroed_or_stop(n, bins)) return bins;
    std::size_t m = 0;
    double lo = 0.0, hi = 0.0;
    if (!value_blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
            std::size_t bm = m;  // locals of the block, kept in registers
            double blo = lo, bhi = hi;
            for (std::size_t i = a; i < b; ++i) {
                const double x = values[i];
                if (std::isnan(x)) continue;
                if (bm == 0) {
                    blo = bhi = x;
                } else {
                    if (x < blo) blo = x;
                    if (x > bhi) bhi = x;
                }
                ++bm;
            }
            m = bm;
            lo = blo;
            hi = bhi;
        }))
        return bins;
    if (m < 2) return bins;
    if (std::fabs(hi - lo) < kMachineEps) return bins;
    const double width = (hi - lo) / static_cast<double>(n_bins);
    value_blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) {
            const double x = values[i];
            bins[i] = std::isnan(x) ? n_bins : capped_bin((x - lo) / width, n_bins);
        }
    });
    return bins;
}

// Bins by rank: the non-NaN value of stable rank k gets floor(k / (m / n_bins)); NaN takes n_bins.
inline std::vector<uint64_t> equal_frequency_bins(const std::vector<double>& values, uint64_t n_bins) {
    const common::StopToken stop = common::current_stop_token();
    const std::size_t n = values.size();
    std::vector<uint64_t> bins;
    if (!common::zeroed_or_stop(n, bins)) return bins;
    std::vector<std::pair<double, std::size_t>> pairs;
    pairs.reserve(n);
    if (!value_blocks_or_stop(n, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; ++i)
                if (!std::isnan(values[i])) pairs.emplace_back(values[i], i);
        }))
        return bins;
    const std::size_t m = pairs.size();
    if (m == 0) return bins;
    // Ascending values, equal values in input order (what a stable sort by value gives).
    common::sort_or_stop(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    });
    if (stop.stop_requested()) return bins;
    const double per_bin = static_cast<double>(m) / static_cast<double>(n_bins);
    if (!value_blocks_or_stop(m, stop, [&](std::size_t a, std::size_t b) {
            for (std::size_t k = a; k < b; ++k) bins[pairs[k].second] = capped_bin(static_cast<double>(k) / per_bin, n_bins);
        }))
        return bins;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(values[i])) bins[i] = n_bins;
    return bins;
}

enum class BinMethod { EqualWidth, EqualFrequency };

inline Result<BinMethod> parse_bin_method(const std::optional<std::string>& method) {
    if (!method || *method == "equal_width") return BinMethod::EqualWidth;
    if (*method == "equal_frequency") return BinMethod::EqualFrequency;
    return value_error("bin_method must be 'equal_width' or 'equal_frequency'");
}

inline double binned_entropy(const std::vector<double>& values, uint64_t n_bins, BinMethod method) {
    const auto bins =
        method == BinMethod::EqualFrequency ? equal_frequency_bins(values, n_bins) : equal_width_bins(values, n_bins);
    return bin_entropy(bins, n_bins);
}

// Slices of a 2-D array: the whole array in row-major order, its columns or its rows.
enum class Axis { All, Columns, Rows };

inline Result<Axis> parse_axis(const std::optional<int32_t>& axis) {
    if (!axis) return Axis::All;
    if (*axis == 0) return Axis::Columns;
    if (*axis == 1) return Axis::Rows;
    return value_error("axis must be None, 0, or 1");
}

// Copies slice s of the array (all: row-major) into `out`, looking at the call's stop token every
// kValuesPerStopPoll values. False when it was set (`out` then holds a part of the slice).
template <class T>
bool copy_slice(const ArrayView2<T>& a, Axis axis, std::size_t s, std::vector<T>& out) {
    const common::StopToken stop = common::current_stop_token();
    const auto rows = static_cast<std::size_t>(a.rows), cols = static_cast<std::size_t>(a.cols);
    const auto at = static_cast<std::ptrdiff_t>(s);
    out.clear();
    if (axis == Axis::All) {
        out.reserve(rows * cols);
        if (cols == 0) return true;
        return value_blocks_or_stop(rows * cols, stop, [&](std::size_t k0, std::size_t k1) {
            auto i = static_cast<std::ptrdiff_t>(k0 / cols);
            auto j = static_cast<std::ptrdiff_t>(k0 % cols);
            for (std::size_t k = k0; k < k1; ++k) {
                out.push_back(a(i, j));
                if (++j == a.cols) {
                    j = 0;
                    ++i;
                }
            }
        });
    }
    if (axis == Axis::Columns) {
        out.reserve(rows);
        return value_blocks_or_stop(rows, stop, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) out.push_back(a(static_cast<std::ptrdiff_t>(i), at));
        });
    }
    out.reserve(cols);
    return value_blocks_or_stop(cols, stop, [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) out.push_back(a(at, static_cast<std::ptrdiff_t>(j)));
    });
}

template <class T>
std::size_t slice_count(const ArrayView2<T>& a, Axis axis) noexcept {
    return static_cast<std::size_t>(axis == Axis::Columns ? a.cols : a.rows);
}

// A float for the whole array, or one value per column or row.
struct AxisEntropy {
    bool scalar = true;
    double value = 0.0;
    std::vector<double> per_slice;
};

// Entropy of every slice of `a` under `axis` by `entropy_of(slice)` (which may fail); stopped()
// before the next slice once the call's stop token is set.
template <class T, class F>
Result<AxisEntropy> entropy_by_axis(const ArrayView2<T>& a, Axis axis, F&& entropy_of) {
    const common::StopToken stop = common::current_stop_token();
    AxisEntropy out;
    std::vector<T> buf;
    if (axis == Axis::All) {
        if (!copy_slice(a, axis, 0, buf)) return common::stopped();
        ZB_TRY(out.value, entropy_of(buf));
        if (stop.stop_requested()) return common::stopped();
        return out;
    }
    out.scalar = false;
    const std::size_t slices = slice_count(a, axis);
    out.per_slice.assign(slices, 0.0);
    for (std::size_t s = 0; s < slices; ++s) {
        if (stop.stop_requested() || !copy_slice(a, axis, s, buf)) return common::stopped();
        ZB_TRY(out.per_slice[s], entropy_of(buf));
    }
    if (stop.stop_requested()) return common::stopped();
    return out;
}

}  // namespace zb::info
