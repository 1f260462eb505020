// Python entry of the first-generation trade-sequence pattern features.
#include "binding/interrupt.hpp"
#include "tick/pattern_features/pattern_features.hpp"
#include "tick/pattern_features/trade_arguments_py.hpp"

using namespace zb::py;

// Carries one Python call from argument arrays to a four-part result. The arguments are converted
// into a local holder, spans taken from it are placed in a PatternInputs, and the Python-free
// pattern_features does the numeric work inside an interruptible wrapper. A failing step leaves
// through nullptr, the C API's sign that an exception is pending. The steps must keep this order,
// because each reads what the one before it filled in. The column counts, names and summary sizes
// quoted in the docstring follow from pattern_features and have to change along with it.
ZB_FUNCTION(calculate_microstructure_pattern_features, 6,
            "主函数：计算微观结构模式差异特征序列\n"
            "\n"
            "把一段逐笔成交变成每笔一行的特征矩阵：每列是一条序列在一种度量、一种窗口比较下，该行处两个窗口之间的距离；窗口取不到的行为 NaN。另给出每列最小、最大值所在位置的摘要。\n"
            "\n"
            "三代函数的区别（参数与结果形状相同，列各不相同）:\n"
            "  calculate_microstructure_pattern_features：81 列；数值序列 order_id_gap、volume、turnover（同 volume）、price_change、is_buy_flag，各用 mean_diff、variance_ratio、dtw；\n"
            "    另有成交量与编号差的滚动直方图（wasserstein、js_divergence、ks_stat）、滚动名次序列与价格方向符号（edit_dist、jaccard）；\n"
            "    每种度量配三种比较：moving_split（此前全部对此后全部）、adjacent_roll（相邻两个 window_size 块）、cumul_vs_marginal（此前全部对最近 marginal_window 笔）\n"
            "  calculate_microstructure_pattern_features_optimized：55 列；数值窗口有界（moving_split 取前后各至多 window_size 笔，cumul_vs_marginal 取至多 2·marginal_window 笔），\n"
            "    dtw 为逐点欧氏距离，没有方向族，最后一列为价格变动的方差比；另收 dtw_band_width（不影响结果）；大数据量时更快\n"
            "  calculate_microstructure_pattern_features_v2：43 列；序列为 trade_density、trade_rhythm、order_id_parity、order_id_tail、ten_buy_ratio 等八个，方法为\n"
            "    cumulative_vs_immediate、symmetric_expansion、exponential_weighted 等；histogram_bins 不使用\n"
            "  三者的数值互不相同，按研究需要的列选用。\n"
            "\n"
            "参数:\n"
            "  trade_times: 一维 int64 C 连续数组，成交时间（纳秒）；其长度为结果行数\n"
            "  trade_prices: 一维 float64 C 连续数组，成交价\n"
            "  trade_volumes: 一维 float64 C 连续数组，成交量\n"
            "  trade_flags: 一维 int32 C 连续数组，66 为主动买，其他值都不算买\n"
            "  trade_bid_orders, trade_ask_orders: 一维 int64 C 连续数组，买单与卖单编号\n"
            "  window_size: 非负 int，滚动窗口与相邻块的宽度，默认 100\n"
            "  histogram_bins: 非负 int，每个位置直方图的箱数，默认 10\n"
            "  marginal_window: 非负 int，边际窗口宽度，默认 50\n"
            "\n"
            "返回:\n"
            "  tuple (matrix, names, summary_values, summary_labels)：matrix 为 float64 (len(trade_times), 81)，names 为 81 个列名；\n"
            "  summary_values、summary_labels: 每列 6 个值——该列最小值所在行与最大值所在行各自的 time_diff、vol_ratio_diff、buy_ratio_diff（该行之前与之后的时间、成交量、主买占比之差），标签为 列名 + \"_min_time_diff\" 等；列全为 NaN 时为 NaN；两者各 486 个\n"
            "\n"
            "错误:\n"
            "  TypeError \"The given array is not contiguous\"；数组 dtype 或维数不符；整数参数为负、不是整数或为 None\n"
            "  不检查数组长度：较短的序列使其列的末尾几行为 NaN\n"
            "  MemoryError \"histogram_bins 过大，无法分配直方图\"\n"
            "  MemoryError \"calculate_microstructure_pattern_features(): histogram_bins 过大，无法分配直方图（<成交笔数> x <histogram_bins>）：需要 …，当前可用内存仅 …\"：\n"
            "  一个来源的直方图超过当前可用内存（在计算之前拒绝）\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(0); n = 30\n"
            "  >>> t = np.arange(n, dtype=np.int64) * 1_000_000_000; p = 10 + np.cumsum(rng.normal(0, 0.01, n))\n"
            "  >>> v = rng.integers(1, 10, n) * 100.0; f = rng.choice(np.array([66, 83], dtype=np.int32), n)\n"
            "  >>> bid = np.arange(1, n + 1, dtype=np.int64) * 3; ask = np.arange(1, n + 1, dtype=np.int64) * 2\n"
            "  >>> m, names, values, labels = calculate_microstructure_pattern_features(t, p, v, f, bid, ask, 5, 4, 3)\n"
            "  >>> m.shape, len(values), labels[0]\n"
            "  ((30, 81), 486, 'order_id_gap_mean_diff_moving_split_min_time_diff')\n"
            "  >>> names[16], int(np.isnan(m[:, 16]).sum())      # 前 2 × window_size 行取不到相邻两块\n"
            "  ('volume_dtw_adjacent_roll', 10)", ZB_PATTERN_PARAMS) {
    // PatternInputs holds only non-owning spans, so the arrays they view must stay alive until the
    // computation ends; this holder therefore lives in the same scope.
    zb::pattern::pyin::TradeArrays a;
    zb::pattern::PatternInputs in;
    // The short circuit matters: spans_into reads a, so it runs only after convert_arguments has
    // succeeded. The three integers share one type, so swapping window, bins and marginal would
    // still compile.
    if (!zb::pattern::pyin::convert_arguments(call, a, in.window, in.bins, in.marginal) ||
        !zb::pattern::pyin::spans_into(a, in))
        return nullptr;
    // The closure borrows in, so the work must be finished when run_interruptible returns. The
    // kernels poll a stop token and return early with partly written columns, so a stopped result
    // must not reach the conversion below.
    auto r = run_interruptible([&] { return zb::pattern::pattern_features(in); });
    if (!r) return nullptr;
    // The result is moved out, so r must not be read after this.
    return zb::pattern::pyin::features_to_py(std::move(*r));
}
