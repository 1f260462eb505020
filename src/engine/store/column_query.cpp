// Python entries of the column queries: factor-only, single-column and column-range.
#include "engine/store/column_queries.hpp"
#include "binding/interrupt.hpp"
#include "engine/store/query_py.hpp"
#include "engine/store/reader_py.hpp"

using namespace zb::py;
namespace bk = zb::backup;
using bk::py::dict_put;

namespace {

// Fills `d` with "date", "code" and `third`, stealing the three values (a NULL one is a failure
// and the others are released); the dict, or NULL with the exception set.
PyObject* column_dict(Ref& d, PyObject* date, PyObject* code, const char* third, PyObject* value) {
    // dict_put has already consumed the date here, even on failure, so only the two values not yet
    // handed over are dropped. They may be NULL themselves when their own conversion failed, hence
    // the X form of the decref.
    if (!dict_put(d.get(), "date", date)) {
        Py_XDECREF(code);
        Py_XDECREF(value);
        return nullptr;
    }
    // From this point the date belongs to the dict. A failure leaves one loose value to drop, and
    // the caller's Ref frees the dict together with what it already holds.
    if (!dict_put(d.get(), "code", code)) {
        Py_XDECREF(value);
        return nullptr;
    }
    if (!dict_put(d.get(), third, value)) return nullptr;
    // Ownership passes to the caller only on this path. On the earlier returns the Ref still holds
    // the dict, so a half-filled one is freed and never reaches Python.
    return d.release();
}

// Both file forms end in the same three keys. A backup with a record count of zero arrives as a
// default SingleColumn, so it takes the record branch with 0 rows and a code width of 1 and gives
// zero-length arrays rather than an error.
PyObject* single_column_dict(bk::SingleColumn&& sc) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // None of the three conversions is tested on the spot. A failed one stays NULL until
    // column_dict meets it and releases the others, so every branch must assign all three before
    // that call.
    PyObject *date, *code, *factor;
    if (sc.legacy) {
        date = bk::py::int_column(std::move(sc.lc.dates));
        // Legacy codes are separate strings of any length, while the record form below keeps them
        // in one flat fixed-width buffer; that is why the two branches use different converters.
        code = bk::py::str_column(sc.lc.codes);
        factor = bk::py::float_column(std::move(sc.lc.values));
    } else {
        const std::size_t rows = sc.g.rows;
        date = bk::py::int_column(std::move(sc.g.dates));
        // The codes buffer holds rows * code_width UCS4 units, with shorter codes padded by zeros.
        // Three codes of six characters make 18 units, and the row count and width are needed to
        // cut them apart again.
        code = bk::py::ucs4_column(std::move(sc.g.codes), rows, sc.g.code_width);
        factor = bk::py::float_column(std::move(sc.g.values));
    }
    return column_dict(d, date, code, "factor", factor);
}

// NumPy's own array of a list of rows (raises its error for rows of unequal length).
PyObject* rows_via_numpy(const std::vector<std::vector<double>>& rows) {
    // The new list starts with NULL slots, which its deallocator accepts, so returning early from
    // the loop frees the rows already stored without further work.
    Ref outer(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!outer) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* inner = list(rows[i]);
        if (!inner) return nullptr;
        // This macro steals the reference to the inner list and does not release what the slot
        // held before. That suits a fresh list where each slot is filled once.
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner);
    }
    Ref np(PyImport_ImportModule("numpy"));
    if (!np) return nullptr;
    // The outer list goes in as the single argument. The result is a new reference, or NULL with
    // the exception set, and the nested lists are released when the Ref goes out of scope.
    return PyObject_CallMethod(np.get(), "array", "O", outer.get());
}

