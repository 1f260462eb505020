// Python entries of the trend measures.
#include "series/time_series/trend.hpp"

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

using namespace zb::py;
namespace ts = zb::ts;

namespace {

// Elements of a list: float conversion first, then a 64-bit integer; anything else is refused.
// A KeyboardInterrupt or SystemExit from an element's conversion is passed on, never refused,
// and the signal handlers run every kItemsPerSignalCheck elements.
bool list_values(PyObject* list, std::vector<double>& out) {
    // Values are appended one at a time and no length is reserved, because the list can grow or
    // shrink while an element is being converted.
    out.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {  // re-read: conversions may run Python code
        if (signal_check_due(static_cast<std::size_t>(i)) && PyErr_CheckSignals() != 0) return false;
        // The list lends only a borrowed reference, and a conversion that runs Python code may
        // remove the item from the list. The owned reference keeps it alive through both
        // conversion attempts.
        Ref item(Py_NewRef(PyList_GET_ITEM(list, i)));
        double v = PyFloat_AsDouble(item.get());
        // -1.0 is both a legal element and the failure mark, so only a pending exception tells
        // them apart; a list holding -1.0 passes through here unharmed.
        if (v == -1.0 && PyErr_Occurred()) {
            if (!clear_ordinary_error()) return false;
            // The failed float conversion left an exception, which had to be cleared before this
            // second attempt. An int such as 10**400 overflows both conversions and ends in the
            // TypeError below.
            const long long iv = PyLong_AsLongLong(item.get());
            if (iv == -1 && PyErr_Occurred()) {
                if (!clear_ordinary_error()) return false;
                PyErr_SetString(PyExc_TypeError, "List elements must be numeric (float or int)");
                return false;
            }
            v = static_cast<double>(iv);
        }
        out.push_back(v);
    }
    return true;
}

// numpy.asarray(obj).astype("float64") read as a sequence of floats; errors propagate unchanged.
// The signal handlers run every kItemsPerSignalCheck elements of the read.
bool numpy_values(PyObject* obj, std::vector<double>& out) {
    Ref np(PyImport_ImportModule("numpy"));
    if (!np) return false;
    Ref asarray(PyObject_GetAttrString(np.get(), "asarray"));
    if (!asarray) return false;
    Ref arr(PyObject_CallOneArg(asarray.get(), obj));
    if (!arr) return false;
    Ref f64(PyObject_CallMethod(arr.get(), "astype", "s", "float64"));
    if (!f64) return false;
    ArrayRef<double, 1> view;
    // The view follows the array's stride, so a sliced or reversed array is copied in logical
    // order and the caller gets contiguous values.
    if (is_ndarray(f64.get()) && view.bind(f64.get())) {
        const auto a = view.view();
        out.resize(a.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (signal_check_due(i) && PyErr_CheckSignals() != 0) return false;
            out[i] = a[static_cast<std::ptrdiff_t>(i)];
        }
        return true;
    }
    if (!clear_ordinary_error()) return false;  // not a float64 array: read it as a sequence
    // A zero-dimensional result, as from a plain number, cannot be iterated and fails here with a
    // TypeError.
    Ref fast(PySequence_Fast(f64.get(), "object is not a sequence"));
    if (!fast) return false;
    // For an array, PySequence_Fast builds a new list that only this function holds, so the length
    // is read once, unlike in list_values, and the borrowed items stay valid.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (signal_check_due(static_cast<std::size_t>(i)) && PyErr_CheckSignals() != 0) return false;
        const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
        if (v == -1.0 && PyErr_Occurred()) return false;
        out[static_cast<std::size_t>(i)] = v;
    }
    return true;
}

}  // namespace

