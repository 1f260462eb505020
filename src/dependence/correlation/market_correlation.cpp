// Python entry of the price-level correlations of trades with the order book.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "binding/watched_floats.hpp"
#include "dependence/correlation/market_correlation.hpp"

using namespace zb::py;

namespace {

// Converts slots first..first+2 (time, price, volume) into `r` (a float64 array copied, any other
// sequence item by item, the signal handlers run between blocks of items).
bool read_records(Call& call, std::size_t first, zb::mktcorr::Records& r) {
    // Evaluation stops at the first slot that fails to convert, so the later slots are not touched
    // and r may be partly filled. The times are still in nanoseconds here.
    if (!call.arg<WatchedFloats>(first, r.t) || !call.arg<WatchedFloats>(first + 1, r.p) ||
        !call.arg<WatchedFloats>(first + 2, r.v))
        return false;
    return true;
}

// Buckets select positions in t and then index p and v with them, so unequal lengths would read
// out of range.
bool same_lengths(const zb::mktcorr::Records& r) { return r.t.size() == r.p.size() && r.p.size() == r.v.size(); }

}  // namespace

// Converts the nine sequences into three record sets, checks and rescales them, runs the kernel,
// and turns its rows into Python lists. Price levels are price * 1000 rounded to the nearest
// integer, so 10.0006 belongs to level 10001.
ZB_FUNCTION(price_volume_orderbook_correlation, 9, "价格-成交量-盘口相关性：把一个交易日按 mode 切成若干时间区间（桶），在每个桶内按价位（价格 × 1000 截断取整）\n"
            "汇总成交量之和与卖方、买方挂单量的均值，给出成交量与挂单量在共同价位上的四个 Pearson 相关系数。各桶在进程级默认\n"
            "线程池中并行计算。\n"
            "\n"
            "时间戳按纳秒给出（先除以 1e9 转为秒）；记录落在 [start, end] 内（两端都含）即属于该桶。\n"
            "切分方式 mode:\n"
            "  \"full_day\"（默认）：整个交易日一个桶 (t[0], t[n-1])\n"
            "  \"per_minute\"：从 floor(t[0]) 起每 60 秒一个桶\n"
            "  \"high_low_range\"：最高价与最低价（首次出现）之间一个桶\n"
            "  \"new_highs\" / \"new_lows\"：相邻两次创新高（新低）之间各一个桶\n"
            "  \"local_highs\" / \"local_lows\"：相邻两个局部高点（低点）之间各一个桶\n"
            "  \"high_to_low\" / \"low_to_high\"：每个局部高点到其后第一个局部低点（或反之）一个桶\n"
            "  \"volume_percentile\"：成交量累计达到总量 / percentile_count 时切一个桶\n"
            "\n"
            "参数:\n"
            "  exchtime_trade: float 序列（不能为 str），成交时间（纳秒）\n"
            "  price_trade: float 序列，成交价\n"
            "  volume_trade: float 序列，成交量\n"
            "  exchtime_ask: float 序列，卖方挂单记录的时间（纳秒）\n"
            "  price_ask: float 序列，卖方挂单价位\n"
            "  volume_ask: float 序列，该价位的挂单量\n"
            "  exchtime_bid: float 序列，买方挂单记录的时间（纳秒）\n"
            "  price_bid: float 序列，买方挂单价位\n"
            "  volume_bid: float 序列，该价位的挂单量\n"
            "  mode: str，切分方式（区分大小写），默认 \"full_day\"\n"
            "  percentile_count: 非负 int，\"volume_percentile\" 的桶数，默认 100（0 时整个交易日一个桶）\n"
            "\n"
            "返回:\n"
            "  tuple (rows, names)：rows 为每个桶一个含四个 float 的 list（按桶的生成顺序，不是 NumPy 数组）；names 为四个列名\n"
            "  \"成交量与卖出挂单量相关性\"、\"成交量与买入挂单量相关性\"、\"成交量与买卖挂单量差相关性\"、\n"
            "  \"成交量与买卖挂单量差绝对值相关性\"。共同价位少于两个的桶为四个 0.0，方差为 0 的相关系数为 0.0（不是 NaN）；\n"
            "  没有桶时 rows 为空列表。\n"
            "\n"
            "错误:\n"
            "  ValueError \"Invalid mode\"\n"
            "  TypeError：序列参数为 str 或含非数值，mode 不是 str（省略才取默认，None 为 TypeError）；percentile_count 为负时为 OverflowError\n"
            "  MemoryError \"per_minute 区间数量过多（首尾时间相差过大）\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.array([0.0, 1.0, 2.0, 3.0]) * 1e9\n"
            "  >>> px = [10.0, 10.01, 10.02, 10.03]\n"
            "  >>> rows, names = price_volume_orderbook_correlation(t, px, [100.0, 200.0, 300.0, 400.0],\n"
            "  ...                                                  t, px, [50.0, 40.0, 30.0, 20.0],\n"
            "  ...                                                  t, px, [10.0, 20.0, 30.0, 45.0])\n"
            "  >>> [round(v, 4) for v in rows[0]], names[0]\n"
            "  ([-1.0, 0.9944, -0.9984, -0.508], '成交量与卖出挂单量相关性')",
            "exchtime_trade", "price_trade", "volume_trade", "exchtime_ask", "price_ask", "volume_ask",
            "exchtime_bid", "price_bid", "volume_bid", "mode", "percentile_count") {
    zb::mktcorr::Records tr, ask, bid;
    // This default and the one for percentile_count survive when the caller omits the argument.
    std::string mode = "full_day";
    uint64_t percentile_count = 100;
    // The trade, ask and bid sets start at slots 0, 3 and 6. Slots 9 and 10 are optional, but an
    // explicit None is converted like any other value and does not select the default.
    if (!read_records(call, 0, tr) || !read_records(call, 3, ask) || !read_records(call, 6, bid) ||
        !call.opt<kind::Str>(9, mode, NoneIs::Value) || !call.opt<kind::U64>(10, percentile_count, NoneIs::Value))
        return nullptr;
    if (!same_lengths(tr))
        return raise(zb::value_error("成交数据长度不一致: exchtime_trade, price_trade, volume_trade"));
    if (!same_lengths(ask))
        return raise(zb::value_error("卖出挂单数据长度不一致: exchtime_ask, price_ask, volume_ask"));
    if (!same_lengths(bid))
        return raise(zb::value_error("买入挂单数据长度不一致: exchtime_bid, price_bid, volume_bid"));
    // The times become seconds first, because per_minute steps by 60.0; 34200e9 turns into 34200.
    // finish() then checks the order of the same values the buckets will search. Without it sorted
    // stays false, and each bucket scans all records instead of using binary search.
    for (auto* r : {&tr, &ask, &bid}) {
        for (double& x : r->t) x /= 1e9;
        r->finish();
    }
    auto done = run_interruptible(
        [&] { return zb::mktcorr::price_volume_orderbook_correlation(tr, ask, bid, mode, percentile_count); });
    // Two layers can fail. An empty done returns directly, so its Python exception has to be set
    // already; an error inside rows, such as an invalid mode, still has to be raised here.
    if (!done) return nullptr;
    auto& rows = *done;
    if (!rows) return raise(rows.error());
    // The list is created at full length with empty slots, which the loop fills in bucket order.
    // Ref owns it meanwhile, so an early return releases it together with the rows already stored.
    // No buckets gives an empty list.
    Ref out(PyList_New(static_cast<Py_ssize_t>(rows->size())));
    if (!out) return nullptr;
    for (std::size_t q = 0; q < rows->size(); ++q) {
        const auto& row = (*rows)[q];
        PyObject* item = list(std::vector<double>(row.begin(), row.end()));
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so it must not be released here.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(q), item);
    }
    std::vector<std::string> names(zb::mktcorr::kColumnNames.begin(), zb::mktcorr::kColumnNames.end());
    // release() gives up ownership of the rows to the tuple, so that Ref does not drop them a
    // second time. The names follow the order of the four values in each row.
    return tuple_steal({out.release(), list(names)});
}
