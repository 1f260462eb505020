// Python entry of the batch neutralization of a directory of Parquet factor files.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/neutralization/batch_driver.hpp"

using namespace zb::py;

// Translates the Python arguments into BatchOptions, hands the whole job to
// run_batch_neutralization and turns its outcome into None or an exception. The paths are
// required, while the thread count and the logging flag may be left out. The driver prints its
// progress and summary itself, so failures of single files never reach this function as errors; an
// error arrives here only when the run as a whole fails.
ZB_FUNCTION(batch_factor_neutralization_io_optimized, 3, "I/O优化的批量因子中性化函数\n"
            "\n"
            "读取一次风格文件，把 factor_files_dir 顶层的每个 .parquet 因子文件（宽表：date 列加每只股票一列）按日期对风格做秩中性化，\n"
            "以同名的 LZ4 压缩 Parquet 文件写入 output_dir。文件按大小从大到小分配给专用线程池并行处理；每个输出先写临时文件再改名，\n"
            "失败的文件不会损坏已有输出，只在控制台（stderr）报告，不抛异常。控制台打印进度行和汇总。Ctrl-C 在一秒内停止，只留下完整的文件。\n"
            "\n"
            "参数:\n"
            "  style_data_path: str，Parquet 风格文件（date、code 与 11 列风格）\n"
            "  factor_files_dir: str，因子文件目录（只看顶层，扩展名须恰为 \"parquet\"）\n"
            "  output_dir: str，输出目录（不存在时连同上级目录一起创建）\n"
            "  num_threads: 非负 int 或 None（默认，自动：每 2 GiB 内存一个线程，不超过默认线程池大小、文件数和 16）；0 为线程池默认大小\n"
            "  log_detailed: bool 或 None（默认，即 False），是否打印每个文件的详细日志\n"
            "\n"
            "返回:\n"
            "  None（单个文件的失败只在控制台输出中体现）\n"
            "\n"
            "错误:\n"
            "  RuntimeError \"未找到任何parquet因子文件\"；\"读取因子目录失败: ...\"；\"创建输出目录失败: ...\"；\"创建线程池失败: ...\"\n"
            "  RuntimeError：风格文件无法加载（加载器的错误原样抛出）\n"
            "  MemoryError \"batch_factor_neutralization_io_optimized(): <加载器的错误>\"：读风格文件时内存不足\n"
            "  TypeError：参数类型不符；OverflowError：num_threads 为负\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：按 Ctrl-C 时停止，只保留完整写出的文件\n"
            "\n"
            "示例:\n"
            "  >>> import pyarrow as pa, pyarrow.parquet as pq\n"
            "  >>> codes = [f\"{i:06d}\" for i in range(20)]               # 在当前目录写一个风格文件：一个交易日、20 只股票、11 列风格\n"
            "  >>> styles = np.random.default_rng(0).normal(size=(20, 11))\n"
            "  >>> pq.write_table(pa.table({\"date\": [20240102] * 20, \"code\": codes,\n"
            "  ...                          **{f\"s{k}\": styles[:, k] for k in range(11)}}), \"style.parquet\")\n"
            "  >>> import os\n"
            "  >>> os.makedirs(\"factors\")\n"
            "  >>> pq.write_table(pa.table({\"date\": [20240102], **{c: [float(i % 7)] for i, c in enumerate(codes)}}),\n"
            "  ...                \"factors/alpha.parquet\")\n"
            "  >>> batch_factor_neutralization_io_optimized(\"style.parquet\", \"factors\", \"neutral\", num_threads=1)\n"
            "  >>> os.listdir(\"neutral\")\n"
            "  ['alpha.parquet']\n"
            "  >>> out = pq.read_table(\"neutral/alpha.parquet\")\n"
            "  >>> out.num_rows, out.column_names[:2]\n"
            "  (1, ['date', '000000'])", "style_data_path",
            "factor_files_dir", "output_dir", "num_threads", "log_detailed") {
    // The defaults in BatchOptions stand for omitted arguments: num_threads stays empty, which
    // selects the automatic count and differs from an explicit 0, and log_detailed stays false.
    zb::factorio::BatchOptions opts;
    // The chain stops at the first argument that does not convert, with its Python error pending,
    // so nothing has been read or written on disk by then.
    if (!call.arg<kind::Str>(0, opts.style_data_path) || !call.arg<kind::Str>(1, opts.factor_files_dir) ||
        !call.arg<kind::Str>(2, opts.output_dir) || !call.maybe<kind::U64>(3, opts.num_threads) ||
        !call.opt<kind::Bool>(4, opts.log_detailed))
        return nullptr;
    // The run touches no Python object. On Ctrl-C the files in hand are finished (each is
    // written to a temporary name and renamed), the others are not started.
    auto ran = run_interruptible([&] { return zb::factorio::run_batch_neutralization(opts); });
    // Two levels of failure are told apart. An empty ran means the run was interrupted and the
    // exception is already set, so nothing is raised here.
    if (!ran) return nullptr;
    // The run came to its end but reports an error of its own, which still has to be turned into a
    // Python exception.
    if (!ran->ok()) return raise(ran->error());
    // Also reached when some files failed, as long as at least one succeeded.
    return none();
}
