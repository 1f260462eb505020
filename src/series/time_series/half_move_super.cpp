// Python entry of the parallel half-extreme member.
#include "series/time_series/half_move_super.hpp"

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/time_series/half_move_args.hpp"

using namespace zb::py;

// Reads the five arguments into one HalfMoveArgs, arms the deadline, and runs half_super_run on
// views of the caller's arrays. That run builds the window table once, then fills the result in
// blocks of 512 trades, testing the deadline between blocks and at each index divisible by 100.
// With 1000 trades the blocks are 0–511 and 512–999.
ZB_FUNCTION(super_find_half_extreme_time, 2,
            "并行半极值时间：目标与 fast_find_half_extreme_time 相同；先为全部成交建立窗口表，再以每块 512 笔在进程级默认线程池（大小取 ZEMBRA_NUM_THREADS 或 CPU 数）上并行计算；二分查找未找到时再顺序扫描窗口取第一笔达到一半的成交。结果与线程数无关。\n"
            "\n"
            "参数:\n"
            "  times: 一维 float64 时间戳数组（纳秒）\n"
            "  prices: 一维 float64 价格数组，长度不小于 times\n"
            "  time_window: 窗口长度（秒），默认 5.0\n"
            "  direction: \"pos\"、\"neg\" 或其他字符串（默认 \"ignore\"）\n"
            "  timeout_seconds: 时间上限（秒），None 表示不限；超时（即使已算出部分结果）返回全 NaN 列表\n"
            "\n"
            "返回:\n"
            "  float 列表，每笔成交一个值（秒）：窗口内无后续成交或未找到时为 time_window，价格非有限时为 NaN\n"
            "\n"
            "同族四个函数的区别（参数与结果形式相同，同一笔成交三种半极值形式可能给出不同的时间）:\n"
            "  find_half_energy_time：涨跌幅取窗口终点（time_window 秒后第一笔价格有限的成交）相对 p0 的变化，顺序扫描首笔达到一半的成交\n"
            "  find_half_extreme_time：涨跌幅取窗口内的最大涨幅或跌幅，顺序扫描，总是第一次达到一半的成交；要确切的首次时间时用它\n"
            "  fast_find_half_extreme_time：目标同 find_half_extreme_time，在窗口内二分查找，可能返回较晚的成交或找不到（记为 time_window）\n"
            "  super_find_half_extreme_time：目标同上，二分查找找不到时再顺序扫描，并在进程级线程池上并行；长序列上求速度用它\n"
            "\n"
            "错误:\n"
            "  TypeError：参数类型不符（times、prices 须为一维 float64 数组，time_window 为数，direction 为字符串）\n"
            "  ValueError \"prices 的长度 (<m>) 小于 times 的长度 (<n>)\"\n"
            "  此外不做校验：窗口不检查，未知的 direction 按 \"ignore\" 处理；超时不是错误，返回全 NaN 列表\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> times = np.array([0.0, 0.2, 0.5, 1.0, 1.5, 3.0]) * 1e9\n"
            "  >>> prices = np.array([10.0, 10.1, 10.2, 10.1, 10.0, 10.3])\n"
            "  >>> np.round(super_find_half_extreme_time(times, prices, 1.0), 3).tolist()\n"
            "  [0.2, 0.3, 0.5, 0.5, 1.0, 1.0]",
            "times", "prices", "time_window", "direction", "timeout_seconds") {
    zb::common::Deadline deadline;
    zb::ts::HalfMoveArgs a;
    // On false the Python exception is already set, so a bare nullptr is enough. Passing also
    // guarantees prices is at least as long as times, which the run relies on because it indexes
    // both by trade.
    if (!zb::ts::read_half_move_args(call, a)) return nullptr;
    deadline.set_limit(a.timeout);
    // The lambda borrows a and deadline by reference and the views point into arrays held by a, so
    // both must outlive this call.
    auto r = run_interruptible([&] { return zb::ts::half_super_run(a.times.view(), a.prices.view(), a.tw, zb::ts::half_direction_code(a.direction),
                                       deadline); });
    // Empty only when an exception is pending; a timeout still yields a full list.
    if (!r) return nullptr;
    return list(std::move(*r));
}
