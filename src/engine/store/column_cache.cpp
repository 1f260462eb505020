// Python entries of the column-block cache: building it and the cached column and codebook queries.
#include "engine/store/column_cache.hpp"
#include "engine/store/reader_py.hpp"
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

using namespace zb::py;
namespace cc = zb::colcache;
using zb::backup::py::dict_put;

namespace {

// Turns a finished column read into a Python dict for both compact queries. It creates Python
// objects, so the callers run it after run_interruptible has returned, not inside the lambda. A
// failed read becomes a Python exception and nullptr. A read of zero records is no error and goes
// through with three empty vectors.
PyObject* compact_dict(zb::Result<cc::CompactColumn>&& r) {
    if (!r.ok()) return raise(r.error());
    auto& c = r.value();
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // The chain stops at the first entry that fails. The early return then drops the half-filled
    // dict with d, and nullptr tells Python that an exception is set. Entry i of all three arrays
    // belongs to record i, so none of them may be filtered or reordered alone.
    if (!dict_put(d.get(), "date", array(std::move(c.dates))) ||
        !dict_put(d.get(), "code_id", array(std::move(c.code_ids))) ||
        !dict_put(d.get(), "factor", array(std::move(c.values))))
        return nullptr;
    return d.release();
}

// Builds the id-to-code dict for both codebook queries. A key is the position in the vector, which
// is the id that the build gave the code at its first appearance, so it matches the code_id array
// of the compact queries: codes first seen as "000001", "000002" give {0: '000001', 1: '000002'}.
PyObject* codebook_dict(zb::Result<std::vector<std::string>>&& r) {
    if (!r.ok()) return raise(r.error());
    Ref d(PyDict_New());
    if (!d) return nullptr;
    const auto& codes = r.value();
    for (std::size_t k = 0; k < codes.size(); ++k) {
        Ref key(to_py(static_cast<uint64_t>(k)));
        Ref val(to_py(codes[k]));
        // PyDict_SetItem takes references of its own and does not steal these, so key and val must
        // stay in Refs that let go at the end of each round. Handing it released pointers would
        // leak two objects per code.
        if (!key || !val || PyDict_SetItem(d.get(), key.get(), val.get()) < 0) return nullptr;
    }
    // Ownership passes to the caller here; until this point each early return frees the dict
    // through d.
    return d.release();
}

}  // namespace

