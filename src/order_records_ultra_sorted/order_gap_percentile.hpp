// Gap-percentile rows of orders rebuilt from their fills, grouped by exact total volume, and
// the per-trade order rows (27 cells) built from them. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "binding/error.hpp"
#include "binding/views.hpp"
#include "order_price_statistics/order_aggregation.hpp"
#include "order_records_ultra_sorted/gap_percentile_row.hpp"
#include "order_records_ultra_sorted/group_rows.hpp"
#include "order_records_ultra_sorted/inputs.hpp"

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

// Row i of the result from the order at sorted position g, named by `id` through `buy_cell`.
template <class Order>
inline void write_order_row(double* out, const GapPercentileRow& row, const Order& o, int64_t id, double buy_cell) {
    for (std::size_t j = 0; j < kRowCells; ++j) out[j] = row[j];
    out[22] = static_cast<double>(id);
    out[23] = buy_cell;
    out[24] = o.total_volume;
    out[25] = static_cast<double>(o.last_time);
    out[26] = o.vwap;
}

// Orders keyed by (identifier, flag), the flag choosing the identifier column (bid_order for a
// flag of 66, ask_order otherwise); every trade carries the row of its own order.
inline Result<NamedMatrix> order_gap_percentile_by_flag(const OrderInputs& in, uint64_t min_count,
                                                        const std::string& use_flag) {
    const std::size_t n = in.volume.size();
    ZB_CHECK(peer::check_lengths(n, {{"exchtime", in.exchtime.size()},
                                     {"price", in.price.size()},
                                     {"flag", in.flag.size()},
                                     {"ask_order", in.ask_order.size()},
                                     {"bid_order", in.bid_order.size()}}));
    const std::vector<double> t = seconds_div_1e9(in.exchtime, n);
    auto table = orders::aggregate_orders_by_flag(in.volume, t, in.price, in.flag, in.ask_order, in.bid_order, n);
    const auto rows = order_rows(table, parse_peer_filter(use_flag), min_count);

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

// Orders of both identifier columns through one map (side by the column of first sight); a
// trade carries its bid order's row when it has one, else its ask order's row. `flag` is not read.
inline Result<NamedMatrix> order_gap_percentile_by_column(const OrderInputs& in, uint64_t min_count,
                                                          const std::string& use_flag) {
    const std::size_t n = in.volume.size();
    ZB_CHECK(peer::check_lengths(n, {{"exchtime", in.exchtime.size()},
                                     {"price", in.price.size()},
                                     {"ask_order", in.ask_order.size()},
                                     {"bid_order", in.bid_order.size()}}));
    const std::vector<double> t = seconds_div_1e9(in.exchtime, n);
    auto table = orders::aggregate_orders(in.volume, t, in.price, in.ask_order, in.bid_order, n);
    const auto rows = order_rows(table, parse_peer_filter(use_flag), min_count);

    NamedMatrix out{Matrix<double>(n, kOrderRowCells, kNaN), gap_percentile_names()};
    for (std::size_t i = 0; i < n; ++i) {
        const auto ii = static_cast<std::ptrdiff_t>(i);
        const int64_t ids[2] = {in.ask_order[ii], in.bid_order[ii]};
        for (int col = 0; col < 2; ++col) {
            if (ids[col] == 0) continue;
            const auto it = table.index.find(ids[col]);
            if (it == table.index.end()) continue;
            write_order_row(out.matrix.row_ptr(i), rows[it->second], table.orders[it->second], ids[col],
                            col == 1 ? 1.0 : 0.0);
        }
    }
    return out;
}

}  // namespace zb::gap
