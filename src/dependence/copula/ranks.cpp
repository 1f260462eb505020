// Python entries of the rank transform and Kendall's tau.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/copula/ranks.hpp"

using namespace zb::py;

ZB_FUNCTION(to_uniform, 1,
            "通过经验分布函数把数据转换为 (0, 1) 上的均匀分布（伪观测值）：第 p 小的元素得到 p/(n+1)，"
            "相同的值按输入顺序依次取秩。\n\n"
            "参数:\n  data: 一维 float64 数组\n\n返回:\n  一维 float64 数组，长度与 data 相同\n\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：data 不连续；TypeError：data 不是一维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> to_uniform(np.array([3.0, 1.0, 2.0]))\n  array([0.75, 0.25, 0.5 ])",
            "data") {
    ArrayRef<double, 1> data;
    if (!call.arg<kind::F64Arr1>(0, data)) return nullptr;
    if (!data.contiguous()) return not_contiguous();
    const auto v = data.view();
    auto out = run_interruptible([&] {
        std::vector<double> r(v.size());
        // Ties do not share a rank: [5.0, 5.0] comes out as 1/3 and 2/3, in input order. An empty
        // array leaves r empty, since the rank loop returns at n = 0.
        zb::copula::uniform_ranks_into(v, v.size(), r.data());
        return r;
    });
    // The view v reads through data, so this comes after the computation; done ahead of the test
    // below, it covers the interrupted path too.
    data.release();
    if (!out) return nullptr;
    return array(std::move(*out));
}

ZB_FUNCTION(copula_kendall_tau, 2,
            "计算 Kendall tau（tau-b，含结的修正），使用前 min(len(x), len(y)) 对数据，O(n log n)。\n\n"
            "参数:\n  x, y: 一维 float64 数组\n\n返回:\n  float，[-1, 1]；少于两对或某一列全相同时为 0.0\n\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"：x 或 y 不连续；TypeError：x、y 不是一维 float64 数组\n"
            "  不报 ValueError：长度不同的数组截为较短的一个\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> copula_kendall_tau(np.array([1.0, 1.0, 2.0]), np.array([1.0, 2.0, 3.0]))\n"
            "  0.8164965809277261",
            "x", "y") {
    ArrayRef<double, 1> x, y;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y)) return nullptr;
    if (!x.contiguous() || !y.contiguous()) return not_contiguous();
    // In the docstring example there are 3 pairs, one tied in x, none tied in y and no exchanges,
    // so tau is (3 − 1)/√(2·3) = 0.8165.
    const auto tau = run_interruptible([&] { return zb::copula::compute_kendall_tau(x.view(), y.view()); });
    // Tests whether a result exists, not its value: a tau of 0.0 is a valid answer and still
    // reaches to_py.
    if (!tau) return nullptr;
    return to_py(*tau);
}
