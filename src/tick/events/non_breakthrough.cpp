// Python entry of the non-breakthrough minute statistics.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/stoppable_copy.hpp"
#include "tick/events/non_breakthrough.hpp"

using namespace zb::py;

ZB_FUNCTION(compute_non_breakthrough_stats, 4,
            "按自然分钟统计未突破上一分钟价格的成交。\n\n"
            "对每个有成交的分钟（第一分钟除外），取价格等于上一个有成交分钟内某笔成交价的成交（未突破成交），"
            "计算其成交量、笔数及占比、在分钟内的位置与时间跨度、主买占比、成交量与主买标志随序号的相关性，"
            "以及分钟内秒数的均值、标准差、偏度和峰度。\n\n"
            "参数:\n  exchtime: 一维 int64 成交时间（纳秒）\n  volume: 一维 float64 成交量\n"
            "  price: 一维 float64 成交价\n  flag: 一维 int64 主买卖标志（66 主买，83 主卖）\n\n"
            "返回:\n  (numpy.ndarray, list[str]): (分钟数, 25) float64 矩阵，按分钟升序；25 个列名。"
            "无未突破成交的分钟只有最后一列（分钟时间标记）有值。",
            "exchtime", "volume", "price", "flag") {
    ArrayRef<int64_t, 1> t, f;
    ArrayRef<double, 1> v, p;
    if (!call.arg<kind::I64Arr1>(0, t) || !call.arg<kind::F64Arr1>(1, v) || !call.arg<kind::F64Arr1>(2, p) ||
        !call.arg<kind::I64Arr1>(3, f))
        return nullptr;
    const auto n = t.shape(0);
    if (n == 0 || v.shape(0) != n || p.shape(0) != n || f.shape(0) != n)
        return raise(zb::value_error("输入数组长度不一致或为空"));
    // The columns are copied off the calling thread too.
    return ret_interruptible(
        [&]() -> zb::Result<zb::Matrix<double>> {
            zb::breakthrough::Trades tr;
            if (!zb::common::copy_or_stop(t.view(), tr.time) || !zb::common::copy_or_stop(v.view(), tr.volume) ||
                !zb::common::copy_or_stop(p.view(), tr.price) || !zb::common::copy_or_stop(f.view(), tr.flag))
                return zb::common::stopped();
            return zb::breakthrough::non_breakthrough_stats(tr);
        },
        [](auto&& m) { return named_matrix({std::move(m), zb::breakthrough::column_names()}); });
}
