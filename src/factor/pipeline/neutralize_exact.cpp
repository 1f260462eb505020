// Python entries of the exact legacy neutralization: the module function, which loads the style
// file on every call, and RedoR4LegacyStyleData, which loads it once and keeps it.
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.hpp"
#include "binding/class_helper.hpp"
#include "binding/interrupt.hpp"
#include "factor/style/style_loader.hpp"
#include "factor/pipeline/legacy_neutralize.hpp"

using namespace zb::py;

namespace {

// The immutable style data of one instance, shared with every call that runs on it.
struct LegacyStyleModel {
    // Filled once by the constructor and not assigned again in this file. neutralize_block_exact
    // works on its own copy of the handle, so an instance serves many calls without a lock here.
    zb::styleio::StyleDataHandle data;
};

// Holds the converted arguments for one call. neutralize passes the core both vectors and a view
// into the block, so this struct has to outlive the run; each entry keeps it in its own stack
// frame for that reason.
struct BlockArgs {
    std::vector<int32_t> dates;
    std::vector<std::string> stocks;
    ArrayRef<float, 3> block;
    // This value and the one below stand when the caller leaves the argument out. An explicit None
    // is not the same as leaving it out, since both are converted with NoneIs::Value.
    bool rank_before = true;
    uint64_t min_valid = 12;
};

// Converts (dates, stocks, factor_block, rank_before=True, min_valid=12) from slot `first` on.
bool convert_block_args(Call& call, std::size_t first, BlockArgs& a) {
    // The module function passes first = 1, because its slot 0 is the path, and the method passes
    // 0; rank_before is therefore slot 4 in one and slot 3 in the other. The chain stops at the
    // first argument that fails, and the callers then return nullptr without setting an exception
    // themselves, so they rely on the converter having set it.
    return call.arg<kind::List<kind::I32>>(first, a.dates) && call.arg<kind::List<kind::Str>>(first + 1, a.stocks) &&
           call.arg<kind::Array<float, 3>>(first + 2, a.block) &&
           call.opt<kind::Bool>(first + 3, a.rank_before, NoneIs::Value) &&
           call.opt<kind::U64>(first + 4, a.min_valid, NoneIs::Value);
}

// The style file loaded watched, the interpreter lock kept, answering
// Ctrl-C meanwhile (the loader looks at the stop token per batch and per date). Empty with the
// exception set when interrupted or failed.
std::optional<zb::styleio::StyleDataHandle> load_style(const std::string& path) {
    // Failure comes back in two layers. The outer value is empty when the run was interrupted, and
    // the inner Result carries an error from the loader, so the two are tested in that order
    // below.
    auto loaded = run_interruptible([&]() -> zb::Result<zb::styleio::StyleDataHandle> {
        try {
            return zb::styleio::load_style_data_shared(path);
        } catch (const std::bad_alloc&) {
            // Allocation failure is turned into an error Result inside the lambda, so it takes the
            // same path as the loader's own errors instead of leaving run_interruptible as a C++
            // exception.
            return zb::memory_error("风格数据内存不足");
        }
    });
    // The exception is already set at this point. Raising another one would replace the
    // KeyboardInterrupt.
    if (!loaded) return std::nullopt;
    if (!loaded->ok()) {
        // This function returns an optional and not a PyObject*, so the error is raised first and
        // the empty optional tells the caller to return nullptr.
        raise(loaded->error());
        return std::nullopt;
    }
    return std::move(loaded->value());
}

// Runs the core without the interpreter lock (answering Ctrl-C: it looks at the stop token per
// date) and builds the C-order float32 result.
PyObject* neutralize(const zb::styleio::StyleData& style, BlockArgs& a) {
    // The view copies no block data: it carries the array's pointer, shape and strides, with the
    // axes in the order dates, stocks, factors. It is valid only while a.block is alive.
    const auto nv = a.block.viewn();
    zb::redo::BlockViewF32 view;
    view.data = nv.data;
    view.dates = static_cast<std::size_t>(nv.shape[0]);
    view.stocks = static_cast<std::size_t>(nv.shape[1]);
    view.factors = static_cast<std::size_t>(nv.shape[2]);
    // Strides go through without the cast to an unsigned type that the shape gets, because a NumPy
    // array may have negative strides, for example after a reversed slice.
    view.date_stride = nv.strides[0];
    view.stock_stride = nv.strides[1];
    view.factor_stride = nv.strides[2];
    // The lambda runs without the interpreter lock, so nothing inside it may touch Python objects;
    // it uses only the C++ vectors, the view and the style data. The lengths of dates and stocks
    // are not compared with the block here, so a mismatch has to come back from the core as an
    // error Result.
    auto out = run_interruptible(
        [&]() -> zb::Result<std::vector<float>> {
            try {
                return zb::redo::legacy_neutralize_exact(style, view, a.dates, a.stocks, a.rank_before, a.min_valid);
            } catch (const std::bad_alloc&) {
                return zb::memory_error("legacy neutralize exact 内存不足");
            }
        },
        CallLock::Released);
    if (!out) return nullptr;  // Ctrl-C: the handler's exception is set
    if (!out->ok()) return raise(out->error());
    // The shape is that of the input, so the core must return exactly dates * stocks * factors
    // values. In C order the value of date t, stock s, factor f is element (t * stocks + s) *
    // factors + f: in a (1, 20, 2) block, stock 3 and factor 1 are at (0 * 20 + 3) * 2 + 1 = 7.
    return array_nd<float>(std::move(out->value()), {nv.shape[0], nv.shape[1], nv.shape[2]});
}

// Declared ahead because the constructor and the method below call it, while its definition refers
// to both of them and so has to come after them.
const NativeClass<LegacyStyleModel>& legacy_style_class();

}  // namespace

