// Python entry of the daily theme cluster factors.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/themes/theme_args.hpp"
#include "factor/themes/theme_cluster_factors.hpp"

using namespace zb::py;

// Turns seven positional Python arguments into C++ values, wraps the arrays as strided views and
// hands them to theme_cluster_factors_daily, whose matrix becomes the returned array. A failed
// conversion ends the call before any computing. Shapes, day counts and the empty features list
// are not looked at here: the daily function checks them and reports through its Result. The array
// references live in this entry's scope and have to outlast the views and the computation that
// reads through them.
ZB_FUNCTION(theme_cluster_factors, 7,
            "主题聚类因子：每个交易日按日度特征对股票做 k-means 聚类（k-means++ 初始化，固定种子 42+1000r 的十次重启，取惯性最小者），逐日对齐聚类编号，再为最后一日的每只股票计算其主题因子。\n"
            "\n"
            "参数:\n"
            "  features_list: 二维 float64 数组的序列，按日期升序，每个 n_stocks × n_features（至少 4 列），列顺序为\n"
            "    daily_return, intraday_vol, log_total_amt, act_buy_ratio, log_avg_trade_amt, min_ret_skew,\n"
            "    up_tick_ratio, bid_size1_mean, ask_size1_mean, vwap_diff, last_bid_vol1, last_ask_vol1；聚类使用全部列\n"
            "  micro_metrics_list: 二维 float64 数组的序列（可为空），与 features_list 同序，每个 n_stocks × n_micro，\n"
            "    建议列顺序 act_buy_ratio, bid_ask_imbalance, vol_per_trade, spread_ratio, depth_imbalance,\n"
            "    vwap_deviation, act_buy_vol_ratio, big_order_ratio；只读取最后两日\n"
            "  k: 每日聚类数（k=0 视为 1；有效行少于 k 时取有效行数）\n"
            "  align_method: \"hungarian\"（中心距离最小代价匹配）或 \"overlap\"（成员重合度贪心匹配）；其他取值按 hungarian\n"
            "  distance_metric: \"euclidean\" 或 \"cosine\"（另支持 \"mahalanobis\"）；其他取值按 euclidean\n"
            "  distance_threshold: >0 时（仅 hungarian）与前一日所有中心都较远的聚类获得新编号；<=0 不启用\n"
            "  lookback: 回看窗口天数\n"
            "\n"
            "返回:\n"
            "  n_stocks × (16 + 2·n_micro) 的 float64 数组，无值处为 NaN。列依次为\n"
            "  F4 theme_return_mean, F5 yesterday_theme_return, F6 theme_return_trend, F7 theme_size,\n"
            "  F8 theme_amount, F9 theme_return, F10 theme_act_buy_ratio, F11 return_rank_in_theme,\n"
            "  F12 distance_to_center, F13 switch_direction, F14 switch_strength, F21 theme_entropy,\n"
            "  F23 theme_heat, F24 theme_momentum_persistence, F25 theme_diffusion, F26 leader_stability，\n"
            "  随后每个微观指标 j 两列：F17_x 相对主题均值的偏离、F18_x 偏离相对前一日的变化。\n"
            "\n"
            "说明:\n"
            "  对齐后的编号只指向前一日自身的聚类编号（不跨日链接），因此三日以上时切换与熵比较的是相隔一日的编号；\n"
            "  distance_to_center 读取对齐编号所在行的最后一日聚类中心；匈牙利匹配中未配对的聚类编号为 0。\n"
            "  没有有效行的交易日不参与聚类（所有编号为 -1），其因子为 NaN，不影响其他交易日。\n"
            "\n"
            "错误:\n"
            "  ValueError \"features_list不能为空\"；\"股票数不一致: ...\"\n"
            "  TypeError：参数类型不符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  ValueError \"特征列数不足: 至少需要 4 列, 实际 <d>\"；\"特征列数不一致: ...\"；\"微观指标矩阵形状不一致: ...\"\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(7)\n"
            "  >>> feats = [rng.normal(size=(40, 12)) for _ in range(3)]      # 三个交易日、40 只股票的日度特征\n"
            "  >>> micro = [rng.normal(size=(40, 2)) for _ in range(3)]       # 两列微观指标\n"
            "  >>> f = theme_cluster_factors(feats, micro, 4, \"hungarian\", \"euclidean\", -1.0, 2)\n"
            "  >>> f.shape                                  # 16 个主题因子 + 每个微观指标两列\n"
            "  (40, 20)",
            "features_list", "micro_metrics_list", "k", "align_method", "distance_metric", "distance_threshold",
            "lookback") {
    // The views built below are made from these references, so both vectors must stay in scope and
    // unchanged until ret_interruptible has returned.
    std::vector<ArrayRef<double, 2>> feats, micro;
    uint64_t k = 0, lookback = 0;
    std::string align, metric;
    double threshold = 0.0;
    // The slot numbers follow the order of the parameter names above, so moving a parameter means
    // changing both. The || chain stops at the first failure: a bad k in slot 2 returns before
    // align_method is read. Returning nullptr tells Python that an exception is pending.
    if (!call.arg<kind::List<kind::F64Arr2>>(0, feats) || !call.arg<kind::List<kind::F64Arr2>>(1, micro) ||
        !call.arg<kind::U64>(2, k) || !call.arg<kind::Str>(3, align) || !call.arg<kind::Str>(4, metric) ||
        !call.arg<kind::Float>(5, threshold) || !call.arg<kind::U64>(6, lookback))
        return nullptr;
    // One view per day in the caller's order, which carries the dates: the last entry is the day
    // whose factors are computed. An empty micro list gives an empty m, which the daily function
    // accepts as no micro metrics.
    const auto f = zb::theme::views_of(feats), m = zb::theme::views_of(micro);
    // The first callable computes and may yield an error instead of a matrix. The second takes a
    // plain matrix, so it has no error case to handle. The captures are by reference, which relies
    // on the computation ending before this function returns.
    return ret_interruptible(
        [&] { return zb::theme::theme_cluster_factors_daily(f, m, k, align, metric, threshold, lookback); },
        [](zb::Matrix<double>&& r) { return array(std::move(r)); });
}