// The shape of "factors" depends on the data: two-dimensional for rows of equal length,
// one-dimensional and empty when there are no rows, and whatever NumPy makes of the lists when
// legacy rows differ in length.
PyObject* range_dict(bk::RangeResult&& r) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject *date, *code, *factors;
    if (r.kind == bk::RangeResult::Kind::Legacy) {
        auto& lr = r.legacy;
        date = bk::py::int_column(std::move(lr.dates));
        code = bk::py::str_column(lr.codes);
        // Legacy rows can differ in length because read_legacy_column_range clips the range to
        // each item's own factors. For columns 1 to 3, an item with five factors gives three
        // values and an item with three factors gives two.
        bool even = true;
        for (auto& row : lr.rows) even = even && row.size() == lr.rows.front().size();
        // With no rows the loop above leaves `even` true, so this test has to come first: the next
        // branch calls front(), which is undefined on an empty vector.
        if (lr.rows.empty()) {
            factors = array(std::vector<double>{});
        } else if (even) {
            // The width is at least 1, since items with no factor at or beyond the start column
            // were skipped while reading.
            const std::size_t w = lr.rows.front().size();
            std::vector<double> flat;
            flat.reserve(lr.rows.size() * w);
            // Rows are appended one after another, so the value of row r and column c lands at
            // flat[r * w + c], the row-major layout that the shape below describes.
            for (auto& row : lr.rows) flat.insert(flat.end(), row.begin(), row.end());
            factors = array_nd(std::move(flat), {static_cast<std::ptrdiff_t>(lr.rows.size()),
                                                 static_cast<std::ptrdiff_t>(w)});
        } else {
            // If this gives NULL, column_dict still receives the date and code arrays and releases
            // them.
            factors = rows_via_numpy(lr.rows);
        }
    } else {
        auto& g = r.g;
        const std::size_t rows = g.rows;
        date = bk::py::int_column(std::move(g.dates));
        code = bk::py::ucs4_column(std::move(g.codes), rows, g.code_width);
        // gather stored each row at k * width, so the values are already row-major and can be
        // moved out without flattening. With zero rows the result is a one-dimensional empty
        // array, the same as in the legacy branch.
        factors = rows ? array_nd(std::move(g.values), {static_cast<std::ptrdiff_t>(rows),
                                                        static_cast<std::ptrdiff_t>(g.width)})
                       : array(std::vector<double>{});
    }
    return column_dict(d, date, code, "factors", factors);
}

// Common tail of the three factor-only entries. The vector is moved all the way into the array
// conversion, so the result passed in must not be used afterwards.
PyObject* float_result(zb::Result<std::vector<double>>&& r) {
    return ret(std::move(r), [](auto&& v) { return array(std::move(v)); });
}

}  // namespace

// Only values are gathered here; dates and codes are neither decoded nor allocated. A record count
// of zero is noticed before the column index is tested, so such a file gives an empty array even
// for an index that would otherwise be out of range.
ZB_FUNCTION(query_backup_factor_only, 2,
            "只读取备份文件中的一列因子值（不含日期、代码、时间戳），最多 8 个线程并行。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（从 0 开始）\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，按文件顺序每条记录一个值\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  OSError \"无法映射文件到内存: ...\" 等：backup_file 是目录或无法打开、映射、读取\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"备份文件中没有找到有效结果\"：文件中没有完整的记录\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> query_backup_factor_only(\"results.bin\", 0)\n"
            "  array([1., 2., 2.])",
            "backup_file", "column_index") {
    std::string path;
    uint64_t col = 0;
    // The arguments are converted left to right and the first failure ends the call with its
    // exception set. The index is unsigned from here on, so the query only has to test its upper
    // bound.
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, col)) return nullptr;
    // Default filters keep every record, so gather builds no index list and position k in the
    // output is record k of the file.
    return float_result(bk::query_factor_column(path, col, bk::Filters{}));
}

