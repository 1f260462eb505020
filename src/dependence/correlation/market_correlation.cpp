// Python entry of the price-level correlations of trades with the order book.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "binding/watched_lists.hpp"
#include "dependence/correlation/market_correlation.hpp"

using namespace zb::py;

namespace {

// Converts slots first..first+2 (time, price, volume) into `r` (a float64 array copied, any other
// sequence item by item, the signal handlers run between blocks of items).
bool read_records(Call& call, std::size_t first, zb::mktcorr::Records& r) {
    if (!call.arg<WatchedFloats>(first, r.t) || !call.arg<WatchedFloats>(first + 1, r.p) ||
        !call.arg<WatchedFloats>(first + 2, r.v))
        return false;
    return true;
}

bool same_lengths(const zb::mktcorr::Records& r) { return r.t.size() == r.p.size() && r.p.size() == r.v.size(); }

}  // namespace

ZB_FUNCTION(price_volume_orderbook_correlation, 9, "",
            "exchtime_trade", "price_trade", "volume_trade", "exchtime_ask", "price_ask", "volume_ask",
            "exchtime_bid", "price_bid", "volume_bid", "mode", "percentile_count") {
    zb::mktcorr::Records tr, ask, bid;
    std::string mode = "full_day";
    uint64_t percentile_count = 100;
    if (!read_records(call, 0, tr) || !read_records(call, 3, ask) || !read_records(call, 6, bid) ||
        !call.opt<kind::Str>(9, mode, NoneIs::Value) || !call.opt<kind::U64>(10, percentile_count, NoneIs::Value))
        return nullptr;
    if (!same_lengths(tr))
        return raise(zb::value_error("成交数据长度不一致: exchtime_trade, price_trade, volume_trade"));
    if (!same_lengths(ask))
        return raise(zb::value_error("卖出挂单数据长度不一致: exchtime_ask, price_ask, volume_ask"));
    if (!same_lengths(bid))
        return raise(zb::value_error("买入挂单数据长度不一致: exchtime_bid, price_bid, volume_bid"));
    for (auto* r : {&tr, &ask, &bid}) {
        for (double& x : r->t) x /= 1e9;
        r->finish();
    }
    auto done = run_interruptible(
        [&] { return zb::mktcorr::price_volume_orderbook_correlation(tr, ask, bid, mode, percentile_count); });
    if (!done) return nullptr;
    auto& rows = *done;
    if (!rows) return raise(rows.error());
    Ref out(PyList_New(static_cast<Py_ssize_t>(rows->size())));
    if (!out) return nullptr;
    for (std::size_t q = 0; q < rows->size(); ++q) {
        const auto& row = (*rows)[q];
        PyObject* item = list(std::vector<double>(row.begin(), row.end()));
        if (!item) return nullptr;
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(q), item);
    }
    std::vector<std::string> names(zb::mktcorr::kColumnNames.begin(), zb::mktcorr::kColumnNames.end());
    return tuple_steal({out.release(), list(names)});
}