// One required argument, two optional ones. The build takes the cache's exclusive lock first and
// tests validity under it, so of two simultaneous calls without force_rebuild the second finds the
// first one's cache and returns rebuilt False. Validity covers the structure and the backup's size
// and modification time, not the block width: asking for 64 columns while a valid 32-wide cache
// exists keeps the 32-wide one unless force_rebuild is set.
ZB_FUNCTION(build_backup_column_block_cache_single_thread, 1,
            "在备份文件旁构建按列分块的缓存目录（<backup_file>.colblk_cache_v1），单线程顺序扫描一遍。\n"
            "新缓存先写在旁边的临时目录中，完整后才替换旧缓存：构建失败或在替换之前被中断时，旧缓存（或没有缓存）保持原样；"
            "替换之后才按下的 Ctrl-C 不中断本调用，Python 在调用返回时抛出 KeyboardInterrupt，此时新缓存已经就位。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径（ZMBACKUP v2 格式）\n"
            "  block_cols: 每个块文件的列数，默认 32\n"
            "  force_rebuild: 为 True 时即使缓存有效也重建，默认 False\n"
            "\n"
            "返回:\n"
            "  dict: cache_dir、record_count、factor_count、block_cols、code_count、rebuilt\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"仅支持 ZMBACKUP v2 格式构建列缓存\"；\"block_cols 必须大于 0\"\n"
            "  OSError \"创建缓存目录失败: ...\" 等：缓存目录无法写入\n"
            "  OSError \"无法打开缓存锁文件 <路径>: ...\"：可写目录中缓存锁文件的位置被目录、符号链接等占用\n"
            "  MemoryError \"构建列缓存时无法分配写缓冲区\"；\"结果过大，无法分配内存\"；\"无法映射备份文件: Cannot allocate memory\" 等：内存耗尽\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"列缓存仅支持 ZMBACKUP v2 格式\"；\"备份文件头部不足64字节\"\n"
            "  KeyboardInterrupt：构建或等待锁时按 Ctrl-C（在构建的最后一刻按下时，新缓存可能已经替换了旧缓存）\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> info = build_backup_column_block_cache_single_thread(\"results.bin\")\n"
            "  >>> info[\"cache_dir\"], info[\"record_count\"], info[\"factor_count\"], info[\"rebuilt\"]\n"
            "  ('results.bin.colblk_cache_v1', 3, 3, True)\n"
            "  >>> build_backup_column_block_cache_single_thread(\"results.bin\")[\"rebuilt\"]   # 缓存仍有效，不重建\n"
            "  False",
            "backup_file", "block_cols", "force_rebuild") {
    std::string path;
    // The same width that ensure_column_block_cache passes when a query has to build, so both ways
    // give the same layout. It is read as 64 bits; the build refuses 0 and caps anything above
    // UINT32_MAX.
    uint64_t block_cols = 32;
    bool force = false;
    if (!call.arg<kind::Str>(0, path) || !call.opt<kind::U64>(1, block_cols, NoneIs::Value) ||
        !call.opt<kind::Bool>(2, force, NoneIs::Value))
        return nullptr;
    // Off the calling thread, so that a wait for another builder's turn answers Ctrl-C.
    auto ran = run_interruptible([&] { return cc::build_column_block_cache(path, block_cols, force); });
    // Two levels of failure: an empty ran holds no Result at all, and nullptr relies on the Python
    // exception being set already. A Result that is not ok carries the build's own error, which
    // still has to be raised below.
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    const auto& b = r.value();
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // The figures come from the manifest, so for a cache that was kept they describe that cache
    // and not this call's arguments. block_cols is the nominal width, not cut to the factor count:
    // three factors at the default still report 32, though the single block file is 3 columns
    // wide.
    if (!dict_put(d.get(), "cache_dir", to_py(b.cache_dir)) ||
        !dict_put(d.get(), "record_count", to_py(b.manifest.record_count)) ||
        !dict_put(d.get(), "factor_count", to_py(b.manifest.factor_count)) ||
        !dict_put(d.get(), "block_cols", to_py(b.manifest.block_cols)) ||
        !dict_put(d.get(), "code_count", to_py(b.manifest.code_count)) ||
        !dict_put(d.get(), "rebuilt", to_py(b.rebuilt)))
        return nullptr;
    return d.release();
}

// The column is found by division: in a cache 32 columns wide, column 40 is in block 40 / 32 = 1
// at position 40 % 32 = 8, which is byte 64 of each record's run there. A valid cache of another
// width is read as it stands, with the width from its manifest.
ZB_FUNCTION(query_backup_single_column_compact_cached, 2,
            "从列块缓存读取一列因子值及每条记录的日期和代码编号；缓存无效时按需重建（块宽 32）。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "  column_index: 因子列索引（从 0 开始）\n"
            "  build_if_missing: 缓存不存在或失效时是否构建，默认 True\n"
            "\n"
            "返回:\n"
            "  dict: date（int64）、code_id（uint32）、factor（float64），按文件顺序\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"仅支持 ZMBACKUP v2 格式构建列缓存\"；\"block_cols 必须大于 0\"\n"
            "  OSError \"创建缓存目录失败: ...\" 等：缓存目录无法写入\n"
            "  OSError \"无法打开缓存锁文件 <路径>: ...\"：可写目录中缓存锁文件的位置被目录、符号链接等占用\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  MemoryError \"构建列缓存时无法分配写缓冲区\"；\"结果过大，无法分配内存\"；\"无法映射备份文件: Cannot allocate memory\" 等：内存耗尽\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"列缓存仅支持 ZMBACKUP v2 格式\"；\"备份文件头部不足64字节\"\n"
            "  FileNotFoundError \"缓存不存在或已失效，请先构建缓存\"\n"
            "  KeyboardInterrupt：构建缓存或等待缓存的锁时按 Ctrl-C\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> r = query_backup_single_column_compact_cached(\"results.bin\", 0)      # 首次调用构建缓存\n"
            "  >>> r[\"code_id\"], r[\"factor\"]\n"
            "  (array([0, 1, 2], dtype=uint32), array([1., 2., 2.]))",
            "backup_file", "column_index", "build_if_missing") {
    std::string path;
    uint64_t col = 0;
    // When false, an invalid cache ends in FileNotFoundError and nothing is written. The column
    // index is checked only once the cache is open, so with true an index out of range can still
    // cause a full build before its ValueError.
    bool build = true;
    if (!call.arg<kind::Str>(0, path) || !call.arg<kind::U64>(1, col) ||
        !call.opt<kind::Bool>(2, build, NoneIs::Value))
        return nullptr;
    // Opening and reading belong in one lambda: c owns the cache's lock and keeps it until the
    // read has returned, so no builder can swap the folder in between. The lock is gone before any
    // Python object is made. The lambda borrows the locals by reference, so they must outlive the
    // run.
    auto ran = run_interruptible([&]() -> zb::Result<cc::CompactColumn> {
        ZB_TRY(cc::OpenCache c, cc::ensure_column_block_cache(path, build));
        return cc::read_compact_column(c.dir, c.manifest, col);
    });
    if (!ran) return nullptr;
    return compact_dict(std::move(*ran));
}