// The first four arguments are required and the last two have defaults. The style data lives only
// for this one call, so repeated calls pay for the load each time.
ZB_FUNCTION(redo_r4_neutralize_block_exact, 4, "用旧流程的逐日回归对 float32 因子块做风格中性化：对每个日期、每个因子，取在该日有风格行且因子值有限的股票（按股票\n"
            "代码键的字节序访问；代码键为 6 字节代码或带后缀代码的前 6 字节，如 000001.SZ 的键为 000001），rank_before 为 True 时\n"
            "把值换成 1, 2, 3, … 的名次（相等值取不同的连续名次），再用加载时为该日算好的投影矩阵 P = (XᵀX)⁻¹Xᵀ（11 列风格加\n"
            "常数列、用该日全部风格股票）求系数并取残差。该日全部风格股票都有值时等于普通最小二乘；缺值的股票不贡献系数。\n"
            "结果逐位可复现；计算期间释放解释器锁。\n"
            "\n"
            "每次调用都重新读取 style_data_path 的风格文件（并在控制台打印加载进度）；同一风格文件上要中性化多个块时，用\n"
            "RedoR4LegacyStyleData 加载一次再调用其 neutralize_block_exact，结果相同。与 tail_v2_neutralize_block 等块中性化函数不同，\n"
            "这里按股票代码匹配风格，并使用旧流程的投影矩阵。\n"
            "\n"
            "参数:\n"
            "  style_data_path: str，Parquet 风格文件（date、code 与 11 列风格）\n"
            "  dates: int 序列（不能为 str，32 位，yyyymmdd），每个块行一个日期，可重复\n"
            "  stocks: str 序列，每个块列一个股票代码\n"
            "  factor_block: 三维 float32 数组 (len(dates), len(stocks), 因子数)，任意步长\n"
            "  rank_before: bool，回归前是否换成名次，默认 True（None 为 TypeError）\n"
            "  min_valid: 非负 int，可用股票数的下限，默认 12；不足的 (日期, 因子) 保持 NaN\n"
            "\n"
            "返回:\n"
            "  float32 数组，形状与 factor_block 相同，C 连续；风格数据中没有的日期整行为 NaN，找不到代码或值非有限的股票为 NaN\n"
            "\n"
            "错误:\n"
            "  RuntimeError \"legacy neutralize exact 输入形状不匹配\"：len(dates)、len(stocks) 与块的前两维不符\n"
            "  TypeError：参数类型不符（rank_before 须为 bool）；OverflowError：min_valid 为负或日期超过 32 位\n"
            "  RuntimeError：风格文件无法读取、列类型不符或去掉股票数不足 12 的日期后为空（加载器的错误原样抛出）\n"
            "  MemoryError \"legacy neutralize exact 内存不足\"；\"风格数据内存不足\"；\"redo_r4_neutralize_block_exact(): <加载器的错误>\"：读风格文件时内存不足\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> import pyarrow as pa, pyarrow.parquet as pq\n"
            "  >>> codes = [f\"{i:06d}\" for i in range(20)]               # 在当前目录写一个风格文件：一个交易日、20 只股票、11 列风格\n"
            "  >>> styles = np.random.default_rng(0).normal(size=(20, 11))\n"
            "  >>> pq.write_table(pa.table({\"date\": [20240102] * 20, \"code\": codes,\n"
            "  ...                          **{f\"s{k}\": styles[:, k] for k in range(11)}}), \"style.parquet\")\n"
            "  >>> block = np.arange(40, dtype=np.float32).reshape(1, 20, 2)\n"
            "  >>> out = redo_r4_neutralize_block_exact(\"style.parquet\", [20240102], codes, block)   # 控制台打印加载进度\n"
            "  >>> out.shape, out.dtype\n"
            "  ((1, 20, 2), dtype('float32'))\n"
            "  >>> np.round(out[0, :3, 0], 3)\n"
            "  array([-5.578, -4.268, -3.405], dtype=float32)", "style_data_path", "dates", "stocks", "factor_block",
            "rank_before", "min_valid") {
    std::string path;
    BlockArgs a;
    // Every argument is converted before the file is opened, so a wrong type is reported without
    // the cost of a load.
    if (!call.arg<kind::Str>(0, path) || !convert_block_args(call, 1, a)) return nullptr;
    auto loaded = load_style(path);  // with the interpreter lock held
    if (!loaded) return nullptr;
    // The first dereference opens the optional and the second the handle. neutralize takes only a
    // reference, so `loaded` must stay in scope until it returns.
    return neutralize(**loaded, a);
}

