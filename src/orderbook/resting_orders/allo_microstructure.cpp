// Python entries of the level-anchored resting-order event features.
#include <string>
#include <vector>

#include "binding/interrupt.hpp"
#include "core/stop_token.hpp"
#include "orderbook/resting_orders/detect.hpp"
#include "orderbook/resting_orders/features.hpp"
#include "orderbook/resting_orders/inputs_py.hpp"

using namespace zb::py;
namespace al = zb::allo;

namespace {

// Turns order-book snapshots and trades into feature rows, one per detected event, for two Python
// entries. Both read their arguments into Records first, then detect events and compute features
// inside one run_interruptible call, and build the Python result after it has returned. The first
// entry gives one row per event for a plain mode and side, or a single row of means per
// combination when either option is "tris"; the second hands back the unaveraged rows of nine
// combinations. Group numbers come from positions in the mode and side lists given to the
// detector, so those lists and the names must keep the same order.
std::vector<al::FeatureRow> rows_of(const std::vector<al::AlaEvent>& events, const al::pyin::Records& r) {
    // One selector serves the whole loop, so it is built once per call and not once per event.
    al::ScanSelect sel(r.snaps, r.trades);
    std::vector<al::FeatureRow> rows;
    rows.reserve(events.size());
    const zb::common::StopToken stop = zb::common::current_stop_token();
    for (const auto& e : events) {
        // The token is looked at before each event, so a stop request waits for at most one
        // event's features.
        if (stop.stop_requested()) break;  // a stopped call's rows are dropped
        // view_of reduces the level-anchored event to the EventView that event_features takes, and
        // Gen::Level selects the matching variant.
        rows.push_back(al::event_features<al::Gen::Level>(al::view_of(e), r.snaps, r.trades, sel));
    }
    return rows;
}

// Rows of tagged events, grouped by combination number mode × nsides + side.
std::vector<std::vector<al::FeatureRow>> grouped_rows(const std::vector<al::TaggedAlaEvent>& tagged, std::size_t groups,
                                                      std::size_t nsides, const al::pyin::Records& r) {
    al::ScanSelect sel(r.snaps, r.trades);
    // groups must be the number of modes times nsides, because the index below is not
    // range-checked. A combination without events keeps an empty vector, so positions do not
    // shift.
    std::vector<std::vector<al::FeatureRow>> g(groups);
    const zb::common::StopToken stop = zb::common::current_stop_token();
    for (const auto& t : tagged) {
        if (stop.stop_requested()) break;  // a stopped call's groups are dropped
        // With three sides, mode 1 and side 2 land in group 1 * 3 + 2 = 5. An order detected under
        // several combinations has its features computed again for each of them. Within a group
        // the rows keep the order in which the detector emitted the events.
        g[t.mode * nsides + t.side].push_back(
            al::event_features<al::Gen::Level>(al::view_of(t.ev), r.snaps, r.trades, sel));
    }
    return g;
}

}  // namespace

