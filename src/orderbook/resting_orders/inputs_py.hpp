// Python side of the shared input layer: the 46 trade and book arrays, their conversion,
// contiguity and length checks, the records built from them, and the result conversion.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "orderbook/resting_orders/records.hpp"
#include "binding/binding.hpp"

namespace zb::allo::pyin {

using namespace zb::py;

#define ZB_ALLO_ARRAY_PARAMS                                                                                     \
    "trade_exchtime", "trade_price", "trade_volume", "trade_turnover", "trade_flag", "snap_exchtime", "bid_prc1",  \
        "bid_prc2", "bid_prc3", "bid_prc4", "bid_prc5", "bid_prc6", "bid_prc7", "bid_prc8", "bid_prc9",             \
        "bid_prc10", "bid_vol1", "bid_vol2", "bid_vol3", "bid_vol4", "bid_vol5", "bid_vol6", "bid_vol7",            \
        "bid_vol8", "bid_vol9", "bid_vol10", "ask_prc1", "ask_prc2", "ask_prc3", "ask_prc4", "ask_prc5",            \
        "ask_prc6", "ask_prc7", "ask_prc8", "ask_prc9", "ask_prc10", "ask_vol1", "ask_vol2", "ask_vol3",            \
        "ask_vol4", "ask_vol5", "ask_vol6", "ask_vol7", "ask_vol8", "ask_vol9", "ask_vol10"

constexpr std::size_t kArrays = 46;

struct Arrays {
    ArrayRef<int64_t, 1> trade_time, snap_time;
    ArrayRef<double, 1> trade_price, trade_volume, trade_turnover;
    ArrayRef<int32_t, 1> trade_flag;
    std::array<ArrayRef<double, 1>, 40> book;  // parameters 7..46 in order
};

// Converts parameters 1..46 in order; false with the Python error set.
inline bool convert_arrays(Call& call, Arrays& a) {
    if (!call.arg<kind::I64Arr1>(0, a.trade_time) || !call.arg<kind::F64Arr1>(1, a.trade_price) ||
        !call.arg<kind::F64Arr1>(2, a.trade_volume) || !call.arg<kind::F64Arr1>(3, a.trade_turnover) ||
        !call.arg<kind::I32Arr1>(4, a.trade_flag) || !call.arg<kind::I64Arr1>(5, a.snap_time))
        return false;
    for (std::size_t j = 0; j < 40; ++j)
        if (!call.arg<kind::F64Arr1>(6 + j, a.book[j])) return false;
    return true;
}

struct Records {
    std::vector<BookSnapshot> snaps;
    std::vector<TradeRecord> trades;
};

// Contiguity of all 46 in order, then trade lengths, then book lengths; then the records.
inline bool validate_and_build(const Arrays& a, Records& r) {
    if (!a.trade_time.contiguous() || !a.trade_price.contiguous() || !a.trade_volume.contiguous() ||
        !a.trade_turnover.contiguous() || !a.trade_flag.contiguous() || !a.snap_time.contiguous()) {
        not_contiguous();
        return false;
    }
    for (const auto& b : a.book)
        if (!b.contiguous()) {
            not_contiguous();
            return false;
        }
    const auto nt = a.trade_time.shape(0);
    if (a.trade_price.shape(0) != nt || a.trade_volume.shape(0) != nt || a.trade_turnover.shape(0) != nt ||
        a.trade_flag.shape(0) != nt) {
        raise(value_error("逐笔成交数据各列长度不一致"));
        return false;
    }
    const auto ns = a.snap_time.shape(0);
    for (const auto& b : a.book)
        if (b.shape(0) != ns) {
            raise(value_error("盘口快照数据各列长度不一致"));
            return false;
        }
    BookColumns bc;
    bc.exchtime = a.snap_time.view();
    for (int k = 0; k < 10; ++k) {
        bc.bid_prc[k] = a.book[static_cast<std::size_t>(k)].view();
        bc.bid_vol[k] = a.book[static_cast<std::size_t>(10 + k)].view();
        bc.ask_prc[k] = a.book[static_cast<std::size_t>(20 + k)].view();
        bc.ask_vol[k] = a.book[static_cast<std::size_t>(30 + k)].view();
    }
    TradeColumns tc{a.trade_time.view(), a.trade_price.view(), a.trade_volume.view(), a.trade_turnover.view(),
                    a.trade_flag.view()};
    r.snaps = build_book_snapshots(bc);
    r.trades = build_trade_records(tc);
    return true;
}

// The four scalars shared by every function (explicit None is refused).
struct Scalars {
    double k1 = 2.0, k2 = 5.0, decay = 0.5;
    uint64_t window = 100;
};
inline bool convert_scalars(Call& call, std::size_t first, Scalars& s) {
    return call.opt<kind::Float>(first, s.k1, NoneIs::Value) && call.opt<kind::Float>(first + 1, s.k2, NoneIs::Value) &&
           call.opt<kind::U64>(first + 2, s.window, NoneIs::Value) &&
           call.opt<kind::Float>(first + 3, s.decay, NoneIs::Value);
}

// The inputs of the functions whose four scalars follow the 46 arrays: arrays and scalars
// converted in parameter order, then checked and built into records.
inline bool read_arrays_and_scalars(Call& call, Records& r, Scalars& sc) {
    Arrays a;
    if (!convert_arrays(call, a) || !convert_scalars(call, kArrays, sc)) return false;
    return validate_and_build(a, r);
}

inline PyObject* string_list(const std::vector<std::string>& v) { return list(v); }

// (list of 9 arrays, list of 9 name lists)
inline PyObject* expanded_to_py(ExpandedResult&& r) {
    Ref arrays(PyList_New(0)), names(PyList_New(0));
    if (!arrays || !names) return nullptr;
    for (std::size_t g = 0; g < r.arrays.size(); ++g) {
        Ref a(array(std::move(r.arrays[g])));
        if (!a || PyList_Append(arrays.get(), a.get()) < 0) return nullptr;
        Ref n(string_list(r.names[g]));
        if (!n || PyList_Append(names.get(), n.get()) < 0) return nullptr;
    }
    return tuple_steal({arrays.release(), names.release()});
}

}  // namespace zb::allo::pyin
