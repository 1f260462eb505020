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
    PyObject* o = call.slot(i);
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return call.rewrap(i);
    }
    if (is_ndarray(o)) {
        PyObject* dtype = PyObject_GetAttrString(o, "dtype");
        PyObject* ndim = dtype ? PyObject_GetAttrString(o, "ndim") : nullptr;
        bool direct = false;
        if (dtype && ndim) {
            PyObject* num = PyObject_GetAttrString(dtype, "num");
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
    if (o == nullptr) return true;
    if (!PyBool_Check(o)) {
        mismatch(o, "PyBool");
        return call.rewrap(i);
    }
    out = o == Py_True;
    return true;
}

}  // namespace

ZB_FUNCTION(calculate_passive_order_features, 6, "", "trade_times", "trade_flags", "trade_bid_orders",
            "trade_ask_orders", "trade_volumes", "market_times", "compute_direction_ratio", "compute_flag_ratio") {
    zb::passive::TradeColumns tr;
    std::vector<int64_t> market;
    bool direction = true, flag = true;
    if (!sequence_arg<kind::I64>(call, 0, tr.times) || !sequence_arg<kind::I32>(call, 1, tr.flags) ||
        !sequence_arg<kind::I64>(call, 2, tr.bid) || !sequence_arg<kind::I64>(call, 3, tr.ask) ||
        !sequence_arg<kind::I64>(call, 4, tr.volumes) || !sequence_arg<kind::I64>(call, 5, market) ||
        !bool_flag(call, 6, direction) || !bool_flag(call, 7, flag))
        return nullptr;
    const auto names = zb::passive::passive_order_feature_names(direction, flag);
    const std::size_t n = tr.times.size();
    if (tr.flags.size() < n || tr.bid.size() < n || tr.ask.size() < n || tr.volumes.size() < n)
        return raise(zb::value_error("输入数组长度不一致"));
    auto ran = run_interruptible([&] { return zb::passive::passive_order_features(tr, market, direction, flag); });
    if (!ran) return nullptr;
    const auto& rows = *ran;
    zb::Matrix<double> m(rows.size(), names.size());
    for (std::size_t r = 0; r < rows.size(); ++r) std::copy(rows[r].begin(), rows[r].end(), m.row_ptr(r));
    return tuple_steal({array(std::move(m)), list(names)});
}
