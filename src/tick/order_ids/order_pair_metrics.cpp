// Python entries of the order-pair metrics: 33 columns, or 44 with the market measures.
#include <string>
#include <unordered_map>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/checked.hpp"
#include "core/stop_token.hpp"
#include "tick/order_ids/market_measures.hpp"
#include "tick/order_ids/pair_metrics.hpp"
#include "tick/order_ids/pair_tables.hpp"
#include "tick/order_ids/series_measures.hpp"

using namespace zb::py;
using namespace zb::pairs;

namespace {

const std::vector<std::string>& more_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v = pair_metric_names();
        for (const char* s : {"market_lz_complexity_diff", "market_fractal_dim_diff", "market_hurst_exp_diff",
                              "market_predation_pressure_diff", "market_interval_cv_diff"})
            v.emplace_back(s);
        for (const char* s : {"abs_market_lz_complexity_diff", "abs_market_fractal_dim_diff",
                              "abs_market_hurst_exp_diff", "abs_market_predation_pressure_diff",
                              "abs_market_interval_cv_diff", "trade_count"})
            v.emplace_back(s);
        return v;
    }();
    return names;
}

enum class Mode { Active, ActiveMore, DirectionFree, DirectionFreeCached };

using MeasureCache = std::unordered_map<int64_t, MarketMeasures>;

MeasureCache measure_all(const PairTradeTable& tab, const ActiveOrderTable& orders) {
    MeasureCache c;
    c.reserve(orders.orders.size());
    const zb::common::StopToken stop = zb::common::current_stop_token();
    std::size_t k = 0;
    for (const auto& o : orders.orders) {
        if (k++ % 256 == 0 && stop.stop_requested()) return c;  // a stopped call's cache is dropped
        c.emplace(o.order_id, market_measures(tab, o));
    }
    return c;
}

zb::Result<zb::Matrix<double>> pair_matrix(const zb::ArrayView2<double>& tv, const zb::ArrayView2<double>& yv, double tol,
                                           Mode mode, std::size_t cols);

PyObject* order_pairs(Call& call, Mode mode) {
    const bool more = mode != Mode::Active;
    ArrayRef<double, 2> today_a, yesterday_a;
    double tol = 0.001;
    if (!call.arg<kind::F64Arr2>(0, today_a) || !call.arg<kind::F64Arr2>(1, yesterday_a) ||
        !call.opt<kind::Float>(2, tol, NoneIs::Value))
        return nullptr;
    const auto tv = today_a.view2(), yv = yesterday_a.view2();
    if (tv.cols < 7) return raise(zb::value_error("today_trades 至少需要7列"));
    if (yv.cols < 7) return raise(zb::value_error("yesterday_trades 至少需要7列"));
    const auto& names = more ? more_names() : pair_metric_names();
    const std::size_t cols = names.size();
    if (tv.rows == 0 || yv.rows == 0) return tuple_steal({array(zb::Matrix<double>(0, cols)), list(names)});
    auto ran = run_interruptible([&] { return pair_matrix(tv, yv, tol, mode, cols); });
    if (!ran) return nullptr;
    if (!ran->ok()) return raise(std::move(ran->error()));
    return tuple_steal({array(std::move(ran->value())), list(names)});
}

