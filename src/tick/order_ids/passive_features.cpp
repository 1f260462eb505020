// Python entry of the passive-order features.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tick/order_ids/passive_features.hpp"

using namespace zb::py;

namespace {

// A data argument: any sequence but str, each element through the integer protocol.
// One-dimensional NumPy arrays of the element type are read directly (same values, no Python
// integer per element); everything else goes element by element.
template <class K>
bool sequence_arg(Call& call, std::size_t i, std::vector<typename K::type>& out) {
    using T = typename K::type;
    // Three steps: refuse a str, try the direct array read, then fall back to the generic list
    // conversion. When this returns true, `out` is a vector with its own elements and no longer
    // depends on the Python object.
    PyObject* o = call.slot(i);
    // A str is itself a Python sequence, so it has to be refused before the generic path gets to
    // see it.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return call.rewrap(i);
    }
    if (is_ndarray(o)) {
        PyObject* dtype = PyObject_GetAttrString(o, "dtype");
        // Looked up only if `dtype` was found, so no attribute call is made with an error pending.
        // Either pointer may therefore be null, hence the Py_XDECREF calls below.
        PyObject* ndim = dtype ? PyObject_GetAttrString(o, "ndim") : nullptr;
        bool direct = false;
        if (dtype && ndim) {
            PyObject* num = PyObject_GetAttrString(dtype, "num");
            // Both the element type number and the dimension must match. An int32 array given for
            // an I64 argument leaves `direct` false and is converted element by element.
            direct = num && PyLong_AsLong(num) == DType<T>::num && PyLong_AsLong(ndim) == 1;
            Py_XDECREF(num);
        }
        Py_XDECREF(dtype);
        Py_XDECREF(ndim);
        // An array subclass's attributes may run Python code: an interrupt there is passed on,
        // any other failure just means the array is read element by element.
        if (!clear_ordinary_error()) return false;
        if (direct) {
            ArrayRef<T, 1> a;
            // A bind that fails with an ordinary error is not final: the error is cleared and
            // control drops to the generic conversion below.
            if (a.bind(o)) {
                out = a.view().to_vector();
                return true;
            }
            if (!clear_ordinary_error()) return false;
        }
    } else if (PyErr_Occurred()) {
        return false;  // NumPy's first import was interrupted
    }
    return call.arg<kind::List<K>>(i, out);
}

// A flag that must be a Python bool when given.
bool bool_flag(Call& call, std::size_t i, bool& out) {
    PyObject* o = call.slot(i);
    // An argument not given leaves `out` untouched, so the caller must set the default beforehand.
    if (o == nullptr) return true;
    if (!PyBool_Check(o)) {
        mismatch(o, "PyBool");
        return call.rewrap(i);
    }
    // True and False are singletons, so comparing pointers is enough once the type is known.
    out = o == Py_True;
    return true;
}

}  // namespace

