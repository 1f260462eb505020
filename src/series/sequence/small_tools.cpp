// Python entries of the small sequence tools.
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/checked.hpp"
#include "series/sequence/small_tools.hpp"

using namespace zb::py;

// Exposes four unrelated numeric tools to Python: each entry converts its arguments, checks the
// shapes its zb::seq function relies on, computes, and packs the result into a tuple or an array.
// The eigenvalue and range-product entries compute inside run_interruptible and return nullptr
// when it yields no result. The other two call their function directly. No state is shared between
// the entries.
ZB_FUNCTION(segment_and_correlate, 2,
            "序列分段和相关系数计算函数\n"
            "\n"
            "按 a[k] > b[k] 是否成立把序列切成连续段（相等或 NaN 视为不成立），对长度不小于 min_length 的段计算 a、b 的皮尔逊相关系数；长度小于 2 或某一序列为常数的段跳过。\n"
            "\n"
            "参数:\n"
            "  a: 一维 float64 数组\n"
            "  b: 一维 float64 数组，长度与 a 相同\n"
            "  min_length: 最短段长（非负整数），默认 10\n"
            "\n"
            "返回:\n"
            "  (list[float], list[float]): a > b 的段的相关系数，其余段的相关系数\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入序列a和b的长度必须相等\"\n"
            "  TypeError：a、b 不是一维 float64 数组，或 min_length 不是整数（None 亦然）；OverflowError：min_length 为负\n"
            "\n"
            "示例:\n"
            "  >>> a = np.array([1.0, 2.0, 3.5, 4.0, 0.0, 0.5, 0.2, 0.9])\n"
            "  >>> b = np.array([0.0, 0.5, 1.0, 2.5, 1.0, 2.0, 3.5, 4.0])\n"
            "  >>> above, below = segment_and_correlate(a, b, 3)     # 前 4 个 a > b，后 4 个 a <= b\n"
            "  >>> [round(v, 4) for v in above], [round(v, 4) for v in below]\n"
            "  ([0.8965], [0.6801])",
            "a", "b", "min_length") {
    ArrayRef<double, 1> a, b;
    // Used when the argument is omitted. Values 0 and 1 select every run, yet runs shorter than
    // two are still dropped by the correlation step.
    uint64_t min_length = 10;
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::F64Arr1>(1, b) ||
        !call.opt<kind::U64>(2, min_length, NoneIs::Value))
        return nullptr;
    // Needed before the call below, which takes the length from a and reads b at the same
    // positions.
    if (a.shape(0) != b.shape(0)) return raise(zb::value_error("输入序列a和b的长度必须相等"));
    // In the example the state flips once, at position 4, giving two runs of four that both reach
    // the minimum of 3. With the default of 10 both lists would be empty. A run holding a NaN adds
    // NaN to its list.
    auto r = zb::seq::segment_and_correlate(a.view(), b.view(), min_length);
    return tuple_steal({list(r.a_greater), list(r.b_greater)});
}

ZB_FUNCTION(compute_max_eigenvalue, 1,
            "计算二维方阵的最大特征值和对应的特征向量\n\n"
            "幂迭代：从各分量为 1/√n 的向量出发，最多 30 次迭代，用瑞利商估计模最大的特征值，"
            "相对变化小于 1e-4 时停止。\n\n"
            "参数:\n  matrix: 二维 float64 方阵 (n, n)\n\n"
            "返回:\n  (float, numpy.ndarray): 特征值估计和长度为 n 的单位特征向量\n\n"
            "错误:\n"
            "  ValueError \"输入必须是方阵\"\n"
            "  TypeError：matrix 不是二维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> compute_max_eigenvalue(np.array([[4.0, -1.0], [-1.0, 3.0]]))\n"
            "  (4.6179..., array([ 0.8536..., -0.5209...]))",
            "matrix") {
    ArrayRef<double, 2> m;
    if (!call.arg<kind::F64Arr2>(0, m)) return nullptr;
    // The iteration uses the row count for both dimensions. A 0 x 0 matrix passes and gives 0.0
    // with an empty vector.
    if (m.shape(0) != m.shape(1)) return raise(zb::value_error("输入必须是方阵"));
    // For the example the first estimate is (4 - 1 - 1 + 3) / 2 = 2.5; one step turns the vector
    // towards (3, 2) and gives 36 / 13, about 2.77, and later steps climb towards 4.618.
    auto found = run_interruptible([&] { return zb::seq::compute_max_eigenvalue(m.view()); });
    if (!found) return nullptr;
    auto& r = *found;
    return tuple_steal({to_py(r.value), array(std::move(r.vector))});
}

