// Exact legacy neutralization (see legacy_neutralize.hpp).
#include "redo_r4_pipeline/legacy_neutralize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/checked.hpp"

namespace zb::redo {

namespace {

// Replaces each factor value of a date by its residual from a linear fit on the date's style
// columns. Stocks are matched to style rows by a short key and taken in key order, which fixes
// both the order of the floating-point sums and the ranks of ties. For each factor the finite
// values, or their ranks, are multiplied by the block's stored projection to get coefficients, and
// the fitted value is subtracted. Cells that take no part stay NaN.
constexpr std::size_t K = styleio::kDesignColumns;  // 11 styles + intercept
constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

struct Entry {
    double value;      // the block value, widened exactly
    std::size_t row;   // style row on this date
    std::size_t stock; // stock position in the block
};

}  // namespace

std::string_view legacy_stock_key(std::string_view stock) noexcept {
    if (stock.size() == 6) return stock;
    // Cuts only where byte 6 does not continue a UTF-8 character: "600000.SH" gives "600000",
    // while a multi-byte character straddling the cut keeps the whole string. Shorter names also
    // pass unchanged.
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
    // Every skip below relies on this fill: a missing date, an unmatched stock, a non-finite value
    // or too few values simply leaves its cells NaN.
    std::vector<float> out(*total, std::numeric_limits<float>::quiet_NaN());

    // Visiting order: stock positions by key, ascending bytes, equal keys in input order. A
    // stock whose key is on no date never finds a row and so never takes part.
    std::vector<std::string> keys(S);
    for (std::size_t s = 0; s < S; ++s) keys[s] = std::string(legacy_stock_key(stocks[s]));
    std::vector<std::size_t> visit(S);
    std::iota(visit.begin(), visit.end(), std::size_t{0});
    std::stable_sort(visit.begin(), visit.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    std::vector<std::size_t> rows(S);        // per visiting position: the style row, or kNoRow
    std::vector<std::size_t> present;        // visiting positions with a row on this date
    std::vector<float> slab;                 // [f][present index] values of this date
    std::vector<Entry> entries;
    std::vector<std::size_t> order;
    std::vector<double> y;
    entries.reserve(S);
    order.reserve(S);
    y.reserve(S);

    for (std::size_t d = 0; d < block.dates; ++d) {
        const auto it = style.find(static_cast<int64_t>(dates[d]));
        if (it == style.end()) continue;
        const styleio::DateStyleBlock& b = it->second;
        const std::size_t n = b.rows();
        const double* design = b.design.data();

        present.clear();
        for (std::size_t v = 0; v < S; ++v) {
            const auto found = b.code_index.find(keys[visit[v]]);
            // Indexed by visiting position, not by stock: visit[v] gives the stock. Stocks with
            // equal keys share one style row and each enters the fit.
            rows[v] = found == b.code_index.end() ? kNoRow : found->second;
            if (rows[v] != kNoRow) present.push_back(v);
        }
        const std::size_t m_all = present.size();
        // A factor cannot have more finite values than there are matched stocks, so the whole date
        // can be skipped here.
        if (m_all == 0 || F == 0 || m_all < min_valid) continue;
        slab.resize(m_all * F);
        for (std::size_t i = 0; i < m_all; ++i) {
            const std::size_t s = visit[present[i]];
            // Transposes the date so that each factor's values lie contiguously, already in
            // visiting order.
            for (std::size_t f = 0; f < F; ++f) slab[f * m_all + i] = block.at(d, s, f);
        }

        for (std::size_t f = 0; f < F; ++f) {
            entries.clear();
            const float* vals = slab.data() + f * m_all;
            for (std::size_t i = 0; i < m_all; ++i) {
                const float v = vals[i];
                if (!std::isfinite(v)) continue;
                entries.push_back(Entry{static_cast<double>(v), rows[present[i]], visit[present[i]]});
            }
            const std::size_t m = entries.size();
            // The minimum is applied again per factor, now to finite values only; m == 0 still
            // matters when min_valid is 0.
            if (m < min_valid || m == 0) continue;

            y.resize(m);
            if (rank_before) {
                order.resize(m);
                std::iota(order.begin(), order.end(), std::size_t{0});
                std::stable_sort(order.begin(), order.end(),
                                 [&](std::size_t a, std::size_t c) { return entries[a].value < entries[c].value; });
                // Ranks start at 1 and ties get distinct ranks in visiting order: values 3, 1, 3
                // become 2, 1, 3.
                for (std::size_t r = 0; r < m; ++r) y[order[r]] = static_cast<double>(r + 1);
            } else {
                for (std::size_t i = 0; i < m; ++i) y[i] = entries[i].value;
            }

            double beta[K] = {};
            for (std::size_t i = 0; i < m; ++i) {
                const double* p = b.projection_column(entries[i].row);
                for (std::size_t c = 0; c < K; ++c) beta[c] += p[c] * y[i];
            }
            for (std::size_t i = 0; i < m; ++i) {
                const std::size_t row = entries[i].row;
                double fitted = 0.0;
                // The design is stored by column with stride n, the date's full row count, not m.
                for (std::size_t c = 0; c < K; ++c) fitted += design[c * n + row] * beta[c];
                // Writes to the stock's input position, so the key order never shows in the output
                // layout.
                out[(d * S + entries[i].stock) * F + f] = static_cast<float>(y[i] - fitted);
            }
        }
    }
    return out;
}

}  // namespace zb::redo