// No backup file is named here, so the source stamp in the manifest is not compared with anything:
// a cache older than its backup is still served. Only the magic, the version, a nonzero block
// width and the file sizes are tested.
ZB_FUNCTION(query_backup_single_column_compact_cached_from_cache_dir, 2,
            "直接从给定的列块缓存目录读取一列因子值及日期和代码编号（只检查目录结构，不重建）。\n"
            "\n"
            "参数:\n"
            "  cache_dir: 缓存目录路径\n"
            "  column_index: 因子列索引（从 0 开始）\n"
            "\n"
            "返回:\n"
            "  dict: date（int64）、code_id（uint32）、factor（float64）\n"
            "\n"
            "错误:\n"
            "  ValueError \"cache_dir 必须是目录路径\"；\"缓存目录结构或文件大小无效，缓存可能损坏\"\n"
            "  ValueError \"列索引 <i> 超出范围，因子列数为 <n>\"\n"
            "  FileNotFoundError \"缓存目录不存在\"\n"
            "  OSError \"读取 manifest.bin 失败: ...\" 等：缓存文件缺失或无法读取\n"
            "  OSError \"无法打开缓存锁文件 <路径>: ...\"：可写目录中缓存锁文件（<cache_dir>.lock）的位置被目录、符号链接等占用\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存；\"映射 meta.bin 失败: Cannot allocate memory\" 等：内存耗尽\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：等待缓存目录的锁（另一调用正在重建它）时按 Ctrl-C\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> cache_dir = build_backup_column_block_cache_single_thread(\"results.bin\")[\"cache_dir\"]\n"
            "  >>> query_backup_single_column_compact_cached_from_cache_dir(cache_dir, 1)[\"factor\"]\n"
            "  array([6., 6., 6.])",
            "cache_dir", "column_index") {
    std::string dir;
    uint64_t col = 0;
    if (!call.arg<kind::Str>(0, dir) || !call.arg<kind::U64>(1, col)) return nullptr;
    // The shared lock in c lets other readers in and holds builders off until the column is copied
    // out. Its path ignores trailing slashes, so "x" and "x/" take turns through the same
    // "x.lock".
    auto ran = run_interruptible([&]() -> zb::Result<cc::CompactColumn> {
        ZB_TRY(cc::OpenCache c, cc::open_cache_dir(dir));
        return cc::read_compact_column(dir, c.manifest, col);
    });
    if (!ran) return nullptr;
    return compact_dict(std::move(*ran));
}

