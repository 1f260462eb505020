// Python entry of the integer small-peak features.
#include <string>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "orderbook/small_peaks/small_peaks.hpp"

using namespace zb::py;

// Checks the eleven arrays from Python, infers the price tick from the trades and returns the
// feature matrix with its column names. Arguments are converted in parameter order, then emptiness
// and shapes are checked before anything is computed, because the computation indexes its inputs
// without checking lengths. Tick inference and features run together as one interruptible task
// that hands back either a matrix or an error value. That error is turned into a Python exception
// only after the task has ended.
ZB_FUNCTION(compute_integer_small_peak_features, 11, "整数价位小峰特征：把一只股票一段时间的逐笔成交和十档盘口快照变成每个快照 91 个特征（及列名），描述四类信息:\n"
            "  小峰与小谷：最新价是居中五个快照内的最高（最低）价，且其后 10 个快照内下跌（上涨）至少两个价位；\n"
            "  十档盘口形态：近、中、远档的挂单分布、最大挂单所在档、挂在最新价附近的量；\n"
            "  每个快照之后成交的主动买卖构成（成交归入不早于它 3 秒内的最近快照）；\n"
            "  最新价与整数价位（2、3、4、5 个价位或由区间价格范围导出的步长的整数倍）的接近程度。\n"
            "价位（tick）由成交价推断：相邻不同成交价的最小差。部分特征向后看（后 10 或 20 个快照），描述的是整段数据，不是逐笔\n"
            "可用的因果特征。非有限的值一律存为 0.0。在调用线程上计算。\n"
            "\n"
            "参数:\n"
            "  trade_exchtime: 一维 int64 数组 (m,)，成交时间（纳秒，升序）\n"
            "  trade_price: 一维 float64 数组 (m,)，成交价（只用于推断价位）\n"
            "  trade_volume: 一维 float64 数组 (m,)，成交量\n"
            "  trade_turnover: 一维 float64 数组 (m,)，成交额\n"
            "  trade_flag: 一维 int32 数组 (m,)，66 主动买、83 主动卖，其他值两者都不算\n"
            "  market_exchtime: 一维 int64 数组 (n,)，快照时间（纳秒，升序，与成交同一时钟）\n"
            "  market_last_prc: 一维 float64 数组 (n,)，快照最新价\n"
            "  ask_prc: float64 数组 (n, 10)，卖 1 至卖 10 价（0 视为缺失）\n"
            "  ask_vol: float64 数组 (n, 10)，卖档挂单量\n"
            "  bid_prc: float64 数组 (n, 10)，买 1 至买 10 价\n"
            "  bid_vol: float64 数组 (n, 10)，买档挂单量\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names)：matrix 为 float64 数组 (n, 91)，每个快照一行，全部有限；names 为 91 个列名的 list（第 0 列\n"
            "  \"peak_context_smooth\"，第 43 列起为 tick_2 等六族整数价位特征）；n = 0 时为 (0, 91)\n"
            "\n"
            "错误:\n"
            "  ValueError \"trade 数据不能为空\"；\"trade 输入数组长度不一致\"；\"market 输入数组长度不一致\"\n"
            "  ValueError \"盘口矩阵形状必须是 (n_snapshots, 10)\"；\"无法从 trade_price 中推断有效 tick_size\"\n"
            "  TypeError：数组维数或 dtype 不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> n = 20                                                    # 每 3 秒一个快照，每个快照后 1 秒一笔成交\n"
            "  >>> mt = np.arange(n, dtype=np.int64) * 3_000_000_000\n"
            "  >>> last = 10 + 0.01 * np.array([0, 1, 2, 3, 4, 3, 2, 1, 1, 2, 3, 3, 2, 1, 0, 1, 2, 3, 4, 5], dtype=float)\n"
            "  >>> tt, tv = mt + 1_000_000_000, np.full(n, 100.0)\n"
            "  >>> tf = np.where(np.arange(n) % 2 == 0, 66, 83).astype(np.int32)\n"
            "  >>> ask_p = last[:, None] + 0.01 * np.arange(1, 11)\n"
            "  >>> bid_p = last[:, None] - 0.01 * np.arange(10)\n"
            "  >>> vol = np.full((n, 10), 500.0)\n"
            "  >>> m, names = compute_integer_small_peak_features(tt, last, tv, last * tv, tf, mt, last, ask_p, vol, bid_p, vol)\n"
            "  >>> m.shape, names[0], names[43]\n"
            "  ((20, 91), 'peak_context_smooth', 'tick_2_roundness')\n"
            "  >>> np.round(m[:6, names.index(\"peak_event_smooth\")], 3)      # 下标 4 的快照是小峰\n"
            "  array([0.  , 0.  , 0.  , 0.  , 0.2 , 0.16])", "trade_exchtime", "trade_price", "trade_volume",
            "trade_turnover", "trade_flag", "market_exchtime", "market_last_prc", "ask_prc", "ask_vol", "bid_prc",
            "bid_vol") {
    ArrayRef<int64_t, 1> tt, mt;
    ArrayRef<double, 1> tp, tv, tu, lp;
    ArrayRef<int32_t, 1> tf;
    ArrayRef<double, 2> ap, av, bp, bv;
    // The chain stops at the first argument that fails, so the exception belongs to the earliest
    // bad parameter and later ones are not looked at.
    if (!call.arg<kind::I64Arr1>(0, tt) || !call.arg<kind::F64Arr1>(1, tp) || !call.arg<kind::F64Arr1>(2, tv) ||
        !call.arg<kind::F64Arr1>(3, tu) || !call.arg<kind::I32Arr1>(4, tf) || !call.arg<kind::I64Arr1>(5, mt) ||
        !call.arg<kind::F64Arr1>(6, lp) || !call.arg<kind::F64Arr2>(7, ap) || !call.arg<kind::F64Arr2>(8, av) ||
        !call.arg<kind::F64Arr2>(9, bp) || !call.arg<kind::F64Arr2>(10, bv))
        return nullptr;
    // Built ahead of the checks because both successful returns use it: the empty result and the
    // full one.
    const auto names = zb::small_peaks::column_names();
    const auto m = tt.shape(0), n = mt.shape(0);
    // Tested before the snapshot count, so a call with neither trades nor snapshots raises this
    // error instead of returning an empty matrix.
    if (m == 0) return raise(zb::value_error("trade 数据不能为空"));
    // Returns before the length checks below, so with no snapshots mismatched trade columns go
    // unreported. It also keeps n = 0 away from small_peak_features, whose trade alignment reads
    // snapshot 0 unconditionally.
    if (n == 0) return tuple_steal({array(zb::Matrix<double>(0, zb::small_peaks::kColumns)), list(names)});
    if (tp.shape(0) != m || tv.shape(0) != m || tu.shape(0) != m || tf.shape(0) != m)
        return raise(zb::value_error("trade 输入数组长度不一致"));
    if (lp.shape(0) != n) return raise(zb::value_error("market 输入数组长度不一致"));
    // Each book matrix needs one row per snapshot and exactly ten levels, since the feature pass
    // reads columns 0 to 9 of every row.
    for (const auto* a : {&ap, &av, &bp, &bv})
        if (a->shape(0) != n || a->shape(1) != 10) return raise(zb::value_error("盘口矩阵形状必须是 (n_snapshots, 10)"));
    // Filled by position, so the order must follow the fields of Inputs. Swapping two entries of
    // the same type, such as ask and bid prices, would still compile and quietly exchange the two
    // sides.
    const zb::small_peaks::Inputs in{tt.view(), tp.view(), tv.view(), tu.view(), tf.view(), mt.view(),
                                     lp.view(), ap.view(), av.view(), bp.view(), bv.view()};
    // The tick size and the features, watched for Ctrl-C.
    auto done = run_interruptible([&]() -> zb::Result<zb::Matrix<double>> {
        // A failed inference, for instance when all trades have one price, ends the task here; the
        // features divide by the tick and need it to be positive.
        auto tick = zb::small_peaks::infer_tick(in.trade_price);
        if (!tick) return tick.error();
        return zb::small_peaks::small_peak_features(in, *tick);
    });
    // Two layers are unwrapped in turn: an empty outer value means that the run produced no result
    // and nothing more is raised here, while the inner one holds an error from the computation
    // itself.
    if (!done) return nullptr;
    if (!*done) return raise(done->error());
    auto& out = done->value();
    // Names and columns are listed in two separate places, and this catches a column added to just
    // one of them. It compares counts only, so two columns swapped in order would pass.
    if (out.cols != names.size())
        return raise({zb::ErrKind::RuntimeError, "特征列数量不匹配: names=" + std::to_string(names.size()) +
                                                     ", values=" + std::to_string(out.cols)});
    return tuple_steal({array(std::move(out)), list(names)});
}
