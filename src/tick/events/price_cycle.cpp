// Python entry of the price-cycle B-segment features.
#include <optional>
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/events/cycle_features.hpp"

using namespace zb::py;

namespace {

// Checks trade and order-book arrays from Python, settles the price grid, runs the cycle search
// and packs its per-level records into a dict of arrays and name lists. The grid is the caller's
// own, the rounded trade prices or a tick ladder; the trade-price grid is built inside the
// interruptible call, ahead of the book merge and the search that use it. Each record becomes one
// row in every output array, and a side without features keeps a NaN row. set_item takes over the
// reference to the value it is given, so freshly built objects can be passed to it directly.
bool set_item(PyObject* d, const char* key, PyObject* value) {
    // A null value means that building it failed, so the failure is passed on and the dict is left
    // alone.
    if (!value) return false;
    const int rc = PyDict_SetItemString(d, key, value);
    // PyDict_SetItemString takes a reference of its own, so this one has to be dropped whether or
    // not the insertion worked.
    Py_DECREF(value);
    return rc == 0;
}

PyObject* names_list(const std::vector<std::string>& names) { return list(names); }

}  // namespace

ZB_FUNCTION(compute_price_cycle_features_b_segments_enhanced, 16,
            "价格循环 B 段特征：对价格网格上的每个价位 p，找出成交价穿越 p 的时刻——离开 p ± eps 带（eps = max(tick, 1e-6) / 10）"
            "的第一笔成交已低于 p − drop_threshold 为下穿、已高于 p + rise_threshold 为上穿；相邻两次同向穿越之间为一个 B 段"
            "（下穿段为买方，深度读买盘；上穿段为卖方，深度读卖盘）。每段由成交与合并后的盘口快照计算 23 个特征（时长、成交量、"
            "笔数、VWAP、价格区间、主买/主卖占比、价差与中间价变化、本价位深度、本价位成交、首末价与收益等），"
            "再对该价位所有段的每个特征取 6 个统计量（_mean、_cv、_max、_corr_seq、_abs_corr_seq、_autocorr），每行 138 个。\n"
            "网格: 给出 price_grid_opt 时原样使用；否则 use_trade_prices_as_grid 为 True 时取按 tick 取整、去重后的成交价，"
            "为 False 时取覆盖成交价的 tick 阶梯。\n\n"
            "参数:\n  exchtime_trade: 一维 int64，成交时间（纳秒）\n  price_trade: 一维 float64，成交价\n"
            "  volume_trade: 一维 float64，成交量\n  flag_trade: 一维 int32，66 主买、83 主卖\n"
            "  ask_exchtime, ask_price, ask_volume, ask_number: 卖盘逐档行（int64 时间、float64 价格与挂单量、int32 档位号，1 为最优），"
            "同一快照的行相邻\n"
            "  bid_exchtime, bid_price, bid_volume, bid_number: 买盘逐档行，类型同上\n"
            "  tick: float，最小价位变动\n  drop_threshold: float，下穿幅度阈值\n  rise_threshold: float，上穿幅度阈值\n"
            "  use_trade_prices_as_grid: bool，网格是否取成交价\n  price_grid_opt: 一维 float64 数组或 None，显式网格，默认 None\n"
            "  side: \"buy\"、\"sell\" 或 None（默认，两边都算；其他字符串亦然）\n"
            "  所有数组须 C 或 Fortran 连续\n\n"
            "返回:\n  dict，键依次为 prices（网格，float64 (L,)）、buy_feature_names、sell_feature_names（各 138 个 str）、"
            "buy_features、sell_features（float64 (L, 138)）、buy_segment_counts、sell_segment_counts（float64 (L,)，"
            "两边总是都计数）；未选的一边或没有段的价位整行为 NaN，只有一段时 _cv、_corr_seq 等为 NaN\n\n"
            "错误:\n  ValueError \"trade arrays length mismatch\"；\"snapshot arrays length mismatch\"\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符，use_trade_prices_as_grid 不是 bool\n  ValueError \"价格网格无法生成: tick 相对价格太小，价格加上 tick 后不再变化\"\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> t = np.arange(6, dtype=np.int64) * 1_000_000_000\n"
            "  >>> p = np.array([10.0, 9.9, 10.0, 9.9, 10.0, 9.9]); v = np.full(6, 100.0)\n"
            "  >>> f = np.array([66, 83, 66, 83, 66, 83], dtype=np.int32)\n"
            "  >>> bid = (np.array([0, 0], dtype=np.int64), np.array([9.99, 9.98]), np.array([500.0, 300.0]), np.array([1, 2], dtype=np.int32))\n"
            "  >>> ask = (np.array([0], dtype=np.int64), np.array([10.0]), np.array([400.0]), np.array([1], dtype=np.int32))\n"
            "  >>> r = compute_price_cycle_features_b_segments_enhanced(t, p, v, f, ask[0], bid[0], *bid[1:], *ask[1:],\n"
            "  ...     0.01, 0.05, 0.05, False, np.array([10.0]))\n"
            "  >>> r[\"buy_segment_counts\"], r[\"buy_features\"].shape, r[\"buy_feature_names\"][:2]       # 三次下穿，两段\n"
            "  (array([2.]), (1, 138), ['duration_ms_mean', 'duration_ms_cv'])\n"
            "  >>> r[\"buy_features\"][0, :3]           # 时长（毫秒）的均值、变异系数、最大值\n"
            "  array([2000.,    0., 2000.])",
            "exchtime_trade", "price_trade", "volume_trade",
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
    // The indexes follow the Python signature: both time columns, then the bid columns, then the
    // ask columns. Prices and volumes share one type, so a swapped index would pass the type
    // checks unnoticed.
    if (!call.arg<kind::I64Arr1>(0, t_trade) || !call.arg<kind::F64Arr1>(1, p_trade) ||
        !call.arg<kind::F64Arr1>(2, v_trade) || !call.arg<kind::I32Arr1>(3, f_trade) ||
        !call.arg<kind::I64Arr1>(4, t_ask) || !call.arg<kind::I64Arr1>(5, t_bid) || !call.arg<kind::F64Arr1>(6, p_bid) ||
        !call.arg<kind::F64Arr1>(7, v_bid) || !call.arg<kind::I32Arr1>(8, n_bid) || !call.arg<kind::F64Arr1>(9, p_ask) ||
        !call.arg<kind::F64Arr1>(10, v_ask) || !call.arg<kind::I32Arr1>(11, n_ask) || !call.arg<kind::Float>(12, tick) ||
        !call.arg<kind::Float>(13, drop) || !call.arg<kind::Float>(14, rise) || !call.arg<kind::Bool>(15, use_trades))
        return nullptr;
    // An explicit None is treated like a missing argument. The optional is filled first because
    // call.arg writes into an existing ArrayRef.
    if (call.given_not_none(16)) {
        grid_opt.emplace();
        if (!call.arg<kind::F64Arr1>(16, *grid_opt)) return nullptr;
    }
    if (!call.maybe<kind::Str>(17, side)) return nullptr;
    // Covers the twelve required arrays; the optional grid gets the same test further down.
    const bool contiguous = t_trade.contiguous() && p_trade.contiguous() && v_trade.contiguous() &&
                            f_trade.contiguous() && t_ask.contiguous() && t_bid.contiguous() && p_bid.contiguous() &&
                            v_bid.contiguous() && n_bid.contiguous() && p_ask.contiguous() && v_ask.contiguous() &&
                            n_ask.contiguous();
    if (!contiguous) return not_contiguous();
    const auto n = t_trade.shape(0);
    // Lengths must agree within the trades, within the asks and within the bids, but the three
    // groups may differ from each other. Empty arrays are let through.
    if (p_trade.shape(0) != n || v_trade.shape(0) != n || f_trade.shape(0) != n)
        return raise(zb::value_error("trade arrays length mismatch"));
    const auto na = t_ask.shape(0), nb = t_bid.shape(0);
    if (p_ask.shape(0) != na || v_ask.shape(0) != na || n_ask.shape(0) != na || p_bid.shape(0) != nb ||
        v_bid.shape(0) != nb || n_bid.shape(0) != nb)
        return raise(zb::value_error("snapshot arrays length mismatch"));
    // Each flag is cleared only by the name of the opposite side, which is why an unknown string
    // selects both.
    const bool want_buy = !side || *side != "sell";
    const bool want_sell = !side || *side != "buy";
    std::vector<double> grid;
    // An explicit grid wins over use_trade_prices_as_grid and keeps its order and duplicates.
    if (grid_opt) {
        if (!grid_opt->contiguous()) return not_contiguous();
        grid = grid_opt->view().to_vector();
    } else if (use_trades) {
        // Built in the watched call below: its sort of every trade price is seconds on a long day.
    } else {
        // The ladder can fail with an error value. It is built here, where that can be raised,
        // because the callable below returns plain records and cannot carry an error.
        auto g = zb::cycle::tick_ladder_grid(p_trade.view(), tick);
        if (!g) return raise(g.error());
        grid = std::move(*g);
    }
    // The braces fill fields by position: time, price, volume, level number. The ArrayRef locals
    // behind the views have to stay alive until the interruptible call has returned.
    const zb::cycle::SideRows ask_rows{t_ask.view(), p_ask.view(), v_ask.view(), n_ask.view()};
    const zb::cycle::SideRows bid_rows{t_bid.view(), p_bid.view(), v_bid.view(), n_bid.view()};
    const zb::cycle::Trades tr{t_trade.view(), p_trade.view(), v_trade.view(), f_trade.view()};
    // Decided from the arguments and not from an empty grid, since a caller may pass an explicit
    // grid with no prices and that one must not be replaced.
    const bool grid_of_trades = !grid_opt && use_trades;
    // Everything is captured by reference, and grid is assigned inside, so it must not be read
    // elsewhere until this call is over.
    auto ran = run_interruptible([&] {
        const auto stop = zb::common::current_stop_token();
        if (grid_of_trades) grid = zb::cycle::trade_price_grid(p_trade.view(), tick);
        // The empty list is a placeholder for a stopped call. Noticing the stop is up to
        // run_interruptible, because an empty list alone would look like the result of an empty
        // grid.
        if (stop.stop_requested()) return std::vector<zb::cycle::LevelCycleRecord>{};
        const auto book = zb::cycle::merge_book_snapshots(ask_rows, bid_rows);
        // Looked at again so that a stop during the merge does not start the cycle search.
        if (stop.stop_requested()) return std::vector<zb::cycle::LevelCycleRecord>{};
        return zb::cycle::price_cycles(tr, book, grid, tick, drop, rise, want_buy, want_sell);
    });
    if (!ran) return nullptr;
    const auto& records = *ran;
    // The row count comes from the records, and prices is read from them too, so index i means the
    // same level in every output.
    const std::size_t L = records.size();
    // NaN is the fill value, so a side that was not asked for or has no features needs no further
    // handling.
    zb::Matrix<double> buy(L, zb::cycle::kSummary, zb::cycle::nan()), sell(L, zb::cycle::kSummary, zb::cycle::nan());
    std::vector<double> prices(L), buy_counts(L), sell_counts(L);
    for (std::size_t i = 0; i < L; ++i) {
        const auto& r = records[i];
        prices[i] = r.price;
        buy_counts[i] = static_cast<double>(r.buy_segments);
        sell_counts[i] = static_cast<double>(r.sell_segments);
        // The copy relies on the record holding no more than kSummary values; a longer one would
        // run past the end of its row.
        if (r.buy) std::copy(r.buy->begin(), r.buy->end(), buy.row_ptr(i));
        if (r.sell) std::copy(r.sell->begin(), r.sell->end(), sell.row_ptr(i));
    }
    // Ref owns the dict, so the early returns below release it together with the items already
    // inserted.
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // The chain runs left to right, which fixes the key order, and ends at the first failure. The
    // moved-from vectors and matrices are not read again.
    if (!set_item(d.get(), "prices", array(std::move(prices))) ||
        !set_item(d.get(), "buy_feature_names", names_list(zb::cycle::cycle_feature_names(true))) ||
        !set_item(d.get(), "sell_feature_names", names_list(zb::cycle::cycle_feature_names(false))) ||
        !set_item(d.get(), "buy_features", array(std::move(buy))) ||
        !set_item(d.get(), "sell_features", array(std::move(sell))) ||
        !set_item(d.get(), "buy_segment_counts", array(std::move(buy_counts))) ||
        !set_item(d.get(), "sell_segment_counts", array(std::move(sell_counts))))
        return nullptr;
    // Gives the reference to the caller; otherwise the Ref destructor would drop it on return.
    return d.release();
}