ZB_FUNCTION(calculate_passive_order_features, 6,
            "被动订单特征：对相邻两个盘口快照时间之间的每个区间 (market_times[r], market_times[r+1]]，找出区间内每笔成交的被动方订单"
            "（主买 66 取 trade_ask_orders，主卖 83 取 trade_bid_orders，其他标志的成交没有被动方），由它们组成至多 15 条序列："
            "被动订单编号（全部、买方、卖方）、各被动订单在区间内的成交量、去重后的编号，以及可选的方向比例与标志比例"
            "（该订单最后一笔被动成交前 50、后 49 笔成交中同方向的比例等）；每条序列取 7 个统计量"
            "（_mean、_std、_skew、_kurtosis、_autocorr、_trend、_lz_complexity）。\n\n"
            "参数:\n  trade_times: int64 序列（list、tuple 或一维整数数组），成交时间，升序，与 market_times 同单位\n"
            "  trade_flags: int32 序列，66 主买、83 主卖\n  trade_bid_orders: int64 序列，买方订单编号\n"
            "  trade_ask_orders: int64 序列，卖方订单编号\n  trade_volumes: int64 序列，成交量（整数）\n"
            "  market_times: int64 序列，区间边界，升序\n"
            "  compute_direction_ratio: bool，是否加入三条方向比例序列（21 列），默认 True\n"
            "  compute_flag_ratio: bool，是否加入三条标志比例序列（21 列），默认 True\n\n"
            "返回:\n  tuple (matrix, names)：float64 矩阵 (len(market_times) − 1, ncols)，ncols = 63 + 21 + 21（关闭的块不计），"
            "market_times 少于 2 个时为 (0, ncols)；names 为 ncols 个列名，如 \"passive_all_order_mean\"。"
            "没有成交的区间整行为 NaN，空序列的 7 个统计量为 NaN；按订单的成交量序列顺序不定，只有不依赖顺序的统计量可比\n\n"
            "错误:\n  TypeError: 参数为 str 或元素不是整数，两个 bool 参数不是 bool（None、0、1 亦然）；OverflowError: 元素超出整数范围\n  ValueError \"输入数组长度不一致\"：flags、bid、ask 或 volumes 比 times 短\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> m, names = calculate_passive_order_features([1, 2, 3, 4, 6, 7], [66, 83, 66, 66, 83, 66],\n"
            "  ...     [11, 12, 13, 14, 15, 16], [21, 22, 21, 23, 24, 25], [100, 200, 300, 50, 60, 70], [0, 5, 10])\n"
            "  >>> m.shape, names[0], names[21]\n"
            "  ((2, 105), 'passive_all_order_mean', 'order_volume_mean')\n"
            "  >>> m[:, [0, 21]]          # 第一区间的被动编号 21、12、21、23，订单 21 成交 400\n"
            "  array([[ 19.25      , 216.66666667],\n"
            "         [ 20.        ,  65.        ]])",
            "trade_times", "trade_flags", "trade_bid_orders",
            "trade_ask_orders", "trade_volumes", "market_times", "compute_direction_ratio", "compute_flag_ratio") {
    zb::passive::TradeColumns tr;
    std::vector<int64_t> market;
    bool direction = true, flag = true;
    // The || chain stops at the first argument that fails, so no later conversion runs with an
    // exception pending.
    if (!sequence_arg<kind::I64>(call, 0, tr.times) || !sequence_arg<kind::I32>(call, 1, tr.flags) ||
        !sequence_arg<kind::I64>(call, 2, tr.bid) || !sequence_arg<kind::I64>(call, 3, tr.ask) ||
        !sequence_arg<kind::I64>(call, 4, tr.volumes) || !sequence_arg<kind::I64>(call, 5, market) ||
        !bool_flag(call, 6, direction) || !bool_flag(call, 7, flag))
        return nullptr;
    // The names fix the matrix width, so a call with fewer than two market times still returns
    // zero rows by the full number of columns.
    const auto names = zb::passive::passive_order_feature_names(direction, flag);
    const std::size_t n = tr.times.size();
    // Only shorter columns are refused. Surplus entries are never read as trades, but surplus
    // flags still count as neighbours: with 6 times and 8 flags, the window of trade 5 also takes
    // in flags 6 and 7.
    if (tr.flags.size() < n || tr.bid.size() < n || tr.ask.size() < n || tr.volumes.size() < n)
        return raise(zb::value_error("输入数组长度不一致"));
    // The lambda captures by reference, so the columns must outlive the computation; they live in
    // this frame.
    auto ran = run_interruptible([&] { return zb::passive::passive_order_features(tr, market, direction, flag); });
    if (!ran) return nullptr;
    const auto& rows = *ran;
    zb::Matrix<double> m(rows.size(), names.size());
    // std::copy does not check the width: each row must hold exactly names.size() values, so a
    // series added to the computation needs its prefix in the name list too.
    for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), m.row_ptr(r));
    return tuple_steal({array(std::move(m)), list(names)});
}
