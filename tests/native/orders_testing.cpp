// Test entries for the order aggregation and its grouping by total volume.
#include "binding/binding.hpp"
#include "tick/peer_model/order_aggregation.hpp"

using namespace zb::py;

namespace {

// Turns parallel arrays of fills into an order table, groups the orders by volume and lays out
// orders, groups and the key index as three Python lists. One templated body serves both time
// types, and a flag picks the aggregation that builds the table. Grouping needs the finished
// table, and the description needs both, so the steps run in that order.
template <class Table, class Groups>
PyObject* describe(Table& table, const Groups& groups) {
    Ref orders(PyList_New(0));
    if (!orders) return nullptr;
    for (const auto& o : table.orders) {
        Ref t(tuple_steal({to_py(o.id), to_py(o.total_volume), to_py(o.vwap), to_py(static_cast<int64_t>(o.side)),
                           to_py(o.last_time)}));
        // PyList_Append takes its own reference, so t still releases the one it holds at the end
        // of each turn.
        if (!t || PyList_Append(orders.get(), t.get()) < 0) return nullptr;
    }
    Ref gl(PyList_New(0));
    if (!gl) return nullptr;
    for (const auto& g : groups) {
        Ref t(tuple_steal({list(g.indices), list(g.buy_positions), list(g.sell_positions), to_py(g.volume)}));
        if (!t || PyList_Append(gl.get(), t.get()) < 0) return nullptr;
    }
    // key -> position, as (id, side, position) in position order
    Ref ml(PyList_New(0));
    if (!ml) return nullptr;
    for (const auto& [key, p] : table.index) {
        const auto& o = table.orders[p];
        // Checks that the index and the order list agree: a key with id 7 pointing at an order
        // with id 9 raises. The key is either the bare id or a pair that starts with it, and if
        // constexpr compiles only the branch that fits the type. The side is not compared.
        if (o.id != [&] {
                if constexpr (std::is_same_v<std::decay_t<decltype(key)>, int64_t>) return key;
                else return key.first;
            }())
            return raise(zb::runtime_error("map points at the wrong order"));
        Ref t(tuple_steal({to_py(o.id), to_py(static_cast<int64_t>(o.side)), to_py(static_cast<uint64_t>(p))}));
        if (!t || PyList_Append(ml.get(), t.get()) < 0) return nullptr;
    }
    return tuple_steal({orders.release(), gl.release(), ml.release()});
}

template <class TimeArr>
PyObject* aggregate_body(Call& call) {
    ArrayRef<double, 1> volume, price;
    TimeArr times;
    ArrayRef<int32_t, 1> flag;
    ArrayRef<int64_t, 1> ask, bid;
    bool by_flag = false;
    // The expected element type is taken from times itself. Dereferencing data() gives a
    // reference, and decay strips that and any const, leaving double or int64_t as the array kind
    // to demand.
    if (!call.arg<kind::F64Arr1>(0, volume) || !call.template arg<kind::Array<typename std::decay_t<decltype(*times.data())>, 1>>(1, times) ||
        !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::I32Arr1>(3, flag) || !call.arg<kind::I64Arr1>(4, ask) ||
        !call.arg<kind::I64Arr1>(5, bid) || !call.opt<kind::Bool>(6, by_flag))
        return nullptr;
    // The length of volume sets the number of fills. With 3 volumes, an ask array of 5 is accepted
    // and the aggregation is told n = 3, while one of 2 raises. The flag array must be long enough
    // even when by_flag is false.
    const std::size_t n = volume.view().size();
    if (times.view().size() < n || price.view().size() < n || flag.view().size() < n || ask.view().size() < n ||
        bid.view().size() < n)
        return raise(zb::value_error("short array"));
    // Each branch groups and describes its own table, because the two aggregations need not return
    // the same type; describe is a template that copes with either key form.
    if (by_flag) {
        auto table = zb::orders::aggregate_orders_by_flag(volume.view(), times.view(), price.view(), flag.view(),
                                                          ask.view(), bid.view(), n);
        auto groups = zb::orders::group_orders_by_volume(table);
        return describe(table, groups);
    }
    auto table = zb::orders::aggregate_orders(volume.view(), times.view(), price.view(), ask.view(), bid.view(), n);
    auto groups = zb::orders::group_orders_by_volume(table);
    return describe(table, groups);
}

}  // namespace

ZB_FUNCTION(orders_aggregate_f64, 6, "Orders of the fills (float64 times), sorted and grouped.", "volume", "times",
            "price", "flag", "ask_order", "bid_order", "by_flag") {
    return aggregate_body<ArrayRef<double, 1>>(call);
}

ZB_FUNCTION(orders_aggregate_i64, 6, "Orders of the fills (int64 times), sorted and grouped.", "volume", "times",
            "price", "flag", "ask_order", "bid_order", "by_flag") {
    return aggregate_body<ArrayRef<int64_t, 1>>(call);
}