ZB_FUNCTION(find_max_range_product, 1,
            "在数组中找到一对索引(x, y)，使得min(arr[x], arr[y]) * |x-y|的值最大。\n\n"
            "NaN 在取最小值时被忽略。数组没有负数和 NaN 时用双指针加相邻对扫描（线性时间）；"
            "含负数或 NaN 时逐对比较所有索引对，耗时 O(n²)。并列时取 (x, y) 顺序中的第一对。\n\n"
            "参数:\n  arr: 浮点数序列\n\n"
            "返回:\n  (int, int, float): x、y 和最大乘积；长度小于 2 时为 (0, 0, 0.0)\n\n"
            "错误:\n"
            "  TypeError：arr 不是数值序列（str 亦然）或有元素不是实数\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> find_max_range_product([4.0, 2.0, 1.0, 3.0])\n  (0, 3, 9.0)",
            "arr") {
    // The sequence is copied into plain doubles, so the search works without touching Python
    // objects.
    std::vector<double> arr;
    if (!call.arg<kind::List<kind::Float>>(0, arr)) return nullptr;
    // For [4, 2, 1, 3] the ends give 3 * 3 = 9 at once. The pointer at the smaller end then moves
    // inwards, because a narrower pair that keeps that end cannot do better.
    auto found = run_interruptible([&] { return zb::seq::find_max_range_product(arr); });
    if (!found) return nullptr;
    const auto& r = *found;
    return tuple_steal({to_py(r.x), to_py(r.y), to_py(r.product)});
}

ZB_FUNCTION(skew_numba, 1,
            "计算3D数组各(i,j)位置的偏态值\n\n"
            "输入形状为 (n, n, r*r)（第二维至少 n）；对每个 i, j < n 取 arr[i, j, :]，"
            "计算总体偏度 (m3 / L) / σ³，σ = sqrt(m2 / L)；σ 不大于 1e-10（常数、空或含 NaN）时为 0。\n\n"
            "参数:\n  arr: 三维 float64 数组 (n, m, L)，m >= n\n\n"
            "返回:\n  numpy.ndarray: (n, n) float64 偏度矩阵\n\n"
            "错误:\n"
            "  ValueError \"skew_numba 要求 arr.shape[1] >= arr.shape[0]，实际 arr.shape[0] = <n>，arr.shape[1] = <m>\"\n"
            "  MemoryError \"所需内存过大，无法分配 n x n 的结果\"：n x n 的结果无法寻址\n"
            "  TypeError：arr 不是三维 float64 数组\n"
            "\n"
            "示例:\n  >>> skew_numba(np.array([[[0.0, 0.0, 1.0]]]))\n  array([[0.70710678]])",
            "arr") {
    ArrayRef<double, 3> arr;
    if (!call.arg<kind::F64Arr3>(0, arr)) return nullptr;
    const std::ptrdiff_t n = arr.shape(0), m = arr.shape(1), len = arr.shape(2);
    // Both loops of skew_lanes run to n, so a shorter second axis would be read past its end;
    // columns from n onwards are ignored.
    if (m < n)
        return raise(zb::value_error("skew_numba 要求 arr.shape[1] >= arr.shape[0]，实际 arr.shape[0] = " +
                                     std::to_string(n) + "，arr.shape[1] = " + std::to_string(m)));
    // Checked separately because an input with an empty third axis holds no values however large n
    // is, so its own size does not bound the result.
    auto size = zb::common::checked_square_f64(static_cast<std::size_t>(n));
    if (!size) return raise(size.error());
    auto v = arr.viewn();
    // The strides count elements, as they are added to a double pointer. For the lane [0, 0, 1]
    // the mean is 1/3, m2 / 3 is 2/9 and m3 / 3 is 2/27, which gives 0.7071.
    return array(zb::seq::skew_lanes(v.data, n, len, v.strides[0], v.strides[1], v.strides[2]));
}
