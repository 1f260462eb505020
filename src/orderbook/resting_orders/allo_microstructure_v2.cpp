// Python entry of the price-anchored resting-order event features.
#include <vector>

#include "binding/interrupt.hpp"

#include "orderbook/resting_orders/features.hpp"
#include "orderbook/resting_orders/inputs_py.hpp"
#include "orderbook/resting_orders/detect_v2.hpp"

using namespace zb::py;
namespace al = zb::allo;

// Detects large orders tied to a price, not to a book level, and returns one feature matrix for
// each of nine mode and side combinations. The arguments become records and scalars first; one
// interruptible call then detects the events, builds the selector, computes the grouped features
// and shapes the result. Python objects are made only after that call has succeeded. The detector
// receives no mode or side lists, since the split into combinations is left to anchored_groups.
ZB_FUNCTION(compute_allo_microstructure_features_tris_expanded_v2, 46,
            "计算非对称大挂单微观结构特征 v2 - 价格锚定版本\n"
            "\n"
            "在十档盘口快照中检测异常大挂单事件，对全部 9 种 (检测模式, 方向) 组合给出每个事件的 21 个特征。事件锚定在价格上：\n"
            "大单以其价格（0.0001 网格）识别，之后在每个快照中按价格查找（不论移到哪一档），挂单量衰减、价格离开十档或数据结束时\n"
            "事件结束；纵向检验与同一价格此前的挂单量比较。结果中的非有限值存为 0.0。\n"
            "\n"
            "各数组参数（一维，逐笔成交五列等长，盘口 41 列与 snap_exchtime 等长；须 C 或 Fortran 连续）:\n"
            "  trade_exchtime (int64), trade_price, trade_volume, trade_turnover (float64), trade_flag (int32), snap_exchtime (int64)\n"
            "  bid_prc1, bid_prc2, bid_prc3, bid_prc4, bid_prc5, bid_prc6, bid_prc7, bid_prc8, bid_prc9, bid_prc10 (float64)\n"
            "  bid_vol1, bid_vol2, bid_vol3, bid_vol4, bid_vol5, bid_vol6, bid_vol7, bid_vol8, bid_vol9, bid_vol10 (float64)\n"
            "  ask_prc1, ask_prc2, ask_prc3, ask_prc4, ask_prc5, ask_prc6, ask_prc7, ask_prc8, ask_prc9, ask_prc10 (float64)\n"
            "  ask_vol1, ask_vol2, ask_vol3, ask_vol4, ask_vol5, ask_vol6, ask_vol7, ask_vol8, ask_vol9, ask_vol10 (float64)\n"
            "参数（标量）:\n"
            "  k1_horizontal: float，横向阈值（默认 2.0）\n"
            "  k2_vertical: float，纵向阈值（默认 5.0）\n"
            "  window_size: 非负 int，纵向比较的历史快照数（默认 100）\n"
            "  decay_threshold: float，衰减阈值，挂单量低于起始量的该比例时事件结束（默认 0.5）\n"
            "\n"
            "返回:\n"
            "  tuple (feature_arrays, feature_names_arrays)，与 compute_allo_microstructure_features_tris_expanded 相同：9 个 float64 数组\n"
            "  (该组合事件数, 21) 的 list 和 9 个各含 21 个列名的 list，组合顺序为 (horizontal, bid) … (both, both)\n"
            "\n"
            "同族函数的区别:\n"
            "  compute_allo_microstructure_features：按档位跟踪事件，一次给出一种 (检测模式, 方向) 组合的特征（或 \"tris\" 时的组合均值）\n"
            "  compute_allo_microstructure_features_tris_expanded：按档位跟踪，一次给出全部 9 种组合各自的事件特征\n"
            "  compute_allo_microstructure_features_tris_expanded_v2：价格锚定，大单以其价格（0.0001 网格）识别，价格移到别的档位仍是同一事件；\n"
            "    纵向检验与同一价格的历史量比较；非有限值存为 0.0\n"
            "  compute_allo_microstructure_features_tris_expanded_v3：与 v2 规则相同、结果相同，用累计价格索引和二分查找加速；数据量大时用它\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"；TypeError：数组 dtype 不符或可选参数类型不符（None 亦然）\n"
            "  ValueError \"逐笔成交数据各列长度不一致\"；\"盘口快照数据各列长度不一致\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> n = 5                                                   # 5 个快照（每 3 秒），买二档在第 2 个快照起挂出大单\n"
            "  >>> snap_t = np.arange(n, dtype=np.int64) * 3_000_000_000\n"
            "  >>> bp = np.tile(10.00 - 0.01 * np.arange(10), (n, 1))\n"
            "  >>> ap = np.tile(10.01 + 0.01 * np.arange(10), (n, 1))\n"
            "  >>> bv, av = np.full((n, 10), 100.0), np.full((n, 10), 100.0)\n"
            "  >>> bv[2:, 1] = [2000.0, 1500.0, 800.0]\n"
            "  >>> book = [m[:, k].copy() for m in (bp, bv, ap, av) for k in range(10)]   # bid_prc1..10, bid_vol1..10, ...\n"
            "  >>> tt = np.array([2, 7, 8, 10, 13], dtype=np.int64) * 1_000_000_000\n"
            "  >>> tp = np.array([10.02, 10.00, 10.01, 9.99, 10.00])\n"
            "  >>> tv = np.array([5.0, 10.0, 20.0, 30.0, 10.0])\n"
            "  >>> tf = np.array([66, 83, 66, 83, 83], dtype=np.int32)\n"
            "  >>> arrays, names = compute_allo_microstructure_features_tris_expanded_v2(tt, tp, tv, tp * tv, tf, snap_t, *book,\n"
            "  ...                                                                       window_size=2)\n"
            "  >>> [a.shape[0] for a in arrays]\n"
            "  [1, 0, 1, 1, 0, 1, 1, 0, 1]",
            ZB_ALLO_ARRAY_PARAMS, "k1_horizontal", "k2_vertical", "window_size", "decay_threshold") {
    // Filled once by the reader below and then captured by reference, so both objects have to
    // outlive the interruptible call.
    al::pyin::Records r;
    al::pyin::Scalars sc;
    // The scalars follow the 46 arrays directly, as this entry has no text options. On failure
    // nullptr goes back to Python before any work is done.
    if (!al::pyin::read_arrays_and_scalars(call, r, sc)) return nullptr;
    auto ran = run_interruptible([&] {
        // With a decay of 0.5, an order that starts at 2000 lives on at 1500 and ends at 800,
        // below the limit of 1000. The window counts the earlier snapshots for the vertical test,
        // which compares volumes at the same price.
        auto events = al::detect_anchored_events(r.snaps, sc.k1, sc.k2, sc.window, sc.decay);
        // This selector goes through the records one by one and does not rely on sorted
        // timestamps, so snapshots and trades may come in any time order. The price is a scan
        // where an index could use binary search.
        al::ScanSelect sel(r.snaps, r.trades);
        // Gen::Price selects the feature variant that belongs to price-anchored events. The
        // selector is local to the lambda, so the groups must be complete before it returns.
        return al::expanded_result(al::anchored_groups<al::Gen::Price>(events, r.snaps, r.trades, sel));
    });
    // An interrupted or failed run leaves no value, and nothing partial is returned.
    if (!ran) return nullptr;
    return al::pyin::expanded_to_py(std::move(*ran));
}
