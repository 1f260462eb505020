// Python entry of the theme feature expansion of the last day of one-minute bars.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/themes/theme_feature_expansion.hpp"

using namespace zb::py;

namespace {

// A list that steals `items`; NULL (with every item released) when one of them is NULL.
PyObject* list_of(std::vector<PyObject*>&& items) {
    for (PyObject* o : items)
        if (!o) { for (PyObject* q : items) Py_XDECREF(q); return nullptr; }
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!l) { for (PyObject* q : items) Py_DECREF(q); return nullptr; }
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), items[i]);
    return l;
}

PyObject* expansion_result(zb::themex::ThemeExpansion&& r) {
    std::vector<PyObject*> bl, fl;
    for (auto& b : r.blocks) bl.push_back(array(std::move(b)));
    for (auto& f : r.features) fl.push_back(array(std::move(f)));
    return tuple_steal({list_of(std::move(bl)), list_of(std::move(fl)), list(r.block_names), list(r.feature_names)});
}

}  // namespace

ZB_FUNCTION(compute_theme_feature_expansion_from_minute, 1,
            "compute_theme_feature_expansion_from_minute(minute_data, k=30, summary_dim=17, n_threads=8)\n\n"
            "minute_data: float64 (n_days, n_minutes, n_stocks, n_fields)，n_fields >= 34，字段 0 开盘价, 1 收盘价,\n"
            "2 最高价, 3 最低价, 4 成交额, 6/7 主买/主卖金额（注意：20 字段布局中同名参数的字段 2 为成交额）；只读取最后两天。",
            "minute_data", "k", "summary_dim", "n_threads") {
    ArrayRef<double, -1> x;
    uint64_t k = 30, summary_dim = 17, n_threads = 8;
    // Plain integers: only an omitted argument takes the default; None is refused.
    if (!call.arg<kind::F64ArrN>(0, x) || !call.opt<kind::U64>(1, k, NoneIs::Value) ||
        !call.opt<kind::U64>(2, summary_dim, NoneIs::Value) || !call.opt<kind::U64>(3, n_threads, NoneIs::Value))
        return nullptr;
    const auto view = x.viewn();
    return ret_interruptible([&] { return zb::themex::theme_feature_expansion(view, k, summary_dim, n_threads); },
                             expansion_result);
}
