// Python entry of the frontier distances.
#include <optional>
#include <variant>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "series/frontier/frontier.hpp"

using namespace zb::py;

// Turns the Python arguments into views and options, runs the frontier computation under interrupt
// handling, and converts its outcome into a Python tuple or exception. Argument failures return
// early, before any computation; the checks on lengths and values are left to the computation
// itself.
ZB_FUNCTION(distances_to_frontier, 2,
            "计算收益序列各分块到有效前沿的距离。\n"
            "\n"
            "步骤:\n"
            "  1. 把 r 按 group_size 个连续值切成 m 块，每块视为一个资产；\n"
            "  2. 用块均值和块间样本协方差（分母 group_size - ddof）构造均值-方差有效前沿，协方差对角线加岭化系数 max(ridge, ridge × 平均方差)，分解失败时岭化系数逐次乘 10，最多尝试 9 次；\n"
            "  3. 对每块的点 (标准差, 均值) 求到前沿 σ² = (A·m² - 2B·m + C)/Δ 的最短欧氏距离。\n"
            "\n"
            "参数:\n"
            "  r: 一维 float64 收益序列\n"
            "  group_size: 每块长度（正整数）\n"
            "  drop_last: 是否丢弃不足一块的尾部，默认 True；为 False 时长度必须能整除\n"
            "  ddof: 协方差自由度调整，默认 1\n"
            "  ridge: 岭化系数，默认 1e-6（绝对下限：原始 3 秒收益的方差约 1e-8，此时默认值主导协方差，可传入更小的 ridge）\n"
            "  timestamps: 可选 int64 时间戳数组，长度与 r 相同\n"
            "\n"
            "返回:\n"
            "  (block_timestamps, distances): 每块的首个时间戳（无 timestamps 时为块号）和距离；没有可行驻点的块距离为 0（不是 NaN，也不报错）\n"
            "\n"
            "注意: 块数 m 远大于 group_size 时协方差秩亏，需依赖岭化。\n"
            "\n"
            "错误:\n"
            "  ValueError，信息以错误类别开头：\n"
            "    \"输入参数错误: group_size必须大于0\"；\"输入参数错误: 输入序列不能为空\"；\n"
            "    \"输入参数错误: 时间戳长度{}与输入序列长度{}不一致\"；\"输入参数错误: 输入长度{}不能被group_size={}整除\"（drop_last=False 时）；\n"
            "    \"输入参数错误: 分块后没有完整的数据块\"（group_size 大于序列长度）；\n"
            "    \"输入参数错误: 聚合数据中包含{}个非有限值(NaN/Inf)，请先清理或填补输入序列\"；\"输入参数错误: 块大小{}必须大于自由度调整{}\"；\n"
            "    \"线性代数计算失败: 协方差矩阵不是正定的，即使在岭化系数增大到{}后仍然失败，建议检查输入数据或增大ridge参数\"；\n"
            "    \"数值计算错误: Δ <= 0 (Δ = {})，数据可能病态，建议增大ridge\"（只有一块时可能出现）\n"
            "  MemoryError \"所需内存过大，无法分配 3 个 m x m 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：用完整协方差时（ridge 不大于 0，或 group_size 不小于块数 m），协方差、其岭化副本与分解超过当前可用内存（在计算协方差之前检查）\n"
            "  TypeError：参数类型不符（drop_last 须为 bool；drop_last、ddof、ridge 不接受 None）；OverflowError：group_size 或 ddof 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> r = np.random.default_rng(0).normal(0.0, 0.01, 400)\n"
            "  >>> ts, d = distances_to_frontier(r, 50)           # 8 块，每块 50 个收益\n"
            "  >>> ts.tolist(), d.shape\n"
            "  ([0, 1, 2, 3, 4, 5, 6, 7], (8,))",
            "r", "group_size", "drop_last", "ddof", "ridge", "timestamps") {
    ArrayRef<double, 1> r;
    // Omitted arguments keep the defaults set here: drop_last true, ddof 1, ridge 1e-6. The
    // low_rank switch is not exposed, so it stays on and takes effect when group_size is below the
    // block count and the ridge is positive.
    zb::frontier::FrontierOptions opt;
    // Declared at function scope because ts_view refers to it and is used after the block that
    // fills it.
    std::optional<ArrayRef<int64_t, 1>> ts;
    if (!call.arg<kind::F64Arr1>(0, r) || !call.arg<kind::U64>(1, opt.group_size) ||
        !call.opt<kind::Bool>(2, opt.drop_last, NoneIs::Value) || !call.opt<kind::U64>(3, opt.ddof, NoneIs::Value) ||
        !call.opt<kind::Float>(4, opt.ridge, NoneIs::Value))
        return nullptr;
    std::optional<zb::ArrayView1<int64_t>> ts_view;
    // None counts as not given here, unlike the options above; the stamps are then block numbers
    // 0, 1, 2 and so on.
    if (call.given_not_none(5)) {
        ts.emplace();
        if (!call.arg<kind::I64Arr1>(5, *ts)) return nullptr;
        ts_view = ts->view();
    }
    auto found = run_interruptible([&] { return zb::frontier::frontier_distances(r.view(), ts_view, opt); });
    // Must come before the variant is read: a stopped computation returns a "call stopped" error
    // value that is meant to be dropped, not raised as a ValueError.
    if (!found) return nullptr;
    auto& res = *found;
    // The error kind picks the exception: Memory becomes a MemoryError with its message unchanged,
    // the other kinds a ValueError with a category prefix.
    if (auto* e = std::get_if<zb::frontier::FrontierError>(&res)) return raise(e->to_python());
    auto& ok = std::get<zb::frontier::FrontierResult>(res);
    // Both vectors hold one entry per block, in block order, and are moved out because the result
    // is not used again.
    return tuple_steal({array(std::move(ok.stamps)), array(std::move(ok.distances))});
}
