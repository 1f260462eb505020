// Python entry of the non-breakthrough minute statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/stoppable_copy.hpp"
#include "tick/events/non_breakthrough.hpp"

using namespace zb::py;

// Takes four one-dimensional columns from Python, copies them into vectors, runs the per-minute
// statistics and returns the matrix paired with its column names. Argument and length errors are
// reported before the interruptible call begins. Inside that call the copies and the statistics
// both give up once the stop token is set, and the second callable turns a finished matrix into
// the Python result.
ZB_FUNCTION(compute_non_breakthrough_stats, 4,
            "按自然分钟统计未突破上一分钟价格的成交。\n\n"
            "对每个有成交的分钟（第一分钟除外），取价格等于上一个有成交分钟内某笔成交价的成交（未突破成交），"
            "计算其成交量、笔数及占比、在分钟内的位置与时间跨度、主买占比、成交量与主买标志随序号的相关性，"
            "以及分钟内秒数的均值、标准差、偏度和峰度。\n\n"
            "参数:\n  exchtime: 一维 int64 成交时间（纳秒）\n  volume: 一维 float64 成交量\n"
            "  price: 一维 float64 成交价\n  flag: 一维 int64 主买卖标志（66 主买，83 主卖）\n\n"
            "返回:\n  (numpy.ndarray, list[str]): (分钟数, 25) float64 矩阵，按分钟升序；25 个列名。"
            "无未突破成交的分钟只有最后一列（分钟时间标记）有值。\n"
            "  列依次为未突破成交量总和及其占本分钟、上分钟的比例，笔数及占比，最后一笔、第一笔的秒数与时间跨度，"
            "时间段内总成交量、笔数及占比，主买笔数、成交量及比例，平均时间跨度，成交量、主买标志与序号的相关性，"
            "秒数的均值、标准差、偏度、峰度，分钟时间标记（分钟起点，纳秒）。\n"
            "  上一分钟指上一个有成交的分钟，中间可隔若干分钟；价格按数值相等比较，介于上分钟价格之间但未成交过的价格不算。"
            "成交量之和不大于 0 时相应比例为 NaN，样本不足（相关性与标准差需 2 笔、偏度 3 笔、峰度 4 笔）时为 NaN。\n\n"
            "错误:\n  ValueError \"输入数组长度不一致或为空\"\n  TypeError: 数组 dtype 或维数不符\n  KeyboardInterrupt：计算中按 Ctrl-C 时\n\n"
            "示例:\n"
            "  >>> m0 = 570 * 60_000_000_000                          # 09:30 的纳秒数\n"
            "  >>> t = m0 + np.array([1, 30, 61, 70, 80], dtype=np.int64) * 1_000_000_000\n"
            "  >>> vol = np.array([100.0, 200.0, 300.0, 50.0, 150.0])\n"
            "  >>> price = np.array([10.0, 10.01, 10.01, 10.02, 10.0])    # 09:31 的 10.01、10.0 未突破\n"
            "  >>> flag = np.array([66, 83, 66, 66, 83], dtype=np.int64)\n"
            "  >>> m, names = compute_non_breakthrough_stats(t, vol, price, flag)\n"
            "  >>> m.shape, names[0], names[-1]\n"
            "  ((2, 25), '未突破成交量总和', '分钟时间标记')\n"
            "  >>> m[1, [0, 1, 3, 7, 6]]            # 成交量总和、占本分钟比例、笔数、第一笔与最后一笔的秒数\n"
            "  array([450. ,   0.9,   2. ,   1. ,  20. ])",
            "exchtime", "volume", "price", "flag") {
    ArrayRef<int64_t, 1> t, f;
    ArrayRef<double, 1> v, p;
    // A bare nullptr relies on call.arg having set the Python exception itself; nothing is raised
    // here.
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::F64Arr1>(1, v) || !call.arg<kind::F64Arr1>(2, p) ||
        !call.arg<kind::I64Arr1>(3, f))
        return nullptr;
    const auto n = t.shape(0);
    // The statistics take row numbers from the time column and use them to index volume, price and
    // flag, so all four lengths have to agree. The first test makes empty input an error too.
    if (n == 0 || v.shape(0) != n || p.shape(0) != n || f.shape(0) != n)
        return raise(zb::value_error("输入数组长度不一致或为空"));
    // The columns are copied watched too.
    return ret_interruptible(
        [&]() -> zb::Result<zb::Matrix<double>> {
            // The columns live inside the callable, so the statistics work on these vectors and
            // not on the Python arrays.
            zb::breakthrough::Trades tr;
            // The chain ends at the first copy that reports false, so a partly filled tr never
            // reaches the statistics.
            if (!zb::common::copy_or_stop(t.view(), tr.time) || !zb::common::copy_or_stop(v.view(), tr.volume) ||
                !zb::common::copy_or_stop(p.view(), tr.price) || !zb::common::copy_or_stop(f.view(), tr.flag))
                return zb::common::stopped();
            return zb::breakthrough::non_breakthrough_stats(tr);
        },
        [](auto&& m) { return named_matrix({std::move(m), zb::breakthrough::column_names()}); });
}
