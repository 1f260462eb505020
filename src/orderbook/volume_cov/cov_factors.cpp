// Python entry of the order-book volume covariance factors.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "orderbook/volume_cov/cov_factors.hpp"

using namespace zb::py;

// Converts the Python arguments into two array views and an unsigned window length, computes the
// factors through run_interruptible, and hands back a (names, matrix) tuple. Control can leave
// early at three points: a failed argument conversion, a run that yields no result, and a result
// that carries an error, which is raised as a Python exception.
ZB_FUNCTION(orderbook_volume_cov_factors, 3,
            "盘口量协方差因子计算\n"
            "\n"
            "对盘口10档买卖量差分数据，通过滑动窗口计算协方差矩阵，\n"
            "然后对协方差矩阵做不同方式的分割/掩码，得到15个基础因子和8个衍生因子。\n"
            "\n"
            "使用增量协方差优化，每个窗口的更新仅需 O(D²) 而非 O(T·D²)。\n"
            "\n"
            "对每个长度为 window_size 的滑动窗口，用十档买卖量逐行差分（第 0 行差分为 0）的 20×20 样本协方差计算 23 个因子\n"
            "（买卖分块、奇偶档、高低档等分割的耦合度、对数行列式及其衍生量）。在调用线程上计算，不使用线程池。\n"
            "\n"
            "参数:\n"
            "  bid_volumes: 二维 float64 数组 (T, 10)，每行一个快照，第 j 列为买 j+1 档挂单量\n"
            "  ask_volumes: 二维 float64 数组（至少 T 行, 10），卖档挂单量，同样排列\n"
            "  window_size: 非负 int，窗口长度 W\n"
            "\n"
            "返回:\n"
            "  tuple (names, matrix)：names 为 23 个因子名的 list（名称在前）；matrix 为 float64 数组 (T - W + 1, 23)，第 w 行对应第 w 个\n"
            "  完整窗口（没有为不完整窗口留的前导行）；T < W 时为 (0, 23)；无法计算的因子为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"bid_volumes 和 ask_volumes 必须各为 10 列\"\n"
            "  TypeError：数组不是二维 float64 或 window_size 不是整数；OverflowError：window_size 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> volumes = np.random.default_rng(1).uniform(100, 1000, size=(40, 20))\n"
            "  >>> names, factors = orderbook_volume_cov_factors(volumes[:, :10], volumes[:, 10:], 30)\n"
            "  >>> len(names), names[0], factors.shape\n"
            "  (23, 'ba_spl', (11, 23))",
            "bid_volumes", "ask_volumes", "window_size") {
    ArrayRef<double, 2> bid, ask;
    uint64_t window = 0;
    // The || chain stops at the first argument that fails to convert, and the views below are
    // taken only after all three succeeded. Returning nullptr is how a CPython function reports a
    // raised exception.
    if (!call.arg<kind::F64Arr2>(0, bid) || !call.arg<kind::F64Arr2>(1, ask) || !call.arg<kind::U64>(2, window))
        return nullptr;
    const auto b = bid.view2(), a = ask.view2();
    // The lambda holds b, a and window by reference, so these locals must outlive the call.
    auto ran = run_interruptible([&] { return zb::bookcov::orderbook_volume_cov_factors(b, a, window); });
    // An empty result has to be ruled out before *ran is read.
    if (!ran) return nullptr;
    auto& r = *ran;
    if (!r.ok()) return raise(r.error());
    PyObject* names = list(r.value().names);
    // The matrix is moved rather than copied, so r.value().values must not be read after this.
    PyObject* values = array(std::move(r.value().values));
    return tuple_steal({names, values});
}