// Loads before the instance is made, so a failed or interrupted load gives the caller an exception
// and no half-built object.
ZB_CONSTRUCTOR(RedoR4LegacyStyleData, 1, "style_data_path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    auto loaded = load_style(path);
    if (!loaded) return nullptr;
    return legacy_style_class().make(LegacyStyleModel{std::move(*loaded)});
}

// Does the same work as the module function after its load: both convert through
// convert_block_args and finish in neutralize, so a change to either helper affects both entries.
ZB_METHOD(RedoR4LegacyStyleData, neutralize_block_exact, 3,
          "用旧流程的逐日回归对 float32 因子块做风格中性化：对每个日期、每个因子，取在该日有风格行且因子值有限的股票（按股票\n"
          "代码键的字节序访问；代码键为 6 字节代码或带后缀代码的前 6 字节，如 000001.SZ 的键为 000001），rank_before 为 True 时\n"
          "把值换成 1, 2, 3, … 的名次（相等值取不同的连续名次），再用加载时为该日算好的投影矩阵 P = (XᵀX)⁻¹Xᵀ（11 列风格加\n"
          "常数列、用该日全部风格股票）求系数并取残差。该日全部风格股票都有值时等于普通最小二乘；缺值的股票不贡献系数。\n"
          "结果逐位可复现；计算期间释放解释器锁。\n"
          "\n"
          "与 redo_r4_neutralize_block_exact 相同，只是使用实例构造时加载好的风格数据，不再读文件；多个线程可同时在同一实例上调用。\n"
          "\n"
          "参数:\n"
          "  dates: int 序列（不能为 str，32 位，yyyymmdd），每个块行一个日期，可重复\n"
          "  stocks: str 序列，每个块列一个股票代码\n"
          "  factor_block: 三维 float32 数组 (len(dates), len(stocks), 因子数)，任意步长\n"
          "  rank_before: bool，回归前是否换成名次，默认 True（None 为 TypeError）\n"
          "  min_valid: 非负 int，可用股票数的下限，默认 12；不足的 (日期, 因子) 保持 NaN\n"
          "\n"
          "返回:\n"
          "  float32 数组，形状与 factor_block 相同，C 连续；风格数据中没有的日期整行为 NaN，找不到代码或值非有限的股票为 NaN\n"
          "\n"
          "错误:\n"
          "  RuntimeError \"legacy neutralize exact 输入形状不匹配\"：len(dates)、len(stocks) 与块的前两维不符\n"
          "  TypeError：参数类型不符（rank_before 须为 bool）；OverflowError：min_valid 为负或日期超过 32 位\n"
          "  TypeError：调用对象不是 RedoR4LegacyStyleData\n"
          "  MemoryError \"legacy neutralize exact 内存不足\"\n"
          "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
          "\n"
          "示例:\n"
          "  >>> import pyarrow as pa, pyarrow.parquet as pq\n"
          "  >>> codes = [f\"{i:06d}\" for i in range(20)]               # 在当前目录写一个风格文件：一个交易日、20 只股票、11 列风格\n"
          "  >>> styles = np.random.default_rng(0).normal(size=(20, 11))\n"
          "  >>> pq.write_table(pa.table({\"date\": [20240102] * 20, \"code\": codes,\n"
          "  ...                          **{f\"s{k}\": styles[:, k] for k in range(11)}}), \"style.parquet\")\n"
          "  >>> data = RedoR4LegacyStyleData(\"style.parquet\")\n"
          "  >>> block = np.arange(40, dtype=np.float32).reshape(1, 20, 2)\n"
          "  >>> out = data.neutralize_block_exact([20240102, 20240103], codes, np.concatenate([block, block]), rank_before=False)\n"
          "  >>> np.round(out[0, :3, 0], 3), bool(np.isnan(out[1]).all())      # 20240103 不在风格数据中\n"
          "  (array([-11.156,  -8.535,  -6.81 ], dtype=float32), True)", "dates", "stocks", "factor_block", "rank_before",
          "min_valid") {
    // The borrow comes before the argument conversion, so a call on an object of the wrong type
    // fails first.
    auto self = legacy_style_class().borrow(call);  // shared: many threads may run at once
    if (!self) return nullptr;
    BlockArgs a;
    if (!convert_block_args(call, 0, a)) return nullptr;
    // A handle of this call's own, taken while the interpreter lock is still held; neutralize
    // releases the lock and works through this copy.
    const zb::styleio::StyleDataHandle data = self->data;
    return neutralize(*data, a);
}

