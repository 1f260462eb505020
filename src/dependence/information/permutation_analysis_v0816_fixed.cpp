// Python entry of the sequence permutation analysis.
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/checked.hpp"
#include "dependence/information/permutation_kernel.hpp"

using namespace zb::py;

namespace {
// Refused above this many centres: every k-means pass costs w! x k distances and the centre
// correlation k^2 / 2 pairs, so a mistyped count would never return.
constexpr uint64_t kMaxClusters = 4096;
}  // namespace

// Checks the window length and cluster count, copies the sequence into a private vector and has
// analyze_windows fill a matrix with one row per window and nine columns. The computation runs on
// the default pool inside an interruptible call, and the matrix is returned with its column names
// only if that call completes. The size checks come before any allocation.
ZB_FUNCTION(analyze_sequence_permutations_v0816_fixed, 1, "序列排列分析：对每个长度为 window_size 的滑动窗口，把窗口值的全部 w! 种排列（按交换顺序枚举）各作一行，计算\n"
            "这些行之间的相关系数矩阵，并用固定种子的 k-means（n_clusters 个簇，最多 300 次迭代）对各行聚类，给出九个指标。\n"
            "同样的输入每次得到同样的结果。\n"
            "\n"
            "九列依次为: \"相关性矩阵偏度\"、\"相关性矩阵峰度\"（超额峰度，按非对角相关系数的总体矩计算）、\"轮廓系数\"、\n"
            "\"聚类大小熵\"、\"最大聚类大小\"、\"簇内平均距离熵\"、\"簇内平均距离最大值\"、\"簇内平均距离最小值\"、\"聚类中心相关性均值\"。\n"
            "\n"
            "参数:\n"
            "  sequence: 一维 float64 数组 (n,)（任意步长）\n"
            "  window_size: 非负 int 或 None，窗口长度 w，默认 5；不超过 7（每个窗口的工作量与内存随 w! 增长）\n"
            "  n_clusters: 非负 int 或 None，簇数 k，默认 3\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：matrix 为 float64 数组 (n - w + 1, 9)，第 i 行对应从 i 开始的窗口；前四行以及不同取值少于\n"
            "  3 个的窗口整行为 NaN；names 为九个列名的 list\n"
            "\n"
            "错误:\n"
            "  ValueError \"序列长度不能小于窗口大小\"\n"
            "  ValueError \"窗口大小不能大于7\"\n"
            "  TypeError：sequence 不是一维 float64 数组或参数类型不符；OverflowError：参数为负\n"
            "  ValueError \"聚类数不能大于4096\"（n_clusters > 4096）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.array([3.0, 1.0, 4.0, 1.5, 5.0, 9.0, 2.0, 6.0, 5.5])\n"
            "  >>> m, names = analyze_sequence_permutations_v0816_fixed(x)\n"
            "  >>> m.shape, names[4], bool(np.isnan(m[:4]).all())\n"
            "  ((5, 9), '最大聚类大小', True)\n"
            "  >>> np.round(m[4, :5], 3)\n"
            "  array([-1.900e-02, -8.840e-01,  2.010e-01,  1.088e+00,  4.700e+01])", "sequence", "window_size", "n_clusters") {
    ArrayRef<double, 1> seq;
    std::size_t w = 5, k = 3;
    if (!call.arg<kind::F64Arr1>(0, seq) || !call.opt<kind::USize>(1, w) || !call.opt<kind::USize>(2, k))
        return nullptr;
    const auto v = seq.view1();
    const std::size_t n = v.size();
    // Tested before the limit of 7, so a sequence of 3 values with w = 8 reports the length error.
    if (n < w) return raise(zb::value_error("序列长度不能小于窗口大小"));
    // The work grows with w!: 7 gives 5040 permutation rows per window, 8 would give 40320.
    if (w > 7) return raise(zb::value_error("窗口大小不能大于7"));
    if (k > kMaxClusters) return raise(zb::value_error("聚类数不能大于4096"));
    // The check n >= w above keeps this unsigned subtraction from wrapping; 9 values with w = 5
    // give 5 rows.
    const std::size_t rows = n - w + 1;
    auto cells = zb::common::checked_elements(rows, 9, sizeof(double));
    if (!cells.ok()) return raise(cells.error());
    // A private copy, so that the windows are computed without the interpreter lock.
    std::vector<double> values(n);
    // Reads element by element through the view, since the input may have any stride while the
    // kernel gets a contiguous vector.
    for (std::size_t i = 0; i < n; ++i) values[i] = v[static_cast<std::ptrdiff_t>(i)];
    // Prefilled with NaN, so a row the kernel does not write reads as not computed.
    zb::Matrix<double> out(rows, 9, zb::perm::kNaN);
    // The lambda works on values and out by reference and must not touch Python objects, because
    // the lock is released. It returns true only to give ran a value to test.
    const auto ran = run_interruptible([&] {
        zb::common::default_pool().run([&] { zb::perm::analyze_windows(values, w, k, out.data.data()); });
        return true;
    }, CallLock::Released);
    // Leaving here keeps a partly filled matrix from reaching Python.
    if (!ran) return nullptr;
    // The order must match the nine columns analyze_windows writes.
    static const std::vector<std::string> names = {"相关性矩阵偏度", "相关性矩阵峰度", "轮廓系数", "聚类大小熵", "最大聚类大小",
                                                   "簇内平均距离熵", "簇内平均距离最大值", "簇内平均距离最小值",
                                                   "聚类中心相关性均值"};
    return named_matrix(zb::NamedMatrix{std::move(out), names});
}