// The 46 required arguments are five trade columns, snap_exchtime and forty book columns, so the
// optional ones start at position 46. Which of the two result shapes is returned depends on
// whether either text option equals "tris".
ZB_FUNCTION(compute_allo_microstructure_features, 46,
            "计算非对称大挂单微观结构特征\n"
            "\n"
            "在十档盘口快照中检测异常大挂单（ALA 事件），并用盘口与逐笔成交为每个事件计算 21 个特征。\n"
            "\n"
            "参数：\n"
            "- trade_exchtime: 逐笔成交时间戳（纳秒）\n"
            "- trade_price: 逐笔成交价格\n"
            "- trade_volume: 逐笔成交量\n"
            "- trade_turnover: 逐笔成交金额\n"
            "- trade_flag: 逐笔成交标志（66=主买, 83=主卖）\n"
            "- snap_exchtime: 盘口快照时间戳（纳秒）\n"
            "- bid_prc1-10: 买一到买十价格\n"
            "- bid_vol1-10: 买一到买十挂单量\n"
            "- ask_prc1-10: 卖一到卖十价格\n"
            "- ask_vol1-10: 卖一到卖十挂单量\n"
            "- detection_mode: 检测模式，\"horizontal\"、\"vertical\"、\"both\" 或 \"tris\"（默认\"both\"）\n"
            "- side_filter: 方向过滤，\"bid\"、\"ask\"、\"both\" 或 \"tris\"（默认\"both\"）\n"
            "- k1_horizontal: 横向阈值（默认2.0）\n"
            "- k2_vertical: 纵向阈值（默认5.0）\n"
            "- window_size: 纵向移动平均窗口的快照数（默认100）\n"
            "- decay_threshold: 衰减阈值，挂单量低于起始量的该比例时事件结束（默认0.5）\n"
            "\n"
            "返回：\n"
            "- (features_array, feature_names)\n"
            "- features_array: 21列特征矩阵，每行对应一个ALA事件\n"
            "- 任一选项为 \"tris\" 时：1 行矩阵，每种组合 21 列，为该组合事件特征的均值\n"
            "\n"
            "各数组参数（一维，逐笔成交五列等长，盘口 41 列与 snap_exchtime 等长；须 C 或 Fortran 连续）:\n"
            "  trade_exchtime (int64), trade_price, trade_volume, trade_turnover (float64), trade_flag (int32), snap_exchtime (int64)\n"
            "  bid_prc1, bid_prc2, bid_prc3, bid_prc4, bid_prc5, bid_prc6, bid_prc7, bid_prc8, bid_prc9, bid_prc10 (float64)\n"
            "  bid_vol1, bid_vol2, bid_vol3, bid_vol4, bid_vol5, bid_vol6, bid_vol7, bid_vol8, bid_vol9, bid_vol10 (float64)\n"
            "  ask_prc1, ask_prc2, ask_prc3, ask_prc4, ask_prc5, ask_prc6, ask_prc7, ask_prc8, ask_prc9, ask_prc10 (float64)\n"
            "  ask_vol1, ask_vol2, ask_vol3, ask_vol4, ask_vol5, ask_vol6, ask_vol7, ask_vol8, ask_vol9, ask_vol10 (float64)\n"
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
            "示例：\n"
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
            "  >>> arr, names = compute_allo_microstructure_features(tt, tp, tv, tp * tv, tf, snap_t, *book, window_size=2)\n"
            "  >>> arr.shape, names[0], arr[0, :1]\n"
            "  ((1, 21), 'M1_relative_prominence', array([20.]))",
            ZB_ALLO_ARRAY_PARAMS, "detection_mode", "side_filter", "k1_horizontal", "k2_vertical", "window_size",
            "decay_threshold") {
    al::pyin::Arrays a;
    // These match the documented defaults for a caller that leaves the two options out.
    std::string mode = "both", side = "both";
    al::pyin::Scalars sc;
    // Positions 46 and 47 hold the texts and the scalars start at 48, behind them. None is taken
    // as a value here, so passing it is a type error and does not stand for the default.
    if (!al::pyin::convert_arrays(call, a) || !call.opt<kind::Str>(46, mode, NoneIs::Value) ||
        !call.opt<kind::Str>(47, side, NoneIs::Value) || !al::pyin::convert_scalars(call, 48, sc))
        return nullptr;
    al::pyin::Records r;
    // Column lengths are compared only after all arguments have converted, so a wrong dtype is
    // reported before a length mismatch. The code below works on the records alone and not on the
    // arrays.
    if (!al::pyin::validate_and_build(a, r)) return nullptr;

    // The texts are not checked here. In the detector an unknown mode acts like "both", and an
    // unknown side yields no events, which on this path means no feature rows.
    if (mode != "tris" && side != "tris") {
        // Detection and feature computation share one interruptible call, so a stop during either
        // ends in the same empty result and partial rows do not reach Python.
        auto m = run_interruptible([&] {
            auto events = al::detect_ala_events(r.snaps, mode, side, sc.k1, sc.k2, sc.window, sc.decay);
            return al::rows_matrix(rows_of(events, r));
        });
        if (!m) return nullptr;
        // The names are built from the fixed list and not from the rows, so they are complete even
        // when no event was found.
        std::vector<std::string> names(al::ala_feature_names().begin(), al::ala_feature_names().end());
        return tuple_steal({array(std::move(*m)), list(names)});
    }
    // "tris" expands to the full list of texts, while a plain option becomes a list of one. Mode
    // "tris" with side "bid" thus gives 3 * 1 = 3 combinations and 63 columns.
    std::vector<std::string> modes, sides;
    if (mode == "tris") modes.assign(al::mode_texts().begin(), al::mode_texts().end());
    else modes = {mode};
    if (side == "tris") sides.assign(al::side_texts().begin(), al::side_texts().end());
    else sides = {side};
    // The same product sizes the groups, the matrix and the name list, which keeps each column
    // under its own name.
    const std::size_t c = modes.size() * sides.size();
    auto ran = run_interruptible([&] {
        auto tagged = al::detect_ala_events_all_combinations(r.snaps, modes, sides, sc.k1, sc.k2, sc.window, sc.decay);
        return grouped_rows(tagged, c, sides.size(), r);
    });
    if (!ran) return nullptr;
    const auto& groups = *ran;
    // Filled with 0.0 so that a combination without events shows zeros in its columns.
    zb::Matrix<double> m(1, c * al::kFeatures, 0.0);
    std::vector<std::string> names;
    for (std::size_t g = 0; g < c; ++g) {
        for (std::size_t j = 0; j < static_cast<std::size_t>(al::kFeatures); ++j) {
            // Skips the mean of an empty group, which would divide by a count of zero.
            if (groups[g].empty()) continue;
            // Negative zero is the neutral start of a floating-point sum: adding only -0.0 values
            // leaves -0.0, where a start of 0.0 would change the sign.
            double s = -0.0;
            // Rows enter the sum unfiltered, so a single NaN among the events makes the whole mean
            // of that column NaN before finite_or_zero sees it.
            for (const auto& row : groups[g]) s += row[j];
            // Group g owns a contiguous run of columns: with 21 features, feature 4 of group 2
            // sits in column 2 * 21 + 4 = 46.
            m(0, g * al::kFeatures + j) = al::finite_or_zero(s / static_cast<double>(groups[g].size()));
        }
        // Undoes the group number of grouped_rows: with three sides, g = 5 gives mode 5 / 3 = 1
        // and side 5 % 3 = 2. Names are appended for empty groups too, otherwise later names would
        // slide onto the wrong columns.
        for (auto& nm : al::composed_names(modes[g / sides.size()], sides[g % sides.size()])) names.push_back(nm);
    }
    return tuple_steal({array(std::move(m)), list(names)});
}

