// Python entries of the hash joins of float64 tables on key columns: `fast_merge` (inner, left,
// right, outer, with row indices) and `fast_inner_join_dataframes` (inner join of two frames'
// float64 values, without the right key columns). Keys are the raw bit patterns of the cells.
#include "tables/numeric_join_py.hpp"

using namespace zb::py;
using namespace zb::join::numeric;

// Joins two float64 tables on key columns and returns Python lists. The first entry passes its
// call straight to fast_merge_call, while the second does its steps here. It reads each frame's
// values, binds them through frame_array, checks the key columns against the table widths, gets
// matching row pairs from numeric_left_join and writes one list per pair. The key check has to
// precede any use of a key as a column number. A step that fails ends the call with nullptr and a
// Python exception.
ZB_FUNCTION(fast_merge, 4,
            "高性能merge函数，支持数据表连接操作\n"
            "\n"
            "按连接键列（列号）对两个 float64 二维数组做哈希连接。键按单元格的 64 位比特模式比较：0.0 与 -0.0 不相等，比特相同的 NaN 相等。\n"
            "\n"
            "参数:\n"
            "  left_data: 左表，二维 float64 数组\n"
            "  right_data: 右表，二维 float64 数组\n"
            "  left_keys: 左表连接键的列号列表\n"
            "  right_keys: 右表连接键的列号列表（与 left_keys 等长）\n"
            "  how: 连接类型 \"inner\"/\"left\"/\"right\"/\"outer\"，默认 \"inner\"\n"
            "\n"
            "返回:\n"
            "  ((索引列表1, 索引列表2), 合并行列表)。每个合并行是驱动表的整行加另一表的整行；right 连接由右表驱动，右表的列在前。没有匹配的一侧索引为 None、各列为 NaN；outer 连接中右表独有的行排在最后，按键分组（组内按行号升序，组按其首行在右表中的顺序）。\n"
            "\n"
            "错误:\n"
            "  ValueError \"不支持的连接类型: <how>\"；\"左表和右表的连接键数量必须相同\"；\"左表连接键索引超出范围\"（右表同理）\n"
            "  TypeError：表不是二维 float64 数组\n"
            "  MemoryError \"fast_merge(): 连接结果过大，无法分配 <行数> 行：需要 …，当前可用内存仅 …\"：数出匹配行数后、\n"
            "  写出结果之前，结果超过当前可用内存时\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> left = np.array([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]])\n"
            "  >>> right = np.array([[2.0, 200.0], [3.0, 300.0], [4.0, 400.0]])\n"
            "  >>> (li, ri), rows = fast_merge(left, right, [0], [0])\n"
            "  >>> li, ri, rows\n"
            "  ([1, 2], [0, 1], [[2.0, 20.0, 2.0, 200.0], [3.0, 30.0, 3.0, 300.0]])\n"
            "  >>> fast_merge(left, right, [0], [0], how=\"left\")[0]\n"
            "  ([0, 1, 2], [None, 0, 1])",
            "left_data", "right_data", "left_keys", "right_keys", "how") {
    return fast_merge_call(call, false);
}

namespace {

// Borrows a frame's `values` as a float64 2-D array; a TypeError naming the object's type otherwise
// (an interrupted NumPy import is passed on instead).
bool frame_array(PyObject* values, ArrayRef<double, 2>& arr) {
    if (is_ndarray(values) && arr.bind(values)) return true;
    // An exception left by the failed bind is cleared first, so that mismatch reports the type
    // error in its place.
    if (!clear_ordinary_error()) return false;
    return mismatch(values, "ndarray[float64, 2-D]");
}

}  // namespace

