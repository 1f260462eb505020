// Python entries of the discrete cosine transform.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/statistics/dct_transform.hpp"

using namespace zb::py;

// Reads a float64 array and a coefficient count, then runs the direct cosine sums inside
// ret_interruptible, whose second lambda turns the finished vector or matrix into a Python array.
// The first entry reduces an array of another rank to one flat vector, while the second demands
// rank 2 and transforms column by column. Neither compares k with the available memory here,
// because the kernels do so before they allocate the result.
ZB_FUNCTION(dct_1d, 2,
            "一维 DCT-II（不归一化）的前 k 个系数：X_i = Σ_j x_j·cos((j+0.5)·π·i/n)，NaN 与无穷值被跳过（仍计入 n）。多维输入按行优先展平。\n"
            "\n"
            "参数:\n"
            "  values: float64 数组（任意维度）\n"
            "  k: 系数个数（非负整数）\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组 (k,)\n"
            "  空输入（n = 0）给出 k 个 0.0\n"
            "\n"
            "错误:\n"
            "  TypeError：values 不是 float64 数组；OverflowError：k 为负\n"
            "  MemoryError \"dct_1d(): 结果数组过大，无法分配内存（k = <k>）：需要 …，当前可用内存仅 …\"：k 个系数超过当前可用内存\n"
            "  （在计算之前拒绝）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> np.round(dct_1d(np.array([1.0, 1.0, 1.0, 1.0]), 2), 10)\n"
            "  array([4., 0.])\n"
            "  >>> np.round(dct_1d(np.array([1.0, 2.0, np.nan, 4.0]), 3), 4)       # NaN 被跳过，仍计入 n\n"
            "  array([ 7.    , -2.0063,  2.1213])",
            "values", "k") {
    ArrayRef<double, -1> x;
    uint64_t k = 0;
    if (!call.arg<kind::F64ArrN>(0, x) || !call.arg<kind::U64>(1, k)) return nullptr;
    // A 1-D array is summed through its own view, without the copy that other ranks need.
    if (x.ndim() == 1)
        return ret_interruptible([&] { return zb::dct::dct_coefficients(x.view1(), k); },
                                 [](auto&& v) { return array(std::move(v)); });
    const std::vector<double> flat = zb::dct::flatten(x.viewn());
    // fv only points into flat, so flat must stay alive until the kernel returns; the step of 1
    // fits the packed copy.
    const zb::ArrayView1<double> fv{flat.data(), static_cast<std::ptrdiff_t>(flat.size()), 1};
    return ret_interruptible([&] { return zb::dct::dct_coefficients(fv, k); }, [](auto&& v) { return array(std::move(v)); });
}

ZB_FUNCTION(dct_2d, 2,
            "对二维矩阵 (n, m) 的每一列分别计算 DCT-II（不归一化）的前 k 个系数，NaN 与无穷值被跳过。\n\n"
            "参数:\n  matrix: 二维 float64 数组 (n, m)\n  k: 系数个数（非负整数）\n\n"
            "返回:\n  二维 float64 数组 (k, m)：第 i 行第 c 列为第 c 列的第 i 个系数\n\n"
            "错误:\n"
            "  ValueError \"输入必须是二维矩阵 (n, m)\"\n"
            "  TypeError：matrix 不是 float64 数组；OverflowError：k 为负\n"
            "  MemoryError \"dct_2d(): 结果矩阵过大 (k × m = <k> × <m>)，无法分配内存：需要 …，当前可用内存仅 …\"：\n"
            "  k × m 的结果超过当前可用内存（在计算之前拒绝）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> dct_2d(np.ones((4, 2)), 1)\n  array([[4., 4.]])",
            "matrix", "k") {
    ArrayRef<double, -1> x;
    uint64_t k = 0;
    if (!call.arg<kind::F64ArrN>(0, x) || !call.arg<kind::U64>(1, k)) return nullptr;
    // A 1-D array is refused here, not taken as a single column.
    if (x.ndim() != 2) return raise(zb::value_error("输入必须是二维矩阵 (n, m)"));
    // With n = 0 the result is still k × m, filled with zeros.
    return ret_interruptible([&] { return zb::dct::dct_columns(x.view2(), k); }, [](auto&& m) { return array(std::move(m)); });
}