ZB_FUNCTION(query_backup_factor_only_with_filter, 2,
            "按日期和代码过滤后读取备份文件中的一列因子值，最多 8 个线程并行。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（从 0 开始）\n"
            "  dates: 只保留这些日期（整数序列），默认 None 不过滤\n"
            "  codes: 只保留这些代码（字符串序列），默认 None 不过滤；记录只存代码的前 32 字节，更长的代码按这 32 字节匹配\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，按文件顺序每条保留的记录一个值\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  OSError \"无法映射文件到内存: ...\" 等：backup_file 是目录或无法打开、映射、读取\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"备份文件中没有找到有效结果\"：文件中没有完整的记录\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> query_backup_factor_only_with_filter(\"results.bin\", 0, dates=[20240102])\n"
            "  array([2., 2.])",
            "backup_file", "column_index", "dates", "codes") {
    std::string path;
    uint64_t col = 0;
    bk::FilterLists lists;
    // The numbers 2 and 3 are the positions of dates and codes in the argument list.
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, col) || !bk::py::filter_lists(call, 2, 3, lists))
        return nullptr;
    // The work inside uses only the path, the index and the filter lists already taken out of the
    // call. They are captured by reference, which holds because the call finishes before this
    // function returns.
    auto ran = run_interruptible([&]() -> zb::Result<std::vector<double>> {
        // A failure to build the filters leaves the lambda as an ordinary error result, so it is
        // reported in the same way as a failure of the query.
        ZB_TRY(const bk::Filters f, bk::build_filters(lists));
        return bk::query_factor_column(path, col, f);
    });
    // There are two layers of failure: an empty `ran` means the run itself did not complete and
    // the exception is already set, while an error of the query travels inside the contained
    // result.
    if (!ran) return nullptr;
    return float_result(std::move(*ran));
}

ZB_FUNCTION(query_backup_single_column, 2,
            "读取备份文件中每条记录的日期、代码和一列因子值。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（从 0 开始）\n"
            "  use_single_thread: 为 True 时在调用线程上读取，默认 False（最多 16 个线程并行）\n"
            "\n"
            "返回:\n"
            "  dict: date（整数数组）、code（字符串数组）、factor（float64 数组），按文件顺序\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  OSError \"无法映射文件到内存: ...\" 等：backup_file 是目录或无法打开、映射、读取\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"备份文件中没有找到有效结果\"：文件中没有完整的记录\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> query_backup_single_column(\"results.bin\", 0)[\"factor\"]\n"
            "  array([1., 2., 2.])",
            "backup_file", "column_index", "use_single_thread") {
    std::string path;
    uint64_t col = 0;
    // False selects a pool of at most 16 threads working in chunks of 10,000 records; true reads
    // all records as one chunk on the calling thread. Legacy and empty files return before this
    // choice, so the flag does not affect them.
    bool single = false;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, col) ||
        !call.opt<kind::Bool>(2, single, NoneIs::Value))
        return nullptr;
    auto r = bk::query_single_column(path, col, single);
    // The value may be taken only after this test, as a failed result holds an error instead.
    if (!r.ok()) return raise(r.error());
    return single_column_dict(std::move(r.value()));
}

ZB_FUNCTION(query_backup_single_column_with_filter, 2,
            "按日期和代码过滤后读取备份文件中的日期、代码和一列因子值，最多 8 个线程并行。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（从 0 开始）\n"
            "  dates: 只保留这些日期（整数序列），默认 None 不过滤\n"
            "  codes: 只保留这些代码（字符串序列），默认 None 不过滤；记录只存代码的前 32 字节，更长的代码按这 32 字节匹配\n"
            "\n"
            "返回:\n"
            "  dict: date、code、factor 三个等长数组，按文件顺序\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  OSError \"无法映射文件到内存: ...\" 等：backup_file 是目录或无法打开、映射、读取\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"备份文件中没有找到有效结果\"：文件中没有完整的记录\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> r = query_backup_single_column_with_filter(\"results.bin\", 1, dates=[20240102], codes=[\"000003\"])\n"
            "  >>> r[\"code\"], r[\"factor\"]\n"
            "  (array(['000003'], dtype='<U6'), array([6.]))",
            "backup_file", "column_index", "dates", "codes") {
    std::string path;
    uint64_t col = 0;
    bk::FilterLists lists;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, col) || !bk::py::filter_lists(call, 2, 3, lists))
        return nullptr;
    auto ran = run_interruptible([&]() -> zb::Result<bk::SingleColumn> {
        ZB_TRY(const bk::Filters f, bk::build_filters(lists));
        // When nothing passes the filters, a record file gives arrays without rows, whereas the
        // legacy reader answers an empty item list with a ValueError.
        return bk::query_single_column_filtered(path, col, f);
    });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    return single_column_dict(std::move(r.value()));
}

