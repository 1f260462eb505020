// Python entries of the rank-roll kernels: the list of layers and the (D, N, L) block.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/rank_roll.hpp"

using namespace zb::py;

namespace {

// Both Python entries follow one path. convert_args copies the matrix and the windows into C++
// objects, run_interruptible runs the kernel on those copies with the interpreter lock released,
// and the result buffers are then moved into arrays. A false or empty result from the first two
// steps means a Python error is already pending, so the entry returns nullptr and raises nothing
// more. Kernel errors come back as text instead and go through raise_text.
constexpr const char* kBadShape = "data 形状无效";

// Copies a 2-D float32 array, in logical row-major order, into an owned row-major matrix.
bool copy_input(const ArrayRef<float, 2>& data, zb::rankroll::OwnedMatrixF32& out) {
    const auto v = data.view2();
    if (v.rows < 0 || v.cols < 0) return false;
    // mul_size yields no value when the product overflows; a wrapped product would leave the
    // buffer too small for the loop below. The test is for a missing value, not for zero: a (0, 5)
    // input gives 0 and passes as an empty matrix.
    const auto n = zb::common::mul_size(static_cast<std::size_t>(v.rows), static_cast<std::size_t>(v.cols));
    if (!n) return false;
    out.rows = static_cast<std::size_t>(v.rows);
    out.cols = static_cast<std::size_t>(v.cols);
    out.data.resize(*n);
    float* dst = out.data.data();
    // Rows run outermost, so v(i, j) lands at i * cols + j: in a (2, 3) input, v(1, 2) becomes
    // element 5.
    for (std::ptrdiff_t i = 0; i < v.rows; ++i)
        for (std::ptrdiff_t j = 0; j < v.cols; ++j) *dst++ = v(i, j);
    return true;
}

bool convert_args(Call& call, zb::rankroll::OwnedMatrixF32& m, std::vector<uint64_t>& windows) {
    ArrayRef<float, 2> data;
    if (!call.arg<kind::Array<float, 2>>(0, data) || !call.arg<kind::List<kind::U64>>(1, windows)) return false;
    // copy_input sets no Python error when it returns false, so the ValueError is raised here.
    if (!copy_input(data, m)) {
        raise(zb::value_error(kBadShape));
        return false;
    }
    return true;
}

// Picks the exception by comparing the whole text: the zero-window message becomes a ValueError,
// any other text a MemoryError. A new kind of kernel error therefore needs its own branch here.
PyObject* raise_text(const std::string& text) {
    if (text == zb::rankroll::kZeroWindow) return raise(zb::value_error(text));
    return raise(zb::memory_error_in_call(text));  // "<function>(): ..."
}

}  // namespace

ZB_FUNCTION(tail_v3_rank_roll_block_f32, 2, "截面名次与滚动统计：对 float32 因子矩阵 (D, N)（行为日期、列为股票）逐行求平均名次 R（1 … 非 NaN 个数，相等值取平均\n"
            "名次，NaN 保持 NaN），再对每个窗口长度 w（按给出顺序，可重复）求每只股票名次在最近 w 个日期（含当日）上的滚动均值、\n"
            "最大值、最小值和样本标准差；窗口内非 NaN 名次少于 max(⌊w/2⌋, 1) 个时四项均为 NaN，标准差至少要两个名次。\n"
            "共 L = 1 + 4·len(windows) 层：第 0 层为 R，第 1+4k … 4+4k 层为窗口 w_k 的均值、最大、最小、标准差。\n"
            "在进程级默认线程池中并行计算，计算期间释放解释器锁。\n"
            "\n"
            "与 tail_v2_rank_roll_factor_f32 计算相同、结果逐位相同，区别只在结果形式：这里返回一个三维数组 (D, N, L)，层在最后一维\n"
            "（第 k 层为 result[:, :, k]）；需要按层分开的 list 时用后者。\n"
            "\n"
            "参数:\n"
            "  data: 二维 float32 数组 (D, N)（任意内存布局）\n"
            "  windows: 正 int 序列（不能为 str），窗口长度\n"
            "\n"
            "返回:\n"
            "  float32 三维数组 (D, N, L)，C 连续\n"
            "\n"
            "错误:\n"
            "  ValueError \"window 必须大于 0\"\n"
            "  ValueError \"data 形状无效\"\n"
            "  TypeError：data 不是二维 float32 数组或 windows 不是整数序列；OverflowError：窗口长度为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> data = np.array([[5.0, np.nan, 5.0, 7.0], [1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0]], dtype=np.float32)\n"
            "  >>> block = tail_v3_rank_roll_block_f32(data, [2])\n"
            "  >>> block.shape, block.dtype\n"
            "  ((3, 4, 5), dtype('float32'))\n"
            "  >>> block[1, :, 1]                          # 第 1 天各股票的两日滚动均值\n"
            "  array([1.25, 2.  , 2.25, 3.5 ], dtype=float32)", "data", "windows") {
    zb::rankroll::OwnedMatrixF32 m;
    std::vector<uint64_t> windows;
    if (!convert_args(call, m, windows)) return nullptr;
    // The lambda uses only m and windows, which are plain C++ data; touching a Python object in it
    // would need the lock that is released here.
    auto ran = run_interruptible([&] { return zb::rankroll::rank_roll_block(m, windows, true); }, CallLock::Released);
    if (!ran) return nullptr;
    auto& out = *ran;
    if (!out.block) return raise_text(out.error);
    auto& b = *out.block;
    // With 3 dates, 4 stocks and one window the shape is (3, 4, 5).
    const std::vector<std::ptrdiff_t> shape{static_cast<std::ptrdiff_t>(b.d0), static_cast<std::ptrdiff_t>(b.d1),
                                            static_cast<std::ptrdiff_t>(b.d2)};
    return array_nd<float>(std::move(b.data), shape);
}