ZB_FUNCTION(fast_inner_join_dataframes, 4,
            "高性能DataFrame内连接，专门优化Python DataFrame处理\n"
            "\n"
            "对两个 values 为 float64 二维数组的 DataFrame 按连接键列（列号）做内连接，键按比特模式比较。\n"
            "\n"
            "参数:\n"
            "  left_df: 左 DataFrame\n"
            "  right_df: 右 DataFrame\n"
            "  left_keys: 左表连接键的列号列表\n"
            "  right_keys: 右表连接键的列号列表\n"
            "\n"
            "返回:\n"
            "  合并行列表：左表整行，加右表中不是连接键的列（按列号升序）。键数量不同时没有匹配，返回空列表。\n"
            "\n"
            "错误:\n"
            "  ValueError \"左表连接键索引超出范围\"（右表同理）\n"
            "  TypeError：DataFrame 的 values 不能转为 float64 二维数组\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  AttributeError：left_df 或 right_df 不是 DataFrame（没有 values 属性）\n"
            "  MemoryError \"fast_inner_join_dataframes(): 连接结果过大，无法分配 <行数> 行：需要 …，当前可用内存仅 …\"：\n"
            "  数出匹配行数后、写出结果之前，结果超过当前可用内存时\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> import pandas as pd\n"
            "  >>> left = pd.DataFrame({\"k\": [1.0, 2.0, 3.0], \"x\": [10.0, 20.0, 30.0]})\n"
            "  >>> right = pd.DataFrame({\"k\": [3.0, 1.0], \"y\": [0.3, 0.1]})\n"
            "  >>> fast_inner_join_dataframes(left, right, [0], [0])\n"
            "  [[1.0, 10.0, 0.1], [3.0, 30.0, 0.3]]",
            "left_df", "right_df", "left_keys", "right_keys") {
    PyObject* ldf = nullptr;
    PyObject* rdf = nullptr;
    std::vector<uint64_t> lk, rk;
    if (!call.arg<kind::Any>(0, ldf) || !call.arg<kind::Any>(1, rdf) || !call.arg<kind::List<kind::U64>>(2, lk) ||
        !call.arg<kind::List<kind::U64>>(3, rk))
        return nullptr;
    // lv and rv keep the arrays alive while the views read them, since a frame may build a new
    // array each time values is read.
    Ref lv(PyObject_GetAttrString(ldf, "values"));
    if (!lv) return nullptr;
    Ref rv(PyObject_GetAttrString(rdf, "values"));
    if (!rv) return nullptr;
    ArrayRef<double, 2> left, right;
    if (!frame_array(lv.get(), left) || !frame_array(rv.get(), right)) return nullptr;
    const View l = left.view(), r = right.view();
    // Keys are unsigned, so an upper bound is enough. The right keys must pass before they index
    // skip below.
    if (!keys_in_range(lk, l.cols)) return raise(zb::value_error("左表连接键索引超出范围"));
    if (!keys_in_range(rk, r.cols)) return raise(zb::value_error("右表连接键索引超出范围"));
    // One flag per right column, so a key listed twice is dropped and counted once. With r.cols =
    // 4 and rk = {2, 0, 2}, skip is 1, 0, 1, 0 and kept is 2; a left table of 3 columns then gives
    // rows of 5 cells.
    std::vector<char> skip(static_cast<std::size_t>(r.cols), 0);
    for (uint64_t k : rk) skip[static_cast<std::size_t>(k)] = 1;
    std::ptrdiff_t kept = 0;
    for (char s : skip) kept += s ? 0 : 1;
    const zb::join::PairCost cost{"fast_inner_join_dataframes",
                                  result_bytes_per_pair(static_cast<std::size_t>(l.cols + kept), false)};
    auto pairs = numeric_left_join(l, r, lk, rk, false, false, cost);
    if (!pairs.ok()) return raise(pairs.error());
    // Creating many lists would otherwise set off Python's cyclic garbage collector again and
    // again over the rows built so far.
    GcPause pause;
    const auto n = static_cast<Py_ssize_t>(pairs->size());
    Ref rows(PyList_New(n));
    if (!rows) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k % zb::join::kRowsPerSignalCheck == 0 && signal_raised()) return nullptr;
        const Pair& p = (*pairs)[static_cast<std::size_t>(k)];
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(l.cols + kept));
        if (!row) return nullptr;
        // The outer list takes over the reference before the row is filled, so a failure in
        // put_row frees the partial row along with rows.
        PyList_SET_ITEM(rows.get(), k, row);
        Py_ssize_t pos = 0;
        // pos runs on from the left cells to the right ones, so together they must fill exactly
        // l.cols + kept slots; an unfilled slot would stay null in the returned list.
        if (!put_row(row, pos, l, p.a) || !put_row(row, pos, r, p.b, &skip)) return nullptr;
    }
    // Hands the list's reference to the caller; the early returns above leave it to rows, which
    // drops it.
    return rows.release();
}