// Each value is found by arithmetic alone. With three factors a record takes 68 + 8 * 3 = 92
// bytes, so column 1 of record 2 lies at 64 + 2 * 92 + 64 + 8 = 320. A legacy file has no such
// fixed stride and is handed to query_factor_column instead.
ZB_FUNCTION(query_backup_factor_only_ultra_fast, 2,
            "以固定偏移直接从内存映射中读取一列因子值，最多 16 个线程并行。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（从 0 开始）\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组，按文件顺序每条记录一个值\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  OSError \"无法映射文件到内存: ...\" 等：backup_file 是目录或无法打开、映射、读取\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"备份文件中没有找到有效结果\"：文件中没有完整的记录\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> query_backup_factor_only_ultra_fast(\"results.bin\", 1)\n"
            "  array([6., 6., 6.])",
            "backup_file", "column_index") {
    std::string path;
    uint64_t col = 0;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, col)) return nullptr;
    // Work is split into one piece per thread, but no piece is planned below 4096 records: 100,000
    // records on 16 threads give pieces of 6,250, while 10,000 records give 4,096, 4,096 and a
    // remainder of 1,808.
    return float_result(bk::query_factor_only_ultra_fast(path, col));
}

ZB_FUNCTION(query_backup_columns_range_with_filter, 3,
            "按日期和代码过滤后读取备份文件中连续的若干因子列（两端都包含）。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  column_start: 起始列索引\n"
            "  column_end: 结束列索引（包含）\n"
            "  dates: 只保留这些日期（整数序列），默认 None 不过滤\n"
            "  codes: 只保留这些代码（字符串序列），默认 None 不过滤；记录只存代码的前 32 字节，更长的代码按这 32 字节匹配\n"
            "\n"
            "返回:\n"
            "  dict: date、code 数组，factors 为形状 (行数, 列数) 的 float64 数组（无行时为一维空数组）\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  ValueError \"column_start must be <= column_end\"\n"
            "  OSError \"无法映射文件到内存: ...\" 等：backup_file 是目录或无法打开、映射、读取\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"备份文件中没有找到有效结果\"：文件中没有完整的记录\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> query_backup_columns_range_with_filter(\"results.bin\", 0, 1, codes=[\"000001\"])[\"factors\"]\n"
            "  array([[1., 6.]])",
            "backup_file", "column_start", "column_end", "dates", "codes") {
    std::string path;
    uint64_t c0 = 0, c1 = 0;
    bk::FilterLists lists;
    // Two column bounds precede the filters in this entry, so dates and codes sit at positions 3
    // and 4 here.
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, c0) || !call.arg<kind::U64>(2, c1) ||
        !bk::py::filter_lists(call, 3, 4, lists))
        return nullptr;
    auto ran = run_interruptible([&]() -> zb::Result<bk::RangeResult> {
        ZB_TRY(const bk::Filters f, bk::build_filters(lists));
        // Reversed bounds are rejected before the file is opened. Both ends count, so columns 0 to
        // 1 give a width of 1 - 0 + 1 = 2. In a record file either bound past the last column is
        // an error, whereas legacy items are clipped or skipped.
        return bk::query_columns_range(path, c0, c1, f);
    });
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    // A file without records yields no gathered data. The default Gathered used here has zero
    // rows, so the caller still gets all three keys, with "factors" one-dimensional and empty.
    if (r.value().kind == bk::RangeResult::Kind::Empty) {
        bk::RangeResult empty;
        empty.kind = bk::RangeResult::Kind::Rows;
        return range_dict(std::move(empty));
    }
    return range_dict(std::move(r.value()));
}