ZB_FUNCTION(tail_v2_rank_roll_factor_f32, 2, "截面名次与滚动统计：对 float32 因子矩阵 (D, N)（行为日期、列为股票）逐行求平均名次 R（1 … 非 NaN 个数，相等值取平均\n"
            "名次，NaN 保持 NaN），再对每个窗口长度 w（按给出顺序，可重复）求每只股票名次在最近 w 个日期（含当日）上的滚动均值、\n"
            "最大值、最小值和样本标准差；窗口内非 NaN 名次少于 max(⌊w/2⌋, 1) 个时四项均为 NaN，标准差至少要两个名次。\n"
            "共 L = 1 + 4·len(windows) 层：第 0 层为 R，第 1+4k … 4+4k 层为窗口 w_k 的均值、最大、最小、标准差。\n"
            "在进程级默认线程池中并行计算，计算期间释放解释器锁。\n"
            "\n"
            "与 tail_v3_rank_roll_block_f32 计算相同，区别只在结果形式：这里返回 L 个二维数组的 list，后者返回一个三维数组\n"
            "（层在最后一维）。按层逐个使用时用本函数，需要一次取整块时用后者。\n"
            "\n"
            "参数:\n"
            "  data: 二维 float32 数组 (D, N)（任意内存布局）\n"
            "  windows: 正 int 序列（不能为 str），窗口长度\n"
            "\n"
            "返回:\n"
            "  list，L 个 float32 数组，各为 (D, N)、C 连续、可写，按层的顺序；windows 为空时只有名次一层\n"
            "\n"
            "错误:\n"
            "  ValueError \"window 必须大于 0\"\n"
            "  ValueError \"data 形状无效\"\n"
            "  TypeError：data 不是二维 float32 数组或 windows 不是整数序列；OverflowError：窗口长度为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> data = np.array([[5.0, np.nan, 5.0, 7.0], [1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0]], dtype=np.float32)\n"
            "  >>> layers = tail_v2_rank_roll_factor_f32(data, [2])\n"
            "  >>> len(layers)\n"
            "  5\n"
            "  >>> layers[0]                               # 每行的平均名次\n"
            "  array([[1.5, nan, 1.5, 3. ],\n"
            "         [1. , 2. , 3. , 4. ],\n"
            "         [4. , 3. , 2. , 1. ]], dtype=float32)\n"
            "  >>> layers[1]                               # 两日滚动均值\n"
            "  array([[1.5 ,  nan, 1.5 , 3.  ],\n"
            "         [1.25, 2.  , 2.25, 3.5 ],\n"
            "         [2.5 , 2.5 , 2.5 , 2.5 ]], dtype=float32)", "data", "windows") {
    zb::rankroll::OwnedMatrixF32 m;
    std::vector<uint64_t> windows;
    if (!convert_args(call, m, windows)) return nullptr;
    std::vector<std::vector<float>> layers;
    // The layers come back through the reference argument, so they are declared outside the lambda
    // and outlive the run. An empty error text means success here, while the block entry tests for
    // a missing block.
    auto ran = run_interruptible([&] { return zb::rankroll::rank_roll_layers(m, windows, true, layers); },
                                 CallLock::Released);
    if (!ran) return nullptr;
    auto& out = *ran;
    if (!out.error.empty()) return raise_text(out.error);
    const std::vector<std::ptrdiff_t> shape{static_cast<std::ptrdiff_t>(m.rows), static_cast<std::ptrdiff_t>(m.cols)};
    // PyList_New leaves its slots null, so the loop must fill each one before the list reaches
    // Python.
    Ref list(PyList_New(static_cast<Py_ssize_t>(layers.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        PyObject* a = array_nd<float>(std::move(layers[k]), shape);
        if (!a) return nullptr;
        // PyList_SET_ITEM takes over the reference to a, so no release of a follows. It checks no
        // bounds; k stays below the size given to PyList_New.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), a);
    }
    // release hands the owning reference to the caller; returning list.get() would let Ref drop
    // the list on the way out.
    return list.release();
}
