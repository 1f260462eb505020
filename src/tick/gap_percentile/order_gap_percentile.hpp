// Gap-percentile rows of orders rebuilt from their fills, grouped by exact total volume, and
// the per-trade order rows (27 cells) built from them. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/views.hpp"
#include "tick/peer_model/order_aggregation.hpp"
#include "tick/gap_percentile/gap_percentile_row.hpp"
#include "tick/gap_percentile/group_rows.hpp"
#include "tick/gap_percentile/inputs.hpp"

namespace zb::gap {

struct OrderInputs {
    ArrayView1<double> volume, exchtime, price;
    ArrayView1<int32_t> flag;
    ArrayView1<int64_t> ask_order, bid_order;
};

// One GapPercentileRow per order of a sorted table (indexed by sorted position), each order
// against its peers in its group of exactly equal total volume.
template <class Table>
std::vector<GapPercentileRow> order_rows(Table& table, PeerFilter filter, uint64_t min_count) {
    const auto groups = orders::group_orders_by_volume(table);
    std::vector<GapPercentileRow> rows(table.orders.size(), nan_row());
    for (const auto& g : groups)
        fill_group_rows(g, filter, min_count, [&](uint64_t pos) { return rows[pos].data(); });
    return rows;
}

// A result row from an order's row and fields, named by `id`, with `buy_cell` in cell 23. The
// last time is in seconds already, or (`ns_times`) an integer count of nanoseconds.
template <class Order>
inline void write_order_row(double* out, const GapPercentileRow& row, const Order& o, int64_t id, double buy_cell,
                            bool ns_times = false) {
    for (std::size_t j = 0; j < kRowCells; ++j) out[j] = row[j];
    out[22] = static_cast<double>(id);
    out[23] = buy_cell;
    out[24] = o.total_volume;
    out[25] = ns_times ? static_cast<double>(o.last_time) / 1e9 : static_cast<double>(o.last_time);
    out[26] = o.vwap;
}

// Result rows of the flag-keyed orders: a trade names the order of (its flag-chosen identifier,
// its flag); cell 23 is 1.0 for a flag of 66.
template <class Table>
NamedMatrix trade_rows_by_flag(const OrderInputs& in, const Table& table, const std::vector<GapPercentileRow>& rows) {
    const std::size_t n = in.volume.size();
    NamedMatrix out{Matrix<double>(n, kOrderRowCells, kNaN), gap_percentile_names()};
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        const int32_t fl = in.flag[ii];
        const int64_t id = fl == peer::kBuyFlag ? in.bid_order[ii] : in.ask_order[ii];
        if (id == 0) continue;
        const auto it = table.index.find({id, fl});
        if (it == table.index.end()) continue;  // every named order was built; kept for safety
        write_order_row(out.matrix.row_ptr(i), rows[it->second], table.orders[it->second], id,
                        fl == peer::kBuyFlag ? 1.0 : 0.0);
    }
    return out;
}

// Result rows of the side-column orders: a trade carries its ask order's row, then, when it has
// one, its bid order's row over it; cell 23 tells the column (0.0 ask, 1.0 bid).
template <class Table>
NamedMatrix trade_rows_by_column(const OrderInputs& in, const Table& table, const std::vector<GapPercentileRow>& rows,
                                 std::vector<std::string> names = gap_percentile_names(), bool ns_times = false) {
    const std::size_t n = in.volume.size();
    NamedMatrix out{Matrix<double>(n, kOrderRowCells, kNaN), std::move(names)};
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        const int64_t ids[2] = {in.ask_order[ii], in.bid_order[ii]};
        for (int col = 0; col < 2; ++col) {
            if (ids[col] == 0) continue;
            const auto it = table.index.find(ids[col]);
            if (it == table.index.end()) continue;
            write_order_row(out.matrix.row_ptr(i), rows[it->second], table.orders[it->second], ids[col],
                            col == 1 ? 1.0 : 0.0, ns_times);
        }
    }
    return out;
}

inline Result<void> check_order_lengths(const OrderInputs& in, bool reads_flag) {
    const std::size_t n = in.volume.size();
    if (reads_flag)
        return peer::check_lengths(n, {{"exchtime", in.exchtime.size()},
                                       {"price", in.price.size()},
                                       {"flag", in.flag.size()},
                                       {"ask_order", in.ask_order.size()},
                                       {"bid_order", in.bid_order.size()}});
    return peer::check_lengths(n, {{"exchtime", in.exchtime.size()},
                                   {"price", in.price.size()},
                                   {"ask_order", in.ask_order.size()},
                                   {"bid_order", in.bid_order.size()}});
}

// Orders keyed by (identifier, flag), the flag choosing the identifier column (bid_order for a
// flag of 66, ask_order otherwise), grouped by exact total volume.
inline Result<NamedMatrix> order_gap_percentile_by_flag(const OrderInputs& in, uint64_t min_count,
                                                        const std::string& use_flag) {
    ZB_CHECK(check_order_lengths(in, true));
    const std::size_t n = in.volume.size();
    const std::vector<double> t = seconds_div_1e9(in.exchtime, n);
    auto table = orders::aggregate_orders_by_flag(in.volume, t, in.price, in.flag, in.ask_order, in.bid_order, n);
    const auto rows = order_rows(table, parse_peer_filter(use_flag), min_count);
    return trade_rows_by_flag(in, table, rows);
}

// Orders of both identifier columns through one map (side by the column of first sight), grouped
// by exact total volume. `flag` is not read.
inline Result<NamedMatrix> order_gap_percentile_by_column(const OrderInputs& in, uint64_t min_count,
                                                          const std::string& use_flag) {
    ZB_CHECK(check_order_lengths(in, false));
    const std::size_t n = in.volume.size();
    const std::vector<double> t = seconds_div_1e9(in.exchtime, n);
    auto table = orders::aggregate_orders(in.volume, t, in.price, in.ask_order, in.bid_order, n);
    const auto rows = order_rows(table, parse_peer_filter(use_flag), min_count);
    return trade_rows_by_column(in, table, rows);
}

}  // namespace zb::gap
