// Argument handling shared by the Python entries of the volume-peer statistics.
#pragma once

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/volume_peers/order_stats.hpp"
#include "tick/volume_peers/trade_stats.hpp"

namespace zb::peer::entry {

using namespace zb::py;

// volume, exchtime, price, flag, min_count=10, use_flag="same" [, num_buckets=20]; None is
// converted like any other value (and refused). Contiguity is checked in parameter order.
struct TradeArgs {
    ArrayRef<double, 1> volume, price;
    ArrayRef<int64_t, 1> exchtime;
    ArrayRef<int32_t, 1> flag;
    uint64_t min_count = 10;
    std::string use_flag = "same";
    uint64_t num_buckets = 20;

    bool parse(Call& call, bool with_buckets) {
        if (!call.arg<kind::F64Arr1>(0, volume) || !call.arg<kind::I64Arr1>(1, exchtime) ||
            !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) ||
            !call.opt<kind::U64>(4, min_count, NoneIs::Value) || !call.opt<kind::Str>(5, use_flag, NoneIs::Value))
            return false;
        if (with_buckets && !call.opt<kind::U64>(6, num_buckets, NoneIs::Value)) return false;
        if (!volume.contiguous() || !exchtime.contiguous() || !price.contiguous() || !flag.contiguous()) {
            not_contiguous();
            return false;
        }
        return true;
    }
    TradeInputs inputs() const { return {volume.view(), exchtime.view(), price.view(), flag.view()}; }
};

// volume, exchtime, price, flag, ask_order, bid_order, min_count=10, use_flag="same"
// [, num_buckets=20]; `flag` is required and must be contiguous but is never read.
struct OrderArgs {
    ArrayRef<double, 1> volume, price;
    ArrayRef<int64_t, 1> exchtime, ask_order, bid_order;
    ArrayRef<int32_t, 1> flag;
    uint64_t min_count = 10;
    std::string use_flag = "same";
    uint64_t num_buckets = 20;

    bool parse(Call& call, bool with_buckets) {
        if (!call.arg<kind::F64Arr1>(0, volume) || !call.arg<kind::I64Arr1>(1, exchtime) ||
            !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) ||
            !call.arg<kind::I64Arr1>(4, ask_order) || !call.arg<kind::I64Arr1>(5, bid_order) ||
            !call.opt<kind::U64>(6, min_count, NoneIs::Value) || !call.opt<kind::Str>(7, use_flag, NoneIs::Value))
            return false;
        if (with_buckets && !call.opt<kind::U64>(8, num_buckets, NoneIs::Value)) return false;
        if (!volume.contiguous() || !exchtime.contiguous() || !price.contiguous() || !flag.contiguous() ||
            !ask_order.contiguous() || !bid_order.contiguous()) {
            not_contiguous();
            return false;
        }
        return true;
    }
    OrderInputs inputs() const {
        return {volume.view(), exchtime.view(), price.view(), ask_order.view(), bid_order.view()};
    }
};

// A matrix without rows is handed out as shape (0, 0).
inline PyObject* rows_or_empty(Matrix<double>&& m) {
    if (m.rows == 0) m = Matrix<double>(0, 0);
    return array(std::move(m));
}

inline PyObject* stats_tuple(Result<PeerPriceStats>&& r, bool empty_is_0x0 = false) {
    return ret(std::move(r), [&](PeerPriceStats&& s) {
        if (empty_is_0x0) return tuple_steal({rows_or_empty(std::move(s.means)), rows_or_empty(std::move(s.stds)),
                                              list(volume_peer_stat_names())});
        return tuple_steal({array(std::move(s.means)), array(std::move(s.stds)), list(volume_peer_stat_names())});
    });
}

}  // namespace zb::peer::entry
