// Python entry of the price-cycle B-segment features.
#include <optional>
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/events/cycle_features.hpp"

using namespace zb::py;

namespace {

bool set_item(PyObject* d, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* names_list(const std::vector<std::string>& names) { return list(names); }

}  // namespace

ZB_FUNCTION(compute_price_cycle_features_b_segments_enhanced, 16, "", "exchtime_trade", "price_trade", "volume_trade",
            "flag_trade", "ask_exchtime", "bid_exchtime", "bid_price", "bid_volume", "bid_number", "ask_price",
            "ask_volume", "ask_number", "tick", "drop_threshold", "rise_threshold", "use_trade_prices_as_grid",
            "price_grid_opt", "side") {
    ArrayRef<int64_t, 1> t_trade, t_ask, t_bid;
    ArrayRef<double, 1> p_trade, v_trade, p_bid, v_bid, p_ask, v_ask;
    ArrayRef<int32_t, 1> f_trade, n_bid, n_ask;
    double tick = 0, drop = 0, rise = 0;
    bool use_trades = false;
    std::optional<ArrayRef<double, 1>> grid_opt;
    std::optional<std::string> side;
    if (!call.arg<kind::I64Arr1>(0, t_trade) || !call.arg<kind::F64Arr1>(1, p_trade) ||
        !call.arg<kind::F64Arr1>(2, v_trade) || !call.arg<kind::I32Arr1>(3, f_trade) ||
        !call.arg<kind::I64Arr1>(4, t_ask) || !call.arg<kind::I64Arr1>(5, t_bid) || !call.arg<kind::F64Arr1>(6, p_bid) ||
        !call.arg<kind::F64Arr1>(7, v_bid) || !call.arg<kind::I32Arr1>(8, n_bid) || !call.arg<kind::F64Arr1>(9, p_ask) ||
        !call.arg<kind::F64Arr1>(10, v_ask) || !call.arg<kind::I32Arr1>(11, n_ask) || !call.arg<kind::Float>(12, tick) ||
        !call.arg<kind::Float>(13, drop) || !call.arg<kind::Float>(14, rise) || !call.arg<kind::Bool>(15, use_trades))
        return nullptr;
    if (call.given_not_none(16)) {
        grid_opt.emplace();
        if (!call.arg<kind::F64Arr1>(16, *grid_opt)) return nullptr;
    }
    if (!call.maybe<kind::Str>(17, side)) return nullptr;
    const bool contiguous = t_trade.contiguous() && p_trade.contiguous() && v_trade.contiguous() &&
                            f_trade.contiguous() && t_ask.contiguous() && t_bid.contiguous() && p_bid.contiguous() &&
                            v_bid.contiguous() && n_bid.contiguous() && p_ask.contiguous() && v_ask.contiguous() &&
                            n_ask.contiguous();
    if (!contiguous) return not_contiguous();
    const auto n = t_trade.shape(0);
    if (p_trade.shape(0) != n || v_trade.shape(0) != n || f_trade.shape(0) != n)
        return raise(zb::value_error("trade arrays length mismatch"));
    const auto na = t_ask.shape(0), nb = t_bid.shape(0);
    if (p_ask.shape(0) != na || v_ask.shape(0) != na || n_ask.shape(0) != na || p_bid.shape(0) != nb ||
        v_bid.shape(0) != nb || n_bid.shape(0) != nb)
        return raise(zb::value_error("snapshot arrays length mismatch"));
    const bool want_buy = !side || *side != "sell";
    const bool want_sell = !side || *side != "buy";
    std::vector<double> grid;
    if (grid_opt) {
        if (!grid_opt->contiguous()) return not_contiguous();
        grid = grid_opt->view().to_vector();
    } else if (use_trades) {
        grid = zb::cycle::trade_price_grid(p_trade.view(), tick);
    } else {
        auto g = zb::cycle::tick_ladder_grid(p_trade.view(), tick);
        if (!g) return raise(g.error());
        grid = std::move(*g);
    }
    const zb::cycle::SideRows ask_rows{t_ask.view(), p_ask.view(), v_ask.view(), n_ask.view()};
    const zb::cycle::SideRows bid_rows{t_bid.view(), p_bid.view(), v_bid.view(), n_bid.view()};
    const zb::cycle::Trades tr{t_trade.view(), p_trade.view(), v_trade.view(), f_trade.view()};
    auto ran = run_interruptible([&] {
        const auto book = zb::cycle::merge_book_snapshots(ask_rows, bid_rows);
        return zb::cycle::price_cycles(tr, book, grid, tick, drop, rise, want_buy, want_sell);
    });
    if (!ran) return nullptr;
    const auto& records = *ran;
    const std::size_t L = records.size();
    zb::Matrix<double> buy(L, zb::cycle::kSummary, zb::cycle::nan()), sell(L, zb::cycle::kSummary, zb::cycle::nan());
    std::vector<double> prices(L), buy_counts(L), sell_counts(L);
    for (std::size_t i = 0; i < L; ++i) {
        const auto& r = records[i];
        prices[i] = r.price;
        buy_counts[i] = static_cast<double>(r.buy_segments);
        sell_counts[i] = static_cast<double>(r.sell_segments);
        if (r.buy) std::copy(r.buy->begin(), r.buy->end(), buy.row_ptr(i));
        if (r.sell) std::copy(r.sell->begin(), r.sell->end(), sell.row_ptr(i));
    }
    Ref d(PyDict_New());
    if (!d) return nullptr;
    if (!set_item(d.get(), "prices", array(std::move(prices))) ||
        !set_item(d.get(), "buy_feature_names", names_list(zb::cycle::cycle_feature_names(true))) ||
        !set_item(d.get(), "sell_feature_names", names_list(zb::cycle::cycle_feature_names(false))) ||
        !set_item(d.get(), "buy_features", array(std::move(buy))) ||
        !set_item(d.get(), "sell_features", array(std::move(sell))) ||
        !set_item(d.get(), "buy_segment_counts", array(std::move(buy_counts))) ||
        !set_item(d.get(), "sell_segment_counts", array(std::move(sell_counts))))
        return nullptr;
    return d.release();
}
