// Exact legacy neutralization (see legacy_neutralize.hpp).
#include "factor/pipeline/legacy_neutralize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "core/stoppable_sort.hpp"

namespace zb::redo {

namespace {

constexpr std::size_t K = styleio::kDesignColumns;  // 11 styles + intercept
constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

struct Entry {
    double value;      // the block value, widened exactly
    std::size_t row;   // style row on this date
    std::size_t slot;  // index among the date's stocks with a style row
};

// Order-preserving unsigned key of a finite float: equal values (0.0 and -0.0 included) get
// equal keys, so a stable sort by key is a stable sort by value.
inline std::uint32_t order_key(float v) noexcept {
    if (v == 0.0f) v = 0.0f;
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Ordinal ranks 1..m of `values` (all finite) into y: a stable LSD radix sort on the keys, so
// equal values keep their collection order.
void ordinal_ranks(const std::vector<Entry>& entries, std::vector<double>& y, std::vector<std::uint32_t>& keys,
                   std::vector<std::uint32_t>& idx, std::vector<std::uint32_t>& keys2,
                   std::vector<std::uint32_t>& idx2) {
    const std::size_t m = entries.size();
    keys.resize(m);
    idx.resize(m);
    keys2.resize(m);
    idx2.resize(m);
    for (std::size_t i = 0; i < m; ++i) {
        keys[i] = order_key(static_cast<float>(entries[i].value));
        idx[i] = static_cast<std::uint32_t>(i);
    }
    for (int shift = 0; shift < 32; shift += 8) {
        std::size_t count[257] = {};
        for (std::size_t i = 0; i < m; ++i) ++count[((keys[i] >> shift) & 0xFFu) + 1];
        if (count[((keys[0] >> shift) & 0xFFu) + 1] == m) continue;  // one digit value: nothing moves
        for (std::size_t b = 1; b <= 256; ++b) count[b] += count[b - 1];
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t pos = count[(keys[i] >> shift) & 0xFFu]++;
            keys2[pos] = keys[i];
            idx2[pos] = idx[i];
        }
        keys.swap(keys2);
        idx.swap(idx2);
    }
    for (std::size_t r = 0; r < m; ++r) y[idx[r]] = static_cast<double>(r + 1);
}

}  // namespace

std::string_view legacy_stock_key(std::string_view stock) noexcept {
    if (stock.size() == 6) return stock;
    if (stock.size() > 6 && (static_cast<unsigned char>(stock[6]) & 0xC0) != 0x80) return stock.substr(0, 6);
    return stock;
}

Result<std::vector<float>> legacy_neutralize_exact(const styleio::StyleData& style, const BlockViewF32& block,
                                                   const std::vector<int32_t>& dates,
                                                   const std::vector<std::string>& stocks, bool rank_before,
                                                   std::uint64_t min_valid) {
    if (dates.size() != block.dates || stocks.size() != block.stocks) return runtime_error(kLegacyShapeMismatch);
    const std::size_t S = block.stocks;
    const std::size_t F = block.factors;
    auto plane = common::checked_elements(S, F, sizeof(float));
    if (!plane) return std::move(plane.error());
    auto total = common::checked_elements(block.dates, *plane, sizeof(float));
    if (!total) return std::move(total.error());
    std::vector<float> out(*total, std::numeric_limits<float>::quiet_NaN());

    // Visiting order: stock positions by key, ascending bytes, equal keys in input order. A
    // stock whose key is on no date never finds a row and so never takes part.
    std::vector<std::string> keys(S);
    for (std::size_t s = 0; s < S; ++s) keys[s] = std::string(legacy_stock_key(stocks[s]));
    // (a stable sort by key: equal keys ordered by position)
    const common::StopToken stop = common::current_stop_token();
    std::vector<std::size_t> visit(S);
    std::iota(visit.begin(), visit.end(), std::size_t{0});
    common::sort_or_stop(visit.begin(), visit.end(), [&](std::size_t a, std::size_t b) {
        const int c = keys[a].compare(keys[b]);
        return c < 0 || (c == 0 && a < b);
    });
    if (stop.stop_requested()) return common::stopped();

    std::vector<std::size_t> rows(S);        // per visiting position: the style row, or kNoRow
    std::vector<std::size_t> present;        // visiting positions with a row on this date
    std::vector<float> slab;                 // [f][present index]: this date's values
    std::vector<float> res;                  // [f][present index]: this date's residuals
    std::vector<double> xrows;               // [present index][12]: design rows, row-major
    std::vector<Entry> entries;
    std::vector<std::uint32_t> keys_a, idx_a, keys_b, idx_b;  // rank scratch
    std::vector<double> y;
    entries.reserve(S);
    y.reserve(S);
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // A look per date, and inside one date every ~2^16 units of work (a date may hold every stock).
    common::StopEvery every(stop);
    for (std::size_t d = 0; d < block.dates; ++d) {
        if (every.now()) return common::stopped();
        const auto it = style.find(static_cast<int64_t>(dates[d]));
        if (it == style.end()) continue;
        const styleio::DateStyleBlock& b = it->second;
        const std::size_t n = b.rows();
        const double* design = b.design.data();

        // The date's code lookups, once for all factors.
        present.clear();
        for (std::size_t v = 0; v < S; ++v) {
            const auto found = b.code_index.find(keys[visit[v]]);
            rows[v] = found == b.code_index.end() ? kNoRow : found->second;
            if (rows[v] != kNoRow) present.push_back(v);
            if (every.after(1)) return common::stopped();
        }
        const std::size_t m_all = present.size();
        if (m_all == 0 || F == 0 || m_all < min_valid) continue;
        slab.resize(m_all * F);
        res.assign(m_all * F, nan);
        xrows.resize(m_all * K);
        for (std::size_t i = 0; i < m_all; ++i) {
            const std::size_t s = visit[present[i]];
            for (std::size_t f = 0; f < F; ++f) slab[f * m_all + i] = block.at(d, s, f);
            const std::size_t row = rows[present[i]];
            for (std::size_t c = 0; c < K; ++c) xrows[i * K + c] = design[c * n + row];
            if (every.after(F + K)) return common::stopped();
        }

        for (std::size_t f = 0; f < F; ++f) {
            entries.clear();
            const float* vals = slab.data() + f * m_all;
            for (std::size_t i = 0; i < m_all; ++i) {
                const float v = vals[i];
                if (!std::isfinite(v)) continue;
                entries.push_back(Entry{static_cast<double>(v), rows[present[i]], i});
            }
            const std::size_t m = entries.size();
            if (every.after(m_all)) return common::stopped();
            if (m < min_valid || m == 0) continue;

            y.resize(m);
            if (rank_before) {
                ordinal_ranks(entries, y, keys_a, idx_a, keys_b, idx_b);
            } else {
                for (std::size_t i = 0; i < m; ++i) y[i] = entries[i].value;
            }
            if (every.after(4 * m)) return common::stopped();

            // Coefficients: entries in visiting order; residuals: style columns 0 to 11.
            double beta[K] = {};
            for (std::size_t i = 0; i < m; ++i) {
                const double* p = b.projection_column(entries[i].row);
                for (std::size_t c = 0; c < K; ++c) beta[c] += p[c] * y[i];
            }
            if (every.after(m * K)) return common::stopped();
            float* rf = res.data() + f * m_all;
            for (std::size_t i = 0; i < m; ++i) {
                const double* x = xrows.data() + entries[i].slot * K;
                double fitted = 0.0;
                for (std::size_t c = 0; c < K; ++c) fitted += x[c] * beta[c];
                rf[entries[i].slot] = static_cast<float>(y[i] - fitted);
            }
            if (every.after(m * K)) return common::stopped();
        }
        for (std::size_t i = 0; i < m_all; ++i) {
            float* o = out.data() + (d * S + visit[present[i]]) * F;
            for (std::size_t f = 0; f < F; ++f) o[f] = res[f * m_all + i];
        }
    }
    return out;
}

}  // namespace zb::redo