namespace {
const NativeClass<LegacyStyleModel>& legacy_style_class() {
    // A function-local static is built on the first call and only once, even when several threads
    // arrive together. Later calls return the same object, so the constructor, the method and the
    // type registration agree on one class.
    static const auto cls = NativeClass<LegacyStyleModel>(
        "RedoR4LegacyStyleData",
        "旧流程的风格数据：构造时读取一次 Parquet 风格文件（date、code 与 11 列风格，股票数不足 12 或 XᵀX 不可逆的日期被\n"
        "去掉），为每个日期算好设计矩阵和投影矩阵，之后用 neutralize_block_exact 对任意多个 float32 因子块做中性化，不再读文件。\n"
        "实例不可变，可在多个线程间共享。\n"
        "\n"
        "参数:\n"
        "  style_data_path: str，Parquet 风格文件路径（构造时在控制台打印加载进度）\n"
        "\n"
        "返回:\n"
        "  RedoR4LegacyStyleData 实例；唯一的方法为 neutralize_block_exact\n"
        "\n"
        "错误:\n"
        "  RuntimeError：风格文件无法读取、列类型不符或去掉股票数不足 12 的日期后为空（加载器的错误原样抛出）\n"
        "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
        "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
        "\n"
        "示例:\n"
        "  >>> import pyarrow as pa, pyarrow.parquet as pq\n"
        "  >>> codes = [f\"{i:06d}\" for i in range(20)]               # 在当前目录写一个风格文件：一个交易日、20 只股票、11 列风格\n"
        "  >>> styles = np.random.default_rng(0).normal(size=(20, 11))\n"
        "  >>> pq.write_table(pa.table({\"date\": [20240102] * 20, \"code\": codes,\n"
        "  ...                          **{f\"s{k}\": styles[:, k] for k in range(11)}}), \"style.parquet\")\n"
        "  >>> data = RedoR4LegacyStyleData(\"style.parquet\")\n"
        "  >>> data.neutralize_block_exact([20240102], codes, np.ones((1, 20, 1), np.float32)).shape\n"
        "  (1, 20, 1)")
                                .constructor(ZB_CONSTRUCTOR_REF(RedoR4LegacyStyleData))
                                .method(ZB_METHOD_REF(RedoR4LegacyStyleData, neutralize_block_exact));
    return cls;
}
// Registration below takes the address of this function, not a finished type, so the class is
// built when the function is called.
PyObject* legacy_style_type() { return legacy_style_class().type_new_ref(); }
}  // namespace

ZB_CLASS(RedoR4LegacyStyleData, &legacy_style_type);