// Scans every pairing of mode and side in one detector call, which computes the trigger flags once
// and reuses them for each pairing. With no text options in the signature, the scalars directly
// follow the 46 arrays.
ZB_FUNCTION(compute_allo_microstructure_features_tris_expanded, 46,
            "计算非对称大挂单微观结构特征 - tris扩展版本\n"
            "\n"
            "相当于 detection_mode=\"tris\" 且 side_filter=\"tris\"，但不取均值：返回 9 种组合各自全部事件的原始特征矩阵。\n"
            "\n"
            "参数：\n"
            "- trade_exchtime, trade_price, trade_volume, trade_turnover, trade_flag: 逐笔成交各列（flag 66=主买, 83=主卖）\n"
            "- snap_exchtime, bid_prc1-10, bid_vol1-10, ask_prc1-10, ask_vol1-10: 十档盘口快照各列\n"
            "- k1_horizontal: 横向阈值（默认2.0）\n"
            "- k2_vertical: 纵向阈值（默认5.0）\n"
            "- window_size: 纵向移动平均窗口的快照数（默认100）\n"
            "- decay_threshold: 衰减阈值（默认0.5）\n"
            "\n"
            "返回：\n"
            "- (feature_arrays, feature_names_arrays)\n"
            "- feature_arrays: 9 个 float64 数组的列表，每个形状为 (该组合事件数, 21)\n"
            "- feature_names_arrays: 9 个列表，每个含该组合的 21 个列名（模式_方向_特征名）\n"
            "\n"
            "9种组合的顺序：\n"
            "0. (horizontal, bid)\n"
            "1. (horizontal, ask)\n"
            "2. (horizontal, both)\n"
            "3. (vertical, bid)\n"
            "4. (vertical, ask)\n"
            "5. (vertical, both)\n"
            "6. (both, bid)\n"
            "7. (both, ask)\n"
            "8. (both, both)\n"
            "\n"
            "各数组参数（一维，逐笔成交五列等长，盘口 41 列与 snap_exchtime 等长；须 C 或 Fortran 连续）:\n"
            "  trade_exchtime (int64), trade_price, trade_volume, trade_turnover (float64), trade_flag (int32), snap_exchtime (int64)\n"
            "  bid_prc1, bid_prc2, bid_prc3, bid_prc4, bid_prc5, bid_prc6, bid_prc7, bid_prc8, bid_prc9, bid_prc10 (float64)\n"
            "  bid_vol1, bid_vol2, bid_vol3, bid_vol4, bid_vol5, bid_vol6, bid_vol7, bid_vol8, bid_vol9, bid_vol10 (float64)\n"
            "  ask_prc1, ask_prc2, ask_prc3, ask_prc4, ask_prc5, ask_prc6, ask_prc7, ask_prc8, ask_prc9, ask_prc10 (float64)\n"
            "  ask_vol1, ask_vol2, ask_vol3, ask_vol4, ask_vol5, ask_vol6, ask_vol7, ask_vol8, ask_vol9, ask_vol10 (float64)\n"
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
            "示例：\n"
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
            "  >>> arrays, names = compute_allo_microstructure_features_tris_expanded(tt, tp, tv, tp * tv, tf, snap_t, *book, window_size=2)\n"
            "  >>> [a.shape[0] for a in arrays]                            # 各组合的事件数（卖方没有大单）\n"
            "  [1, 0, 1, 1, 0, 1, 1, 0, 1]\n"
            "  >>> names[4][0]\n"
            "  'vertical_ask_M1_relative_prominence'",
            ZB_ALLO_ARRAY_PARAMS, "k1_horizontal", "k2_vertical", "window_size", "decay_threshold") {
    al::pyin::Records r;
    al::pyin::Scalars sc;
    // A failed conversion or length check returns here, before any detection has started.
    if (!al::pyin::read_arrays_and_scalars(call, r, sc)) return nullptr;
    // The order of these two lists decides the order of the returned matrices: the mode changes
    // slowest and the side fastest, as in the table of the docstring.
    std::vector<std::string> modes(al::mode_texts().begin(), al::mode_texts().end());
    std::vector<std::string> sides(al::side_texts().begin(), al::side_texts().end());
    auto ran = run_interruptible([&] {
        auto tagged = al::detect_ala_events_all_combinations(r.snaps, modes, sides, sc.k1, sc.k2, sc.window, sc.decay);
        // The literals 9 and 3 stand for three modes times three sides. They must change together
        // with mode_texts and side_texts, or the group index runs past the vector or mixes
        // combinations.
        return al::expanded_result(grouped_rows(tagged, 9, 3, r));
    });
    if (!ran) return nullptr;
    // The groups are moved out because ran is not used again.
    return al::pyin::expanded_to_py(std::move(*ran));
}
