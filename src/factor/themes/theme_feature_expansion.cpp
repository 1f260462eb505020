// Python entry of the theme feature expansion of the last day of one-minute bars.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/themes/theme_feature_expansion.hpp"

using namespace zb::py;

namespace {

// A list that steals `items`; NULL (with every item released) when one of them is NULL.
PyObject* list_of(std::vector<PyObject*>&& items) {
    // The items are checked before a list exists to own them, so on a failure this function must
    // release each one itself. Py_XDECREF is needed because the vector holds at least one NULL.
    for (PyObject* o : items)
        if (!o) { for (PyObject* q : items) Py_XDECREF(q); return nullptr; }
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(items.size()));
    // No item is NULL past the scan above, so plain Py_DECREF is enough.
    if (!l) { for (PyObject* q : items) Py_DECREF(q); return nullptr; }
    // PyList_SET_ITEM takes over the reference and does not release an old slot value, which suits
    // a freshly made list. The items must not be released after this.
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), items[i]);
    return l;
}

// Consumes the result: blocks and features are moved out one by one, while the name lists are only
// read. Python callers unpack the tuple by position, so its order is part of the interface.
PyObject* expansion_result(zb::themex::ThemeExpansion&& r) {
    std::vector<PyObject*> bl, fl;
    for (auto& b : r.blocks) bl.push_back(array(std::move(b)));
    for (auto& f : r.features) fl.push_back(array(std::move(f)));
    return tuple_steal({list_of(std::move(bl)), list_of(std::move(fl)), list(r.block_names), list(r.feature_names)});
}

}  // namespace

// Parses the arguments, runs the Python-free computation and converts its result. Only minute_data
// is required. The defaults are written both in the help text and in the variables below, so a
// change must reach both places.
ZB_FUNCTION(compute_theme_feature_expansion_from_minute, 1,
            "描述最后一个交易日每只股票相对其主题的位置：对全天、开盘 30 分钟、收盘 30 分钟三个窗口分别按日度特征聚成 k 个\n"
            "主题，给出 52 个标量特征和 16 个小特征块（与主题路径的偏离、DCT 系数、软分配距离与概率、开收盘对比、资金到价格的\n"
            "传导等）。\n"
            "\n"
            "compute_theme_feature_expansion_from_minute(minute_data, k=30, summary_dim=17, n_threads=8)\n"
            "\n"
            "minute_data: float64 (n_days, n_minutes, n_stocks, n_fields)，n_fields >= 34，字段 0 开盘价, 1 收盘价,\n"
            "2 最高价, 3 最低价, 4 成交额, 6/7 主买/主卖金额（注意：20 字段布局中同名参数的字段 2 为成交额）；只读取最后两天。\n"
            "\n"
            "参数:\n"
            "  minute_data: float64 四维数组 (n_days, n_minutes, n_stocks, n_fields)，n_fields >= 34（字段见上）\n"
            "  k: int，主题数，默认 30\n"
            "  summary_dim: int，日度摘要特征的列数，3、7 或 17，默认 17\n"
            "  n_threads: int，线程数，默认 8（0 为 1 个线程，最多 10）\n"
            "\n"
            "返回:\n"
            "  tuple (blocks, features, block_names, feature_names)：blocks 为 16 个 float64 数组 (n_stocks, 宽度)，宽度即块名末尾的数字；\n"
            "  features 为 52 个 float64 数组 (n_stocks,)；后两项为对应的名称 list。未计算的值为 NaN。\n"
            "\n"
            "错误:\n"
            "  ValueError \"minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)\"；\"minute_data字段数不足，至少需要34列\"\n"
            "  ValueError \"summary_dim必须是3、7或17\"\n"
            "  RuntimeError \"创建线程池失败: <原因>\"\n"
            "  TypeError：minute_data 不是 float64 数组或整数参数类型不符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(7)\n"
            "  >>> minute = rng.random(size=(3, 30, 40, 34)) + 1.0            # 3 天 × 30 分钟 × 40 只股票 × 34 个字段\n"
            "  >>> blocks, features, block_names, feature_names = compute_theme_feature_expansion_from_minute(minute, k=4, n_threads=2)\n"
            "  >>> len(blocks), blocks[0].shape, block_names[0], len(features), feature_names[0]\n"
            "  (16, (40, 8), 'ret_vs_theme_path_8', 52, 'return_deviation')",
            "minute_data", "k", "summary_dim", "n_threads") {
    // The dimension is left open here; theme_feature_expansion tests it and reports a wrong one
    // with its own message.
    ArrayRef<double, -1> x;
    uint64_t k = 30, summary_dim = 17, n_threads = 8;
    // Plain integers: only an omitted argument takes the default; None is refused.
    if (!call.arg<kind::F64ArrN>(0, x) || !call.opt<kind::U64>(1, k, NoneIs::Value) ||
        !call.opt<kind::U64>(2, summary_dim, NoneIs::Value) || !call.opt<kind::U64>(3, n_threads, NoneIs::Value))
        return nullptr;
    const auto view = x.viewn();
    // The lambda captures the view and the numbers by reference, so they must stay in this frame
    // until the call returns. Building Python objects is left to expansion_result, apart from the
    // computation.
    return ret_interruptible([&] { return zb::themex::theme_feature_expansion(view, k, summary_dim, n_threads); },
                             expansion_result);
}
