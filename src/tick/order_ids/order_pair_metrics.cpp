// Python entries of the order-pair metrics: 33 columns, or 44 with the market measures.
#include <string>
#include <unordered_map>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "core/stop_token.hpp"
#include "tick/order_ids/market_measures.hpp"
#include "tick/order_ids/pair_metrics.hpp"
#include "tick/order_ids/pair_tables.hpp"
#include "tick/order_ids/series_measures.hpp"

using namespace zb::py;
using namespace zb::pairs;

namespace {

// Labels follow the column order that pair_matrix writes by number, so the two must change
// together. The 33 base names fill columns 0 to 32, the five signed market differences 33 to 37,
// their absolute values 38 to 42, and trade_count 43, which makes 44. The list is built on the
// first call and shared by reference afterwards.
const std::vector<std::string>& more_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v = pair_metric_names();
        // These five must stay in the order of the array d in pair_matrix, since nothing but
        // position ties a label to its value.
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

// Active and ActiveMore pair buys with buys and sells with sells, while the two DirectionFree
// modes pair every order of one day with every order of the other. Each mode but Active adds the
// eleven market columns. DirectionFreeCached differs from DirectionFree in when the market
// measures are computed, not in which pairs or columns come out.
enum class Mode { Active, ActiveMore, DirectionFree, DirectionFreeCached };

using MeasureCache = std::unordered_map<int64_t, MarketMeasures>;

// Computes the market measures of every order of one day, keyed by order id, for the row loop to
// look up. When a stop is requested it returns whatever it has so far, so the caller has to test
// the stop token again before it relies on finding an id in the result.
MeasureCache measure_all(const PairTradeTable& tab, const ActiveOrderTable& orders) {
    MeasureCache c;
    c.reserve(orders.orders.size());
    const zb::common::StopToken stop = zb::common::current_stop_token();
    // once per order: an order's forward market window may hold the rest of the day
    for (const auto& o : orders.orders) {
        if (stop.stop_requested()) return c;  // a stopped call's cache is dropped
        c.emplace(o.order_id, market_measures(tab, o));
    }
    return c;
}

// Declared ahead of its definition because order_pairs calls it from a lambda. The caller must
// pass a cols that suits the mode, 33 for Active and 44 for the rest, because rows are filled by
// fixed column numbers and not checked against the width.
zb::Result<zb::Matrix<double>> pair_matrix(const zb::ArrayView2<double>& tv, const zb::ArrayView2<double>& yv, double tol,
                                           Mode mode, std::size_t cols);

// Shared body of the four order-pair entries, which differ in the mode they pass. It reads the
// arguments, checks the shapes, picks the column labels, runs pair_matrix under run_interruptible
// and packs the matrix and the labels into a tuple. A nullptr return tells Python that an
// exception is set.
PyObject* order_pairs(Call& call, Mode mode) {
    const bool more = mode != Mode::Active;
    ArrayRef<double, 2> today_a, yesterday_a;
    // This value stands when the caller leaves tolerance out. At 0.001 an order id of 1001 accepts
    // yesterday ids from 999.999 to 1002.001, so 1000 qualifies and 1003 does not.
    double tol = 0.001;
    if (!call.arg<kind::F64Arr2>(0, today_a) || !call.arg<kind::F64Arr2>(1, yesterday_a) ||
        !call.opt<kind::Float>(2, tol, NoneIs::Value))
        return nullptr;
    const auto tv = today_a.view2(), yv = yesterday_a.view2();
    // The widths are tested before the empty-day shortcut below, so an array of shape (0, 5)
    // raises ValueError and does not yield an empty result.
    if (tv.cols < 7) return raise(zb::value_error("today_trades 至少需要7列"));
    if (yv.cols < 7) return raise(zb::value_error("yesterday_trades 至少需要7列"));
    // The matrix width is taken from the label list, which keeps the number of columns and the
    // number of names equal in both the empty and the computed result.
    const auto& names = more ? more_names() : pair_metric_names();
    const std::size_t cols = names.size();
    // If either day has no trades there is nothing to pair. The caller still gets the usual tuple,
    // with a matrix of 0 rows and full width plus all names, so code that selects columns by name
    // keeps working.
    if (tv.rows == 0 || yv.rows == 0) return tuple_steal({array(zb::Matrix<double>(0, cols)), list(names)});
    // The lambda captures by reference, which holds because the arrays, views and tolerance are
    // locals that live until this function returns, after the result has been collected.
    auto ran = run_interruptible([&] { return pair_matrix(tv, yv, tol, mode, cols); });
    // Failure comes in two layers. An empty ran means the run was interrupted and the exception is
    // already set, so nothing is raised here. A filled one can still carry an error from
    // pair_matrix, such as a refused matrix size, and that one is raised on the next line.
    if (!ran) return nullptr;
    if (!ran->ok()) return raise(std::move(ran->error()));
    return tuple_steal({array(std::move(ran->value())), list(names)});
}

// The metric rows of the paired orders of two days.
zb::Result<zb::Matrix<double>> pair_matrix(const zb::ArrayView2<double>& tv, const zb::ArrayView2<double>& yv, double tol,
                                           Mode mode, std::size_t cols) {
    // Must agree with the test of the same name in order_pairs: there it selects the 44 labels,
    // here it decides whether columns 33 to 43 are written.
    const bool more = mode != Mode::Active;
    const bool direction_free = mode == Mode::DirectionFree || mode == Mode::DirectionFreeCached;
    const zb::common::StopToken stop = zb::common::current_stop_token();
    // Each step is a pass over a whole day; a stopped call returns between two of them.
    auto today_recs = read_pair_trades(tv);
    auto yesterday_recs = read_pair_trades(yv);
    // The table does not replace the records: the order aggregation further down reads the records
    // again, so both are needed until that is done.
    const PairTradeTable today_tab = build_pair_trade_table(today_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    const PairTradeTable yesterday_tab = build_pair_trade_table(yesterday_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    // The reference values of each day supply the divisors and offsets of the metrics: first and
    // last time, mean price and price range. Each day is scaled by its own reference, which makes
    // positions and price ratios comparable across days.
    const DayReference today_ref = compute_day_reference(today_tab);
    const DayReference yesterday_ref = compute_day_reference(yesterday_tab);
    // Both days must go through the same aggregation, or a pair would compare orders assembled by
    // different rules. The direction-free form also counts the passive side of each trade, so a
    // single trade contributes to two orders.
    const ActiveOrderTable today_orders =
        direction_free ? aggregate_orders_direction_free(today_recs) : aggregate_active_orders(today_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    const ActiveOrderTable yesterday_orders =
        direction_free ? aggregate_orders_direction_free(yesterday_recs) : aggregate_active_orders(yesterday_recs);
    if (stop.stop_requested()) return zb::common::stopped();
    // The records are emptied once both days are aggregated. Any new step that reads them has to
    // go above this point; everything below works from the tables and the order summaries.
    today_recs = {};
    yesterday_recs = {};
    std::vector<OrderPair> pairs;
    if (direction_free) {
        // All ids of a day go in together, so a today order may match a yesterday order of the
        // other side. With the docstring's sample, today 1002 and today 1003 both take yesterday
        // 1003, and today 2001, equally far from 2000 and 2002, takes the smaller 2000.
        pairs = pair_orders_by_id(all_ids(today_orders), all_ids(yesterday_orders), tol);
    } else {
        // Buys and sells are matched in two separate calls, so an id close to one on the other
        // side cannot form a pair. The sell pairs are appended after the buy pairs, which gives
        // the block order promised to callers.
        pairs = pair_orders_by_id(side_ids(today_orders, true), side_ids(yesterday_orders, true), tol);
        const auto sell = pair_orders_by_id(side_ids(today_orders, false), side_ids(yesterday_orders, false), tol);
        pairs.insert(pairs.end(), sell.begin(), sell.end());
    }
    if (stop.stop_requested()) return zb::common::stopped();
    // The sets are tied to the order tables they are built from: concurrent_of finds an order's
    // entry by its position in the table. The order tables must therefore keep their contents and
    // order from here on.
    const ConcurrentOrderSets today_sets = build_concurrent_order_sets(today_orders);
    const ConcurrentOrderSets yesterday_sets = build_concurrent_order_sets(yesterday_orders);
    // dt is today and dy is yesterday. Swapping them would flip the sign of the differences, since
    // compute_pair_metrics subtracts today's value from yesterday's.
    const DayContext dt{today_tab, today_ref, today_orders, today_sets};
    const DayContext dy{yesterday_tab, yesterday_ref, yesterday_orders, yesterday_sets};
    // Both caches stay empty outside DirectionFreeCached, so the row loop may look into them in
    // that mode alone.
    MeasureCache today_cache, yesterday_cache;
    if (mode == Mode::DirectionFreeCached) {
        // Each order is measured once, whether or not a pair uses it. A yesterday order chosen by
        // several today orders is then looked up repeatedly instead of being measured again for
        // each pair.
        today_cache = measure_all(today_tab, today_orders);
        yesterday_cache = measure_all(yesterday_tab, yesterday_orders);
    }
    // This also covers a cache that measure_all cut short. A partial cache must not reach the at()
    // lookups below, because at() throws std::out_of_range for a missing id.
    if (stop.stop_requested()) return zb::common::stopped();

    // The size is checked before the matrix is allocated, so a product too large to represent ends
    // as an error and not as a wrapped, too small allocation. For 3 pairs and 44 columns the
    // request is 3 * 44 * 8 = 1056 bytes.
    ZB_CHECK(zb::common::checked_elements(pairs.size(), cols, sizeof(double)));
    zb::Matrix<double> out(pairs.size(), cols);
    for (std::size_t r = 0; r < pairs.size(); ++r) {
        // every pair: a pair reads the two orders' concurrent sets (all orders whose spans touch
        // theirs, as many as the day's orders) and, with market measures, their forward windows
        if (stop.stop_requested()) return zb::common::stopped();
        // Keep these as pointers into the order tables. The metrics work out an order's index from
        // its address, so a local copy of the summary would break the lookup of its concurrent
        // orders.
        const ActiveOrderSummary* t = today_orders.find(pairs[r].today_id);
        const ActiveOrderSummary* y = yesterday_orders.find(pairs[r].yesterday_id);
        if (!t || !y) continue;  // every paired id has a summary
        double* row = out.row_ptr(r);
        // The matrix holds doubles, so an id is exact up to 2^53 and may be rounded beyond that.
        row[0] = static_cast<double>(pairs[r].today_id);
        const auto m = compute_pair_metrics(*t, *y, dt, dy);
        // Metric i lands in column 1 + i and its absolute value in column 17 + i. For
        // turnover_diff, i is 1: a yesterday turnover of 2940 against 2020 today puts 920 in
        // columns 2 and 18. Infinite and NaN metrics are passed through, with -inf becoming inf in
        // the absolute column.
        for (std::size_t i = 0; i < 16; ++i) {
            row[1 + i] = m[i];
            row[17 + i] = std::fabs(m[i]);
        }
        if (more) {
            // Both branches yield the result of market_measures for the same table and order,
            // which is why the cached and uncached modes agree value for value. A change to the
            // arguments here has to be made in measure_all too.
            const MarketMeasures mt =
                mode == Mode::DirectionFreeCached ? today_cache.at(t->order_id) : market_measures(today_tab, *t);
            const MarketMeasures my = mode == Mode::DirectionFreeCached ? yesterday_cache.at(y->order_id)
                                                                        : market_measures(yesterday_tab, *y);
            // Yesterday minus today, the same sign convention as the pair metrics.
            const double d[5] = {my.market_lz_complexity - mt.market_lz_complexity,
                                 my.market_fractal_dim - mt.market_fractal_dim,
                                 my.market_hurst_exp - mt.market_hurst_exp,
                                 my.market_predation_pressure - mt.market_predation_pressure,
                                 my.market_interval_cv - mt.market_interval_cv};
            // The signed differences go to columns 33 to 37 and the absolute ones to 38 to 42, so
            // the interval measure, i = 4, fills 37 and 42.
            for (std::size_t i = 0; i < 5; ++i) {
                row[33 + i] = d[i];
                row[38 + i] = std::fabs(d[i]);
            }
            // The last column describes today's order alone; it is a plain count and not a
            // difference between the days.
            row[43] = static_cast<double>(t->trade_count);
        }
    }
    return out;
}

}  // namespace

// The 2 after the name matches the two arguments read with call.arg; tolerance is read with
// call.opt and may be omitted. The text is what Python users see as help, so its column list and
// sample results need updating whenever the labels, the pairing or the metrics change.
ZB_FUNCTION(calculate_order_pair_metrics, 2,
            "计算订单配对指标\n"
            "\n"
            "把今日与昨日的主动方订单（主买成交的买单、主卖成交的卖单）按订单编号在相对容差内配对，比较每对订单的成交方式与周围市场：位置、成交额、价格比、冲击、买入占比、平均单笔成交额、持续时间、同时段订单重合度、价格辐射、对手方编号、编号趋势等。\n"
            "\n"
            "四个函数的区别:\n"
            "  calculate_order_pair_metrics：只看主动方订单（主买 66 的买单、主卖 83 的卖单），买单与买单、卖单与卖单配对；33 列\n"
            "  calculate_order_pair_metrics_more：配对同上，另加五个市场度量（LZ 复杂度、分形维度、Hurst 指数、捕食压力、间隔变异系数，在订单自身时刻的取值）\n"
            "    的昨减今差值及其绝对值和今日订单成交笔数；44 列\n"
            "  calculate_order_pair_metrics_more_v2：不区分买卖方向：每笔成交同时计入买卖双方的订单（被动方订单也参与），订单方向按成交额较大的一侧决定，\n"
            "    今日全部订单与昨日全部订单一起配对，行按今日订单编号升序；44 列\n"
            "  calculate_order_pair_metrics_more_v2_faster：结果与 _more_v2 完全相同，市场度量按订单预先算好，订单多时更快；需要 v2 的结果时用它\n"
            "\n"
            "参数:\n"
            "  today_trades: float64 二维数组 (今日成交笔数, ≥7)，任意步长；列为 时间、价格、成交量、成交额、标志（66 主买，83 主卖）、\n"
            "    买方订单编号、卖方订单编号，多出的列不读；时间窗口（10 与 20）以第 0 列的单位计\n"
            "  yesterday_trades: float64 二维数组，昨日成交，列同上\n"
            "  tolerance: float，配对的相对容差，默认 0.001：今日编号 t 与昨日编号 y 满足 (1 − tolerance)·t ≤ y ≤ t·(1 + tolerance) 时可配对，\n"
            "    取 |t − y| 最小者（相同时取较小的编号）；每个今日订单至多一对，一个昨日订单可被多个今日订单选中\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：float64 矩阵 (配对数, 33)，每个配对一行（先买单对、后卖单对；块内顺序不定）；names 为 33 个列名。列为 today_order_id、\n"
            "  16 个配对指标（obs_displacement、turnover_diff、signed_turnover_diff、price_ratio_diff、impact1_diff、impact2_diff、\n"
            "  buy_ratio_stability、avg_trade_amount_diff、trade_duration_diff、shadow_overlap、price_radiation_diff、counterparty_order_diff、\n"
            "  same_direction_trend_diff、opposite_direction_trend_diff、buy_order_trend_diff、sell_order_trend_diff，除 buy_ratio_stability 与\n"
            "  shadow_overlap 外都是昨日值减今日值）及其绝对值（abs_ 前缀）；分母为 0 时可为 inf 或 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"today_trades 至少需要7列\"（yesterday_trades 同理）\n"
            "  TypeError: 数组不是二维 float64，tolerance 不是数（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> today = np.array([[0.0, 10.0, 100, 1000, 66, 1001, 2001], [5.0, 10.1, 200, 2020, 83, 1002, 2002],\n"
            "  ...                   [12.0, 10.2, 100, 1020, 66, 1003, 2003]])\n"
            "  >>> yesterday = np.array([[0.0, 9.9, 100, 990, 66, 1000, 2000], [6.0, 9.8, 300, 2940, 83, 1004, 2002],\n"
            "  ...                       [15.0, 9.9, 100, 990, 66, 1003, 2005]])\n"
            "  >>> m, names = calculate_order_pair_metrics(today, yesterday)\n"
            "  >>> m.shape, sorted(m[:, 0].tolist())          # 今日订单 1001、1003 为主买买单，2002 为主卖卖单\n"
            "  ((3, 33), [1001.0, 1003.0, 2002.0])\n"
            "  >>> names[2], m[m[:, 0] == 2002.0, 2]   # 昨日 2002 成交额 2940，今日 2020\n"
            "  ('turnover_diff', array([920.]))", "today_trades", "yesterday_trades", "tolerance") {
    return order_pairs(call, Mode::Active);
}

// Produces the same pairs and the same first 33 columns as calculate_order_pair_metrics, then
// measures both orders of each pair afresh to fill the other eleven.
ZB_FUNCTION(calculate_order_pair_metrics_more, 2,
            "计算更多指标的订单配对函数\n"
            "\n"
            "在 calculate_order_pair_metrics 的 33 列之后，加上订单自身时刻的五个市场度量的昨减今差值、其绝对值和今日订单的成交笔数。\n"
            "\n"
            "四个函数的区别:\n"
            "  calculate_order_pair_metrics：只看主动方订单（主买 66 的买单、主卖 83 的卖单），买单与买单、卖单与卖单配对；33 列\n"
            "  calculate_order_pair_metrics_more：配对同上，另加五个市场度量（LZ 复杂度、分形维度、Hurst 指数、捕食压力、间隔变异系数，在订单自身时刻的取值）\n"
            "    的昨减今差值及其绝对值和今日订单成交笔数；44 列\n"
            "  calculate_order_pair_metrics_more_v2：不区分买卖方向：每笔成交同时计入买卖双方的订单（被动方订单也参与），订单方向按成交额较大的一侧决定，\n"
            "    今日全部订单与昨日全部订单一起配对，行按今日订单编号升序；44 列\n"
            "  calculate_order_pair_metrics_more_v2_faster：结果与 _more_v2 完全相同，市场度量按订单预先算好，订单多时更快；需要 v2 的结果时用它\n"
            "\n"
            "参数:\n"
            "  today_trades: float64 二维数组 (今日成交笔数, ≥7)，任意步长；列为 时间、价格、成交量、成交额、标志（66 主买，83 主卖）、\n"
            "    买方订单编号、卖方订单编号，多出的列不读；时间窗口（10 与 20）以第 0 列的单位计\n"
            "  yesterday_trades: float64 二维数组，昨日成交，列同上\n"
            "  tolerance: float，配对的相对容差，默认 0.001：今日编号 t 与昨日编号 y 满足 (1 − tolerance)·t ≤ y ≤ t·(1 + tolerance) 时可配对，\n"
            "    取 |t − y| 最小者（相同时取较小的编号）；每个今日订单至多一对，一个昨日订单可被多个今日订单选中\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：float64 矩阵 (配对数, 44)，每个配对一行（先买单对、后卖单对；块内顺序不定）；names 为 44 个列名。列为 today_order_id、\n"
            "  16 个配对指标（obs_displacement、turnover_diff、signed_turnover_diff、price_ratio_diff、impact1_diff、impact2_diff、\n"
            "  buy_ratio_stability、avg_trade_amount_diff、trade_duration_diff、shadow_overlap、price_radiation_diff、counterparty_order_diff、\n"
            "  same_direction_trend_diff、opposite_direction_trend_diff、buy_order_trend_diff、sell_order_trend_diff，除 buy_ratio_stability 与\n"
            "  shadow_overlap 外都是昨日值减今日值）及其绝对值（abs_ 前缀），然后 5 个市场度量差值、其绝对值与 trade_count；分母为 0 时可为 inf 或 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"today_trades 至少需要7列\"（yesterday_trades 同理）\n"
            "  TypeError: 数组不是二维 float64，tolerance 不是数（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> today = np.array([[0.0, 10.0, 100, 1000, 66, 1001, 2001], [5.0, 10.1, 200, 2020, 83, 1002, 2002],\n"
            "  ...                   [12.0, 10.2, 100, 1020, 66, 1003, 2003]])\n"
            "  >>> yesterday = np.array([[0.0, 9.9, 100, 990, 66, 1000, 2000], [6.0, 9.8, 300, 2940, 83, 1004, 2002],\n"
            "  ...                       [15.0, 9.9, 100, 990, 66, 1003, 2005]])\n"
            "  >>> m, names = calculate_order_pair_metrics_more(today, yesterday)\n"
            "  >>> m.shape, sorted(m[:, 0].tolist()), names[-1]\n"
            "  ((3, 44), [1001.0, 1003.0, 2002.0], 'trade_count')", "today_trades", "yesterday_trades",
            "tolerance") {
    return order_pairs(call, Mode::ActiveMore);
}

// Passive orders take part here, so the three sample trades of a day give six orders and six rows,
// against three rows in the side-by-side pairing. There is one pairing call and thus no split into
// a buy and a sell block.
ZB_FUNCTION(calculate_order_pair_metrics_more_v2, 2,
            "计算订单配对指标（V2版本：不区分买卖方向）\n"
            "\n"
            "每笔成交同时计入买卖双方的订单，订单方向按成交额较大的一侧决定，今日全部订单与昨日全部订单按编号在相对容差内配对，给出与 calculate_order_pair_metrics_more 相同的 44 列。\n"
            "\n"
            "四个函数的区别:\n"
            "  calculate_order_pair_metrics：只看主动方订单（主买 66 的买单、主卖 83 的卖单），买单与买单、卖单与卖单配对；33 列\n"
            "  calculate_order_pair_metrics_more：配对同上，另加五个市场度量（LZ 复杂度、分形维度、Hurst 指数、捕食压力、间隔变异系数，在订单自身时刻的取值）\n"
            "    的昨减今差值及其绝对值和今日订单成交笔数；44 列\n"
            "  calculate_order_pair_metrics_more_v2：不区分买卖方向：每笔成交同时计入买卖双方的订单（被动方订单也参与），订单方向按成交额较大的一侧决定，\n"
            "    今日全部订单与昨日全部订单一起配对，行按今日订单编号升序；44 列\n"
            "  calculate_order_pair_metrics_more_v2_faster：结果与 _more_v2 完全相同，市场度量按订单预先算好，订单多时更快；需要 v2 的结果时用它\n"
            "\n"
            "参数:\n"
            "  today_trades: float64 二维数组 (今日成交笔数, ≥7)，任意步长；列为 时间、价格、成交量、成交额、标志（66 主买，83 主卖）、\n"
            "    买方订单编号、卖方订单编号，多出的列不读；时间窗口（10 与 20）以第 0 列的单位计\n"
            "  yesterday_trades: float64 二维数组，昨日成交，列同上\n"
            "  tolerance: float，配对的相对容差，默认 0.001：今日编号 t 与昨日编号 y 满足 (1 − tolerance)·t ≤ y ≤ t·(1 + tolerance) 时可配对，\n"
            "    取 |t − y| 最小者（相同时取较小的编号）；每个今日订单至多一对，一个昨日订单可被多个今日订单选中\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：float64 矩阵 (配对数, 44)，每个配对一行，按今日订单编号升序；names 为 44 个列名。列为 today_order_id、\n"
            "  16 个配对指标（obs_displacement、turnover_diff、signed_turnover_diff、price_ratio_diff、impact1_diff、impact2_diff、\n"
            "  buy_ratio_stability、avg_trade_amount_diff、trade_duration_diff、shadow_overlap、price_radiation_diff、counterparty_order_diff、\n"
            "  same_direction_trend_diff、opposite_direction_trend_diff、buy_order_trend_diff、sell_order_trend_diff，除 buy_ratio_stability 与\n"
            "  shadow_overlap 外都是昨日值减今日值）及其绝对值（abs_ 前缀），然后 5 个市场度量差值、其绝对值与 trade_count；分母为 0 时可为 inf 或 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"today_trades 至少需要7列\"（yesterday_trades 同理）\n"
            "  TypeError: 数组不是二维 float64，tolerance 不是数（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> today = np.array([[0.0, 10.0, 100, 1000, 66, 1001, 2001], [5.0, 10.1, 200, 2020, 83, 1002, 2002],\n"
            "  ...                   [12.0, 10.2, 100, 1020, 66, 1003, 2003]])\n"
            "  >>> yesterday = np.array([[0.0, 9.9, 100, 990, 66, 1000, 2000], [6.0, 9.8, 300, 2940, 83, 1004, 2002],\n"
            "  ...                       [15.0, 9.9, 100, 990, 66, 1003, 2005]])\n"
            "  >>> m, names = calculate_order_pair_metrics_more_v2(today, yesterday)\n"
            "  >>> m.shape, m[:, 0]                    # 被动方订单也参与配对\n"
            "  ((6, 44), array([1001., 1002., 1003., 2001., 2002., 2003.]))", "today_trades",
            "yesterday_trades", "tolerance") {
    return order_pairs(call, Mode::DirectionFree);
}

// Trades memory for time: one cached entry is held for every order of both days until the matrix
// is finished. The last docstring sample states the rule to preserve, equality with the uncached
// entry including the positions of NaN.
ZB_FUNCTION(calculate_order_pair_metrics_more_v2_faster, 2,
            "计算订单配对指标（V2优化版本）\n"
            "通过预计算市场指标来加速\n"
            "\n"
            "结果与 calculate_order_pair_metrics_more_v2 逐值相同：每笔成交同时计入买卖双方的订单，订单方向按成交额较大的一侧决定，今日与昨日的全部订单按编号配对；市场度量按订单预先算好一次，而不是每个配对各算一次。\n"
            "\n"
            "四个函数的区别:\n"
            "  calculate_order_pair_metrics：只看主动方订单（主买 66 的买单、主卖 83 的卖单），买单与买单、卖单与卖单配对；33 列\n"
            "  calculate_order_pair_metrics_more：配对同上，另加五个市场度量（LZ 复杂度、分形维度、Hurst 指数、捕食压力、间隔变异系数，在订单自身时刻的取值）\n"
            "    的昨减今差值及其绝对值和今日订单成交笔数；44 列\n"
            "  calculate_order_pair_metrics_more_v2：不区分买卖方向：每笔成交同时计入买卖双方的订单（被动方订单也参与），订单方向按成交额较大的一侧决定，\n"
            "    今日全部订单与昨日全部订单一起配对，行按今日订单编号升序；44 列\n"
            "  calculate_order_pair_metrics_more_v2_faster：结果与 _more_v2 完全相同，市场度量按订单预先算好，订单多时更快；需要 v2 的结果时用它\n"
            "\n"
            "参数:\n"
            "  today_trades: float64 二维数组 (今日成交笔数, ≥7)，任意步长；列为 时间、价格、成交量、成交额、标志（66 主买，83 主卖）、\n"
            "    买方订单编号、卖方订单编号，多出的列不读；时间窗口（10 与 20）以第 0 列的单位计\n"
            "  yesterday_trades: float64 二维数组，昨日成交，列同上\n"
            "  tolerance: float，配对的相对容差，默认 0.001：今日编号 t 与昨日编号 y 满足 (1 − tolerance)·t ≤ y ≤ t·(1 + tolerance) 时可配对，\n"
            "    取 |t − y| 最小者（相同时取较小的编号）；每个今日订单至多一对，一个昨日订单可被多个今日订单选中\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：float64 矩阵 (配对数, 44)，每个配对一行，按今日订单编号升序；names 为 44 个列名。列为 today_order_id、\n"
            "  16 个配对指标（obs_displacement、turnover_diff、signed_turnover_diff、price_ratio_diff、impact1_diff、impact2_diff、\n"
            "  buy_ratio_stability、avg_trade_amount_diff、trade_duration_diff、shadow_overlap、price_radiation_diff、counterparty_order_diff、\n"
            "  same_direction_trend_diff、opposite_direction_trend_diff、buy_order_trend_diff、sell_order_trend_diff，除 buy_ratio_stability 与\n"
            "  shadow_overlap 外都是昨日值减今日值）及其绝对值（abs_ 前缀），然后 5 个市场度量差值、其绝对值与 trade_count；分母为 0 时可为 inf 或 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"today_trades 至少需要7列\"（yesterday_trades 同理）\n"
            "  TypeError: 数组不是二维 float64，tolerance 不是数（None 亦然）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> today = np.array([[0.0, 10.0, 100, 1000, 66, 1001, 2001], [5.0, 10.1, 200, 2020, 83, 1002, 2002],\n"
            "  ...                   [12.0, 10.2, 100, 1020, 66, 1003, 2003]])\n"
            "  >>> yesterday = np.array([[0.0, 9.9, 100, 990, 66, 1000, 2000], [6.0, 9.8, 300, 2940, 83, 1004, 2002],\n"
            "  ...                       [15.0, 9.9, 100, 990, 66, 1003, 2005]])\n"
            "  >>> m, names = calculate_order_pair_metrics_more_v2_faster(today, yesterday)\n"
            "  >>> m.shape, m[:, 0]\n"
            "  ((6, 44), array([1001., 1002., 1003., 2001., 2002., 2003.]))\n"
            "  >>> np.array_equal(m, calculate_order_pair_metrics_more_v2(today, yesterday)[0], equal_nan=True)\n"
            "  True",
            "today_trades", "yesterday_trades", "tolerance") {
    return order_pairs(call, Mode::DirectionFreeCached);
}

// By the docstring's formula, twelve prices alternating between 10.0 and 10.1 give k = 11 returns,
// six up and five down of equal size r. The cumulative deviation runs between 10r/11 and -10r/11,
// so R is about 1.818r, S is about 0.996r, and H = ln(1.826) / ln(5.5) = 0.3531.
ZB_FUNCTION(hurst_exponent_rs, 1,
            "独立计算价格序列的Hurst指数（R/S分析）\n\nH < 0.5 表示均值回复，H = 0.5 表示随机游走，H > 0.5 表示趋势持续。\n\n"
            "对整条序列的 k = n − 1 个对数收益率，R 为累计离差的极差，S 为总体标准差，H = ln(R / S) / ln(k / 2)，截断到 [0, 1]。"
            "与订单配对指标中的市场 Hurst 指数公式相同，只是作用于调用者给出的整条序列。\n\n"
            "参数:\n  prices: 一维 float64 C 连续数组，价格序列（应为正数）\n\n"
            "返回:\n  float，[0, 1] 内的 H；少于 11 个价格或收益率几乎不变（S < 1e-12）时为 0.5；价格含 0、NaN 或符号变化时为 NaN\n\n"
            "错误:\n  TypeError \"The given array is not contiguous\"；prices 不是一维 float64 数组\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> round(hurst_exponent_rs(np.array([10.0, 10.1] * 6)), 4)          # 来回震荡：均值回复\n"
            "  0.3531\n"
            "  >>> hurst_exponent_rs(np.ones(10))                                   # 不足 11 个价格\n"
            "  0.5",
            "prices") {
    ArrayRef<double, 1> prices;
    if (!call.arg<kind::F64Arr1>(0, prices)) return nullptr;
    // The series is handed on as a bare pointer and a length, with no stride. A view such as
    // prices[::2] would be read at the wrong elements, so it is refused.
    if (!prices.contiguous()) return not_contiguous();
    const auto r = run_interruptible([&] { return hurst_exponent_series(prices.data(), static_cast<std::size_t>(prices.shape(0))); });
    // An empty r stands for an interrupted run. NaN is an ordinary result for unusable prices and
    // is returned as a float.
    if (!r) return nullptr;
    return to_py(*r);
}

// In the docstring's sample of a flat line with levels 2 and 4, the points occupy 2 of 4 cells and
// then 4 of 16, giving coverages 0.5 and 0.25. The dimension is the slope (ln 4 - ln 2) / (ln 4 -
// ln 2) = 1.
ZB_FUNCTION(fractal_dimension_boxcount, 2,
            "独立计算价格序列的分形维度（盒计数法）\n\n将(时间, 价格)归一化到单位正方形，然后用不同尺度的网格覆盖，\n"
            "统计有数据点的格子数，对 ln(1/eps) 和 ln(N_boxes) 做线性拟合，\n斜率即分形维度。\n\n"
            "返回: (分形维度, 覆盖率列表)\n覆盖率 = n_boxes / (level^2)，表示被占用的格子占总格子的比例\n\n"
            "参数:\n  prices: 一维 float64 C 连续数组，价格\n  times: 一维 float64 C 连续数组，每个价格的时间（单位任意，不必有序）\n"
            "  levels: 非负整数的序列（不能是 str 或 None），网格级别 L，每轴分成 L 格、eps = 1/L，默认 [2, 3, 4, 5, 6, 7, 8]；"
            "重复的级别计两次\n\n"
            "分形维度为 float；覆盖率列表为 float 的 list，与 levels 一一对应。少于 5 个点时返回 (0.0, 全 0 列表)，"
            "有点的级别少于 2 个时维度为 0.0，级别 0 使维度为 NaN。\n\n"
            "错误:\n  ValueError \"prices和times长度必须相同\"\n  TypeError \"The given array is not contiguous\"；"
            "数组 dtype 或维数不符；levels 不是整数序列\n  OverflowError: levels 中有负数\n"
            "  MemoryError \"fractal_dimension_boxcount(): 覆盖率列表过大（levels 共 <n> 个）：…\"：结果超过当前可用内存（在计算之前拒绝）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> d, coverage = fractal_dimension_boxcount(np.full(5, 10.0), np.arange(5.0))    # 一条水平线\n"
            "  >>> round(d, 4), [round(c, 4) for c in coverage]\n"
            "  (0.6833, [0.5, 0.3333, 0.25, 0.2, 0.1389, 0.102, 0.0781])\n"
            "  >>> fractal_dimension_boxcount(np.full(5, 10.0), np.arange(5.0), [2, 4])\n"
            "  (1.0, [0.5, 0.25])",
            "prices", "times", "levels") {
    ArrayRef<double, 1> prices, times;
    // Used as it stands when levels is omitted. A caller's list is taken in its given order,
    // repeats included, because the coverage list must line up with it entry by entry.
    std::vector<uint64_t> levels{2, 3, 4, 5, 6, 7, 8};
    if (!call.arg<kind::F64Arr1>(0, prices) || !call.arg<kind::F64Arr1>(1, times) ||
        !call.opt<kind::List<kind::U64>>(2, levels, NoneIs::Value))
        return nullptr;
    if (!prices.contiguous() || !times.contiguous()) return not_contiguous();
    // One length is passed for both arrays, so a shorter times array would be read past its end
    // without this test.
    if (prices.shape(0) != times.shape(0)) return raise(zb::value_error("prices和times长度必须相同"));
    // One coverage per level, held as a double and then as a float in the result list (its object
    // and its slot), is checked before any level is counted.
    if (auto fits = zb::common::fillable_count("fractal_dimension_boxcount",
                                               "覆盖率列表过大（levels 共 " + std::to_string(levels.size()) + " 个）",
                                               levels.size(), sizeof(double) + 24 + sizeof(void*));
        !fits)
        return raise(fits.error());
    // prices, times and levels are captured by reference and stay alive in this function until the
    // run has returned.
    const auto r = run_interruptible(
        [&] { return box_count_dimension(prices.data(), times.data(), static_cast<std::size_t>(prices.shape(0)), levels); });
    if (!r) return nullptr;
    return tuple_steal({to_py(r->dimension), list(r->coverage)});
}