ZB_FUNCTION(trend, 1,
            "趋势强度：序列值与其位置 1, 2, ..., n 的 Pearson 相关系数，接近 1 表示稳定上升，接近 -1 表示稳定下降。"
            "跳过 NaN 与 ±inf（保留其余元素的原位置）。\n\n"
            "参数:\n  arr: list（元素须为数值），或 numpy 能转换为 float64 数组的任意对象（tuple、数组等）\n\n"
            "返回:\n  float；有限值少于 2 个或值/位置的离差平方和为 0 时为 0.0\n\n"
            "错误:\n"
            "  TypeError \"List elements must be numeric (float or int)\"：list 的元素不是数；其他对象由 numpy.asarray(...).astype(\"float64\") 转换，其错误原样抛出（如 None 的 TypeError、'abc' 的 ValueError）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> trend([1, 2, 3, 4])\n  0.9999999999999998",
            "arr") {
    PyObject* obj = call.slot(0);
    std::vector<double> v;
    // List subclasses also take the list path. Both readers return false with a Python exception
    // set, so nullptr passes it on.
    if (PyList_Check(obj) ? !list_values(obj, v) : !numpy_values(obj, v)) return nullptr;
    // The computation reads only the copied values and touches no Python object. For [1, nan, 3]
    // it keeps 1 and 3 at positions 1 and 3; both means are 2 and all three sums are 2, giving
    // about 1.
    const auto r = run_interruptible([&] { return ts::pearson_trend(v.data(), v.size()); });
    // pearson_trend returns 0.0 when it is stopped, which looks like a real trend, so the empty
    // result has to be tested before the value is used.
    if (!r) return nullptr;
    return to_py(*r);
}

ZB_FUNCTION(trend_fast, 1,
            "快速趋势强度：一次遍历累加 Σx、Σx² 与 Σi·x（i = 1..n，四路并行累加，结果与处理器无关），"
            "由此得到值与位置的 Pearson 相关系数。不跳过任何元素，含 NaN 时结果为 NaN。\n\n"
            "参数:\n  arr: 一维 float64 numpy 数组\n\n"
            "返回:\n  float；空数组、单元素或值的离差平方和恰为 0 时为 0.0\n\n"
            "错误:\n"
            "  TypeError：arr 不是一维 float64 数组\n"
            "  除参数转换外不报错\n"
            "\n"
            "示例:\n  >>> trend_fast(np.array([4.0, 3.0, 2.0, 1.0]))\n  -0.9999999999999998",
            "arr") {
    ArrayRef<double, 1> a;
    if (!call.arg<kind::F64Arr1>(0, a)) return nullptr;
    // Reads the array in place, with any stride. For [4, 3, 2, 1] the sums are 10, 30 and 20; the
    // centred cross sum is 20 - 5 * 10 / 2 = -5 and both squared sums are 5, giving about -1.
    return to_py(ts::trend_fast(a.view()));
}

ZB_FUNCTION(trend_2d, 2,
            "二维趋势强度：对矩阵的每一列（axis=0）或每一行（axis=1）按 trend 的规则计算趋势强度。\n\n"
            "参数:\n  arr: 二维 float64 numpy 数组\n  axis: 0 表示逐列，1 表示逐行\n\n"
            "返回:\n  float 列表，axis=0 时长度为列数，axis=1 时长度为行数；axis 不是 0 或 1 时抛出 ValueError\n\n"
            "错误:\n"
            "  ValueError \"axis must be 0 or 1\"\n"
            "  TypeError：arr 不是二维 float64 数组，axis 不是整数；OverflowError：axis 超出 int32 范围\n"
            "\n"
            "示例:\n  >>> trend_2d(np.array([[1.0, 2.0, 3.0, 4.0]]), 1)\n  [0.9999999999999998]",
            "arr", "axis") {
    ArrayRef<double, 2> a;
    int32_t axis = 0;
    if (!call.arg<kind::F64Arr2>(0, a) || !call.arg<kind::I32>(1, axis)) return nullptr;
    // trend_slices takes every axis other than 0 as rows, so without this test an axis of 2 would
    // quietly return the row trends.
    if (axis != 0 && axis != 1) return raise(zb::value_error("axis must be 0 or 1"));
    // The result has one entry per slice even when the slices are empty: a 0 x 3 matrix gives
    // three 0.0 on axis 0 and an empty list on axis 1.
    return list(ts::trend_slices(a.view(), axis));
}
