// Python entries of the full-record queries: `query_backup` and `query_backup_fast`.
#include <climits>
#include <cstdint>
#include <new>

#include "engine/store/query_kernels.hpp"
#include "engine/store/query_py.hpp"
#include "binding/interrupt.hpp"
#include "engine/store/reader_py.hpp"

using namespace zb::py;
namespace bk = zb::backup;

namespace zb::backup::py {

// Serves two Python functions that read back a whole backup file, one as a single float64 matrix,
// the other as a dict of typed columns with optional date and code filters. The matrix entry hands
// its path straight to the array reader. The column entry first converts its arguments to C++
// values and builds a thread pool if asked, then runs filter building and the scan inside an
// interruptible call. Only after that does it turn the result into Python objects, choosing the
// dict by the kind the kernel reports.
bool filter_lists(Call& call, std::size_t date_slot, std::size_t code_slot, FilterLists& lists) {
    // An absent list leaves its optional empty and filters nothing. An engaged but empty list is
    // different: build_filters makes an empty set of it, and no record passes.
    return call.maybe<kind::List<kind::I64>>(date_slot, lists.dates) &&
           call.maybe<kind::List<kind::Str>>(code_slot, lists.codes);
}

// Moves the vectors out of `c`, so the caller must not use its columns afterwards. `d` owns the
// dict until release(), so a failed step returns nullptr without handing out a half-filled dict.
PyObject* columns_dict(Columns&& c) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    const std::size_t rows = c.rows, nf = c.nf;
    // The order of these calls is the key order Python sees. The codes are one flat buffer, so
    // their column also needs the row count and the width to be cut into strings.
    if (!dict_put(d.get(), "date", int_column(std::move(c.dates))) ||
        !dict_put(d.get(), "code", ucs4_column(std::move(c.codes), rows, c.code_width)) ||
        !dict_put(d.get(), "timestamp", int_column(std::move(c.timestamps))))
        return nullptr;
    // Two dimensions are given only when both are nonzero: 2 rows of 3 factors turn 6 values into
    // shape (2, 3). Otherwise the vector is empty and goes out as a one-dimensional array of
    // length 0.
    PyObject* f = (rows && nf) ? array_nd(std::move(c.factors), {static_cast<std::ptrdiff_t>(rows),
                                                                 static_cast<std::ptrdiff_t>(nf)})
                               : array(std::move(c.factors));
    if (!dict_put(d.get(), "factors", f)) return nullptr;
    return d.release();
}

}  // namespace zb::backup::py

ZB_FUNCTION(query_backup, 1,
            "读取整个备份文件，返回一个 float64 矩阵。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "\n"
            "返回:\n"
            "  文件不存在时为 None；否则形状为 (记录数, 因子数 + 3) 的 float64 数组，各列依次为 日期、代码（按数字解析，非数字为 NaN）、时间戳（毫秒）、各因子；旧版分块格式的文件返回 dict（date, code, timestamp, factors）\n"
            "\n"
            "错误:\n"
            "  ValueError \"Backup file is empty\"、\"Backup file appears to be truncated\" 等：文件不完整或格式不符\n"
            "  OSError \"Failed to memory map file: ...\" 等：backup_file 是目录或无法打开、映射、读取（文件不存在时返回 None，不报错）\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  ValueError \"No valid results found in backup file\"：文件中没有完整的记录\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> arr = query_backup(\"results.bin\")\n"
            "  >>> arr.shape\n"
            "  (3, 6)\n"
            "  >>> arr[:, [0, 1, 3]]                       # 日期、代码、第一列因子（第 2 列为写入时间戳）\n"
            "  array([[2.0240101e+07, 1.0000000e+00, 1.0000000e+00],\n"
            "         [2.0240102e+07, 2.0000000e+00, 2.0000000e+00],\n"
            "         [2.0240102e+07, 3.0000000e+00, 2.0000000e+00]])\n"
            "  >>> query_backup(\"no-such-file.bin\") is None\n"
            "  True",
            "backup_file") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    try {
        // A default Filters has neither set engaged, so any() is false and its pass checks accept
        // every record.
        return bk::py::read_backup_as_array(path, bk::Filters{});
    } catch (const std::bad_alloc&) {
        // The rows, or a legacy file read whole, did not fit: the text the docstring names, after
        // the function's name as the binding's memory errors give it.
        PyErr_SetString(PyExc_MemoryError, "query_backup(): 结果过大，无法分配内存");
        return nullptr;
    }
}