// The metric rows of the paired orders of two days.
zb::Result<zb::Matrix<double>> pair_matrix(const zb::ArrayView2<double>& tv, const zb::ArrayView2<double>& yv, double tol,
                                           Mode mode, std::size_t cols) {
    const bool more = mode != Mode::Active;
    const bool direction_free = mode == Mode::DirectionFree || mode == Mode::DirectionFreeCached;
    const zb::common::StopToken stop = zb::common::current_stop_token();
    // Each step is a pass over a whole day; a stopped call returns between two of them.
    auto today_recs = read_pair_trades(tv);
    auto yesterday_recs = read_pair_trades(yv);
    const PairTradeTable today_tab = build_pair_trade_table(today_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    const PairTradeTable yesterday_tab = build_pair_trade_table(yesterday_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    const DayReference today_ref = compute_day_reference(today_tab);
    const DayReference yesterday_ref = compute_day_reference(yesterday_tab);
    const ActiveOrderTable today_orders =
        direction_free ? aggregate_orders_direction_free(today_recs) : aggregate_active_orders(today_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    const ActiveOrderTable yesterday_orders =
        direction_free ? aggregate_orders_direction_free(yesterday_recs) : aggregate_active_orders(yesterday_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    today_recs = {};
    yesterday_recs = {};
    std::vector<OrderPair> pairs;
    if (direction_free) {
        pairs = pair_orders_by_id(all_ids(today_orders), all_ids(yesterday_orders), tol);
    } else {
        pairs = pair_orders_by_id(side_ids(today_orders, true), side_ids(yesterday_orders, true), tol);
        const auto sell = pair_orders_by_id(side_ids(today_orders, false), side_ids(yesterday_orders, false), tol);
        pairs.insert(pairs.end(), sell.begin(), sell.end());
    }
    if (stop.stop_requested()) return zb::common::stopped();
    const ConcurrentOrderSets today_sets = build_concurrent_order_sets(today_orders);
    const ConcurrentOrderSets yesterday_sets = build_concurrent_order_sets(yesterday_orders);
    const DayContext dt{today_tab, today_ref, today_orders, today_sets};
    const DayContext dy{yesterday_tab, yesterday_ref, yesterday_orders, yesterday_sets};
    MeasureCache today_cache, yesterday_cache;
    if (mode == Mode::DirectionFreeCached) {
        today_cache = measure_all(today_tab, today_orders);
        yesterday_cache = measure_all(yesterday_tab, yesterday_orders);
    }
    if (stop.stop_requested()) return zb::common::stopped();

    ZB_CHECK(zb::common::checked_elements(pairs.size(), cols, sizeof(double)));
    zb::Matrix<double> out(pairs.size(), cols);
    for (std::size_t r = 0; r < pairs.size(); ++r) {
        if (r % 256 == 0 && stop.stop_requested()) return zb::common::stopped();
        const ActiveOrderSummary* t = today_orders.find(pairs[r].today_id);
        const ActiveOrderSummary* y = yesterday_orders.find(pairs[r].yesterday_id);
        if (!t || !y) continue;  // every paired id has a summary
        double* row = out.row_ptr(r);
        row[0] = static_cast<double>(pairs[r].today_id);
        const auto m = compute_pair_metrics(*t, *y, dt, dy);
        for (std::size_t i = 0; i < 16; ++i) {
            row[1 + i] = m[i];
            row[17 + i] = std::fabs(m[i]);
        }
        if (more) {
            const MarketMeasures mt =
                mode == Mode::DirectionFreeCached ? today_cache.at(t->order_id) : market_measures(today_tab, *t);
            const MarketMeasures my = mode == Mode::DirectionFreeCached ? yesterday_cache.at(y->order_id)
                                                                        : market_measures(yesterday_tab, *y);
            const double d[5] = {my.market_lz_complexity - mt.market_lz_complexity,
                                 my.market_fractal_dim - mt.market_fractal_dim,
                                 my.market_hurst_exp - mt.market_hurst_exp,
                                 my.market_predation_pressure - mt.market_predation_pressure,
                                 my.market_interval_cv - mt.market_interval_cv};
            for (std::size_t i = 0; i < 5; ++i) {
                row[33 + i] = d[i];
                row[38 + i] = std::fabs(d[i]);
            }
            row[43] = static_cast<double>(t->trade_count);
        }
    }
    return out;
}

}  // namespace

ZB_FUNCTION(calculate_order_pair_metrics, 2, "计算订单配对指标", "today_trades", "yesterday_trades", "tolerance") {
    return order_pairs(call, Mode::Active);
}

ZB_FUNCTION(calculate_order_pair_metrics_more, 2, "计算更多指标的订单配对函数", "today_trades", "yesterday_trades",
            "tolerance") {
    return order_pairs(call, Mode::ActiveMore);
}

ZB_FUNCTION(calculate_order_pair_metrics_more_v2, 2, "计算订单配对指标（V2版本：不区分买卖方向）", "today_trades",
            "yesterday_trades", "tolerance") {
    return order_pairs(call, Mode::DirectionFree);
}

ZB_FUNCTION(calculate_order_pair_metrics_more_v2_faster, 2, "计算订单配对指标（V2优化版本）\n通过预计算市场指标来加速",
            "today_trades", "yesterday_trades", "tolerance") {
    return order_pairs(call, Mode::DirectionFreeCached);
}

ZB_FUNCTION(hurst_exponent_rs, 1,
            "独立计算价格序列的Hurst指数（R/S分析）\n\nH < 0.5 表示均值回复，H = 0.5 表示随机游走，H > 0.5 表示趋势持续。",
            "prices") {
    ArrayRef<double, 1> prices;
    if (!call.arg<kind::F64Arr1>(0, prices)) return nullptr;
    if (!prices.contiguous()) return not_contiguous();
    return to_py(hurst_exponent_series(prices.data(), static_cast<std::size_t>(prices.shape(0))));
}

ZB_FUNCTION(fractal_dimension_boxcount, 2,
            "独立计算价格序列的分形维度（盒计数法）\n\n将(时间, 价格)归一化到单位正方形，然后用不同尺度的网格覆盖，\n"
            "统计有数据点的格子数，对 ln(1/eps) 和 ln(N_boxes) 做线性拟合，\n斜率即分形维度。\n\n"
            "返回: (分形维度, 覆盖率列表)\n覆盖率 = n_boxes / (level^2)，表示被占用的格子占总格子的比例",
            "prices", "times", "levels") {
    ArrayRef<double, 1> prices, times;
    std::vector<uint64_t> levels{2, 3, 4, 5, 6, 7, 8};
    if (!call.arg<kind::F64Arr1>(0, prices) || !call.arg<kind::F64Arr1>(1, times) ||
        !call.opt<kind::List<kind::U64>>(2, levels, NoneIs::Value))
        return nullptr;
    if (!prices.contiguous() || !times.contiguous()) return not_contiguous();
    if (prices.shape(0) != times.shape(0)) return raise(zb::value_error("prices和times长度必须相同"));
    const auto r = run_interruptible(
        [&] { return box_count_dimension(prices.data(), times.data(), static_cast<std::size_t>(prices.shape(0)), levels); });
    if (!r) return nullptr;
    return tuple_steal({to_py(r->dimension), list(r->coverage)});
}