// There is no switch against building: without a valid cache this call scans the whole backup and
// writes every block file, even though it reads only the codebook afterwards.
ZB_FUNCTION(query_backup_codebook_cached, 1,
            "返回列块缓存的代码表（代码编号 -> 代码文本）；缓存无效时重建（块宽 32）。\n"
            "\n"
            "参数:\n"
            "  backup_file: 备份文件路径\n"
            "\n"
            "返回:\n"
            "  dict: {代码编号: 代码}，编号从 0 开始按首次出现顺序\n"
            "\n"
            "错误:\n"
            "  FileNotFoundError \"备份文件不存在\"：文件不存在\n"
            "  ValueError \"备份文件为空\"、\"备份文件似乎被截断了\" 等：文件不完整或格式不符\n"
            "  ValueError \"仅支持 ZMBACKUP v2 格式构建列缓存\"；\"block_cols 必须大于 0\"\n"
            "  OSError \"创建缓存目录失败: ...\" 等：缓存目录无法写入\n"
            "  OSError \"无法打开缓存锁文件 <路径>: ...\"：可写目录中缓存锁文件的位置被目录、符号链接等占用\n"
            "  MemoryError \"构建列缓存时无法分配写缓冲区\"；\"结果过大，无法分配内存\"；\"无法映射备份文件: Cannot allocate memory\" 等：内存耗尽\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  ValueError \"列缓存仅支持 ZMBACKUP v2 格式\"；\"备份文件头部不足64字节\"\n"
            "  KeyboardInterrupt：构建缓存或等待缓存的锁时按 Ctrl-C\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> query_backup_codebook_cached(\"results.bin\")\n"
            "  {0: '000001', 1: '000002', 2: '000003'}",
            "backup_file") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    // The strings are copied out of "codes.bin" while c still holds the lock, so the result does
    // not depend on the folder once the lambda ends. Each code takes 36 bytes there, a 4-byte
    // length and 32 code bytes; three codes make 108.
    auto ran = run_interruptible([&]() -> zb::Result<std::vector<std::string>> {
        ZB_TRY(cc::OpenCache c, cc::ensure_column_block_cache(path, true));
        return cc::read_codebook(c.dir, c.manifest);
    });
    if (!ran) return nullptr;
    return codebook_dict(std::move(*ran));
}

// Opening tests the sizes of "meta.bin" and all block files too, so a damaged or missing block
// fails this call although only "codes.bin" is read after that.
ZB_FUNCTION(query_backup_codebook_cached_from_cache_dir, 1,
            "直接从给定的列块缓存目录读取代码表（只检查目录结构，不重建）。\n"
            "\n"
            "参数:\n"
            "  cache_dir: 缓存目录路径\n"
            "\n"
            "返回:\n"
            "  dict: {代码编号: 代码}\n"
            "\n"
            "错误:\n"
            "  ValueError \"cache_dir 必须是目录路径\"；\"codes.bin 大小不符合 manifest 记录，缓存可能损坏\"\n"
            "  FileNotFoundError \"缓存目录不存在\"\n"
            "  OSError \"读取 manifest.bin 失败: ...\" 等：缓存文件缺失或无法读取\n"
            "  OSError \"无法打开缓存锁文件 <路径>: ...\"：可写目录中缓存锁文件（<cache_dir>.lock）的位置被目录、符号链接等占用\n"
            "  MemoryError \"结果过大，无法分配内存\"：结果超出可用内存\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：等待缓存目录的锁（另一调用正在重建它）时按 Ctrl-C\n"
            "\n"
            "示例:\n"
            "  >>> def factor(date, code):                 # 先在当前目录用一个子进程写出 results.bin（三条记录、三列因子）\n"
            "  ...     return [float(date % 100), float(len(code)), 0.5]\n"
            "  >>> tasks = [[20240101, \"000001\"], [20240102, \"000002\"], [20240102, \"000003\"]]\n"
            "  >>> run_pools_queue(factor, tasks, 1, \"results.bin\", 3, return_results=False)\n"
            "  >>> cache_dir = build_backup_column_block_cache_single_thread(\"results.bin\")[\"cache_dir\"]\n"
            "  >>> query_backup_codebook_cached_from_cache_dir(cache_dir)[2]\n"
            "  '000003'",
            "cache_dir") {
    std::string dir;
    if (!call.arg<kind::Str>(0, dir)) return nullptr;
    // As in the column query on a directory, c has to stay alive across the read, since its lock
    // is what keeps the manifest's code count and "codes.bin" from the same build.
    auto ran = run_interruptible([&]() -> zb::Result<std::vector<std::string>> {
        ZB_TRY(cc::OpenCache c, cc::open_cache_dir(dir));
        return cc::read_codebook(dir, c.manifest);
    });
    if (!ran) return nullptr;
    return codebook_dict(std::move(*ran));
}