ZB_FUNCTION(query_backup_fast, 1,
            "并行读取备份文件，可按日期和代码过滤，返回各字段的数组。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  num_threads: 专用线程池的线程数，默认 None（使用当前线程池），0 表示线程池的默认大小\n"
            "  dates: 只保留这些日期的记录（整数序列），默认 None 不过滤\n"
            "  codes: 只保留这些代码的记录（字符串序列），默认 None 不过滤；记录只存代码的前 32 字节，更长的代码按这 32 字节匹配\n"
            "\n"
            "返回:\n"
            "  dict: date（整数数组）、code（字符串数组）、timestamp（整数数组）、factors（形状为 (行数, 因子数) 的 float64 数组，无行或无因子时为一维）；记录数为 0 的文件返回空 dict\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"Backup file not found\"\n"
            "  ValueError \"Backup file is empty\"、\"Backup file appears to be truncated\" 等：文件不完整或格式不符\n"
            "  OSError \"Failed to memory map file: ...\" 等：backup_file 是目录或无法打开、映射、读取\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  RuntimeError \"Failed to create thread pool: ...\"：num_threads 个线程无法启动\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"No valid results found in backup file\"：文件中没有完整的记录\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> r = query_backup_fast(\"results.bin\", num_threads=2, dates=[20240102])\n"
            "  >>> r[\"code\"], r[\"factors\"].shape\n"
            "  (array(['000002', '000003'], dtype='<U6'), (2, 3))",
            "backup_file", "num_threads", "dates", "codes") {
    std::string path;
    // Empty and 0 are distinct: without a value no pool is built and the current one serves, while
    // 0 still builds a dedicated pool.
    std::optional<uint64_t> num_threads;
    bk::FilterLists lists;
    // Slots follow the order of the argument names at the end of the docstring. The chain stops at
    // the first argument that fails to convert.
    if (!call.arg<kind::Str>(0, path) || !call.maybe<kind::U64>(1, num_threads) ||
        !bk::py::filter_lists(call, 2, 3, lists))
        return nullptr;
    // Declared outside the lambda, which captures it by reference, so the pool outlives the work
    // run in it.
    std::optional<zb::common::ThreadPoolHandle> pool;
    if (num_threads) {
        // The clamp keeps the cast from wrapping where size_t is narrower than 64 bits; elsewhere
        // it changes nothing.
        auto built = zb::common::build_pool(static_cast<std::size_t>(std::min<uint64_t>(*num_threads, SIZE_MAX)),
                                            "Failed to create thread pool: ");
        if (!built.ok()) return raise(built.error());
        pool.emplace(std::move(built.value()));
    }
    // The filter sets are built in here rather than during argument conversion, so that hashing a
    // very long list can be interrupted too.
    auto res = run_interruptible([&]() -> zb::Result<bk::FastResult> {
        ZB_TRY(const bk::Filters f, bk::build_filters(lists));
        if (pool) {
            // The optional carries the result out of the pool's callable, and is read only once
            // run() has returned.
            std::optional<zb::Result<bk::FastResult>> r;
            pool->run([&] { r.emplace(bk::query_fast(path, f)); });
            return std::move(*r);
        }
        // Calls directly when the thread already runs in a pool, otherwise enters the default
        // pool.
        return bk::in_current_pool([&] { return bk::query_fast(path, f); });
    });
    // Two layers of failure: an empty `res` holds no kernel result at all and returns at once,
    // while a result that is not ok carries an error still to be raised.
    if (!res) return nullptr;
    if (!res->ok()) return raise(res->error());
    bk::FastResult& r = res->value();
    // Empty, a file whose header counts no record, gives a dict without keys. A filter that
    // matches nothing is still Rows and gives all four keys with empty columns.
    switch (r.kind) {
        case bk::FastResult::Kind::Empty: return PyDict_New();
        // `r` refers into `res`, so this move, like the one below, consumes the result; neither
        // part may be read again.
        case bk::FastResult::Kind::Legacy: return bk::py::legacy_backup_dict(std::move(r.legacy));
        case bk::FastResult::Kind::Rows: break;
    }
    return bk::py::columns_dict(std::move(r.cols));
}
