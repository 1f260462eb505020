// Python entries of the block backtest, float64 and float32.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/block_kernels/backtest_block.hpp"

using namespace zb::py;

namespace {

// Turns the Python arguments of both entries below into one zb::backtest::Inputs<T>, runs the
// kernel on it and hands back the tuple (metrics, ic). T is the element type of all five arrays,
// while both results are double. Arguments are parsed first, then checked, then viewed, and only
// then does the kernel run. The kernel takes its loop bounds from the factor block alone, so the
// checks must stay ahead of it.
template <class T>
PyObject* backtest_entry(Call& call) {
    // These locals must outlive the run, because the Inputs built below holds a raw pointer into
    // the factor data rather than a copy.
    ArrayRef<T, 3> factors;
    ArrayRef<T, 2> ret, ret_sum, restrict_;
    ArrayRef<T, 1> index_ret;
    // portf_num starts at its default, since position 6 is the one argument a caller may omit.
    uint64_t gap = 0, portf_num = 10;
    // The positions follow the order of the names listed in both ZB_FUNCTION entries, so change
    // them together. The first failed conversion ends the chain.
    if (!call.arg<kind::Array<T, 3>>(0, factors) || !call.arg<kind::Array<T, 2>>(1, ret) ||
        !call.arg<kind::Array<T, 2>>(2, ret_sum) || !call.arg<kind::Array<T, 2>>(3, restrict_) ||
        !call.arg<kind::Array<T, 1>>(4, index_ret) || !call.arg<kind::U64>(5, gap) ||
        !call.opt<kind::U64>(6, portf_num, NoneIs::Value))
        return nullptr;
    // The kernel computes D / gap and d % gap on integers, so a zero must not get past this point.
    if (gap == 0) return raise(zb::value_error("gap 必须大于 0"));
    // With zero groups the kernel's group index, computed as a count minus one, would wrap around
    // and index empty sums.
    if (portf_num == 0) return raise(zb::value_error("portf_num 必须大于 0"));
    const auto fv = factors.viewn();
    const std::ptrdiff_t D = fv.shape[0], S = fv.shape[1];
    // Sizes must match exactly, with no broadcasting: a (1, S) panel is refused when D is 6.
    auto same = [&](const ArrayRef<T, 2>& a) { return a.shape(0) == D && a.shape(1) == S; };
    if (!same(ret) || !same(ret_sum) || !same(restrict_) || index_ret.shape(0) != D)
        return raise(zb::value_error("factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配"));
    // The kernel keeps stock positions as uint32_t, and more stocks would make them wrap and
    // repeat. A block without dates passes, because the kernel then returns before it builds any
    // order.
    if (D > 0 && static_cast<uint64_t>(S) > std::numeric_limits<uint32_t>::max())
        return raise(zb::value_error("factor_block has too many stocks (at most 4294967295)"));
    zb::backtest::Inputs<T> in;
    // View3 multiplies each index by its stride and adds the result to a T pointer, so strides
    // count elements, not bytes. A contiguous (6, 4, 1) block has strides 4, 1, 1, and date 2,
    // stock 3 is element 11.
    in.factors = {fv.data, fv.shape[0], fv.shape[1], fv.shape[2], fv.strides[0], fv.strides[1], fv.strides[2]};
    in.ret = ret.view2();
    in.ret_sum = ret_sum.view2();
    in.restrict_ = restrict_.view2();
    in.index_ret = index_ret.view1();
    in.gap = gap;
    in.portf_num = portf_num;
    // The lambda runs without the interpreter lock, so nothing in it may touch Python objects.
    auto ran = run_interruptible([&] { return zb::backtest::backtest_block(in); }, CallLock::Released);
    // A stopped kernel returns a part-filled block, which must not reach the caller.
    if (!ran) return nullptr;
    auto& out = *ran;
    // Moving the vector leaves the counts out.F and out.P readable for the shapes.
    Ref metrics(array_nd<double>(std::move(out.metrics),
                                 {static_cast<std::ptrdiff_t>(out.F), static_cast<std::ptrdiff_t>(zb::backtest::kMetricCount)}));
    if (!metrics) return nullptr;
    // P counts complete periods only. With D = 6 and gap = 4 there is one IC row, yet dates 4 and
    // 5 still enter the daily returns. With D < gap the array has no rows.
    Ref ic(array_nd<double>(std::move(out.ic), {static_cast<std::ptrdiff_t>(out.P), static_cast<std::ptrdiff_t>(out.F)}));
    if (!ic) return nullptr;
    return tuple_steal({metrics.release(), ic.release()});
}

}  // namespace

// In the docstring example, ranks 1 to 4 fall into groups 1, 1, 2, 2. The long mean is 0.015 and
// the short mean -0.005, so 0.02 × 250 = 5 and, against a zero index, 0.015 × 250 = 3.75. The long
// side is chosen date by date from the ICs so far, including one computed that same day; earlier
// dates keep their direction.
ZB_FUNCTION(tail_v2_backtest_block, 6, "分位组合回测：对因子块 (D, S, F) 的每个因子，每 gap 个日期为一期，以期初的因子值把当日可交易（restrict 为 0）且有收益\n"
            "的股票按平均名次分成 portf_num 组，逐日计算多头组减空头组的平均收益（多空，LS）和多头组减指数收益（对冲，H）；每期末\n"
            "计算因子名次与 ret_sum_array 名次的相关系数（IC）。累计 IC 均值为负时多空方向反过来（第 1 组为多头）。\n"
            "一次调用回测整块因子，期间释放解释器锁。\n"
            "\n"
            "tail_v2_backtest_block_f32 与本函数算法相同，只是输入为 float32（比较在 float32 上进行，求和前扩展为 float64）；数据本来\n"
            "是 float32 时用它，可省去转换和一半内存。\n"
            "\n"
            "参数:\n"
            "  factor_block: 三维 float64 数组 (D, S, F)，[日期, 股票, 因子]，NaN 为无值\n"
            "  ret_array: 二维 float64 数组 (D, S)，持有股票当日的收益，NaN 为当日无收益\n"
            "  ret_sum_array: 二维 float64 数组 (D, S)，只在每期最后一天读取，计算 IC 的目标收益\n"
            "  restrict_array: 二维 float64 数组 (D, S)，0 为可交易，其他值（含 NaN）为受限\n"
            "  index_ret: 一维 float64 数组 (D,)，基准指数的当日收益\n"
            "  gap: 正 int，每期的日期数；P = ⌊D / gap⌋ 个完整期\n"
            "  portf_num: 正 int，分组数，默认 10\n"
            "\n"
            "返回:\n"
            "  tuple (metrics, ic)，均为 float64：\n"
            "    metrics (F, 10)：每个因子一行，依次为 IC_mean、IR（√(250/gap)·|IC_mean|/σ_IC）、annualized_return（LS 均值 × 250）、\n"
            "      sharpe_ratio、max_drawdown、date_size（D）、ratio_mean（入组股票占可交易股票的平均比例）、hedge_annualized_return、\n"
            "      hedge_annualized_sharpe_ratio、hedge_max_drawdown；σ 为总体标准差，σ 不超过 1e-12 或没有有效值时为 NaN\n"
            "    ic (P, F)：每期每个因子的 IC；入组股票少于 portf_num 或可比对的股票少于 2 只的期为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"gap 必须大于 0\"；\"portf_num 必须大于 0\"\n"
            "  ValueError \"factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配\"\n"
            "  TypeError：数组维数或 dtype 不符；OverflowError：gap 或 portf_num 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> D, S = 6, 4\n"
            "  >>> factor = np.tile(np.arange(S, dtype=float)[None, :, None], (D, 1, 1))       # 因子值即股票序号\n"
            "  >>> ret = np.tile(np.array([-0.01, 0.0, 0.01, 0.02], dtype=float), (D, 1))       # 收益随因子递增\n"
            "  >>> metrics, ic = tail_v2_backtest_block(factor, ret, ret, np.zeros((D, S), float), np.zeros(D, float), 2, 2)\n"
            "  >>> metrics.shape, ic.ravel()\n"
            "  ((1, 10), array([1., 1., 1.]))\n"
            "  >>> np.round(metrics[0, [0, 2, 5, 7]], 4)            # IC_mean、年化多空收益、date_size、年化对冲收益\n"
            "  array([1.  , 5.  , 6.  , 3.75])", "factor_block", "ret_array", "ret_sum_array", "restrict_array",
            "index_ret", "gap", "portf_num") {
    return backtest_entry<double>(call);
}

// Values that differ in float64 but round to the same float32 become ties here and share an
// average rank: 0.1 and 0.1 + 1e-10 both get 1.5 instead of 1 and 2. Groups and ICs can therefore
// differ from the float64 entry.
ZB_FUNCTION(tail_v2_backtest_block_f32, 6, "分位组合回测：对因子块 (D, S, F) 的每个因子，每 gap 个日期为一期，以期初的因子值把当日可交易（restrict 为 0）且有收益\n"
            "的股票按平均名次分成 portf_num 组，逐日计算多头组减空头组的平均收益（多空，LS）和多头组减指数收益（对冲，H）；每期末\n"
            "计算因子名次与 ret_sum_array 名次的相关系数（IC）。累计 IC 均值为负时多空方向反过来（第 1 组为多头）。\n"
            "一次调用回测整块因子，期间释放解释器锁。\n"
            "\n"
            "与 tail_v2_backtest_block 算法相同，只是所有输入为 float32：排序、相等判断、NaN 与 restrict == 0 的判断都在 float32 上进行，\n"
            "收益在求和前扩展为 float64；结果同样是 float64。数据本来是 float32 时用本函数。\n"
            "\n"
            "参数:\n"
            "  factor_block: 三维 float32 数组 (D, S, F)，[日期, 股票, 因子]，NaN 为无值\n"
            "  ret_array: 二维 float32 数组 (D, S)，持有股票当日的收益，NaN 为当日无收益\n"
            "  ret_sum_array: 二维 float32 数组 (D, S)，只在每期最后一天读取，计算 IC 的目标收益\n"
            "  restrict_array: 二维 float32 数组 (D, S)，0 为可交易，其他值（含 NaN）为受限\n"
            "  index_ret: 一维 float32 数组 (D,)，基准指数的当日收益\n"
            "  gap: 正 int，每期的日期数；P = ⌊D / gap⌋ 个完整期\n"
            "  portf_num: 正 int，分组数，默认 10\n"
            "\n"
            "返回:\n"
            "  tuple (metrics, ic)，均为 float64：\n"
            "    metrics (F, 10)：每个因子一行，依次为 IC_mean、IR（√(250/gap)·|IC_mean|/σ_IC）、annualized_return（LS 均值 × 250）、\n"
            "      sharpe_ratio、max_drawdown、date_size（D）、ratio_mean（入组股票占可交易股票的平均比例）、hedge_annualized_return、\n"
            "      hedge_annualized_sharpe_ratio、hedge_max_drawdown；σ 为总体标准差，σ 不超过 1e-12 或没有有效值时为 NaN\n"
            "    ic (P, F)：每期每个因子的 IC；入组股票少于 portf_num 或可比对的股票少于 2 只的期为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"gap 必须大于 0\"；\"portf_num 必须大于 0\"\n"
            "  ValueError \"factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配\"\n"
            "  TypeError：数组维数或 dtype 不符；OverflowError：gap 或 portf_num 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> D, S = 6, 4\n"
            "  >>> factor = np.tile(np.arange(S, dtype=np.float32)[None, :, None], (D, 1, 1))       # 因子值即股票序号\n"
            "  >>> ret = np.tile(np.array([-0.01, 0.0, 0.01, 0.02], dtype=np.float32), (D, 1))       # 收益随因子递增\n"
            "  >>> metrics, ic = tail_v2_backtest_block_f32(factor, ret, ret, np.zeros((D, S), np.float32), np.zeros(D, np.float32), 2, 2)\n"
            "  >>> metrics.shape, ic.ravel()\n"
            "  ((1, 10), array([1., 1., 1.]))\n"
            "  >>> np.round(metrics[0, [0, 2, 5, 7]], 4)            # IC_mean、年化多空收益、date_size、年化对冲收益\n"
            "  array([1.  , 5.  , 6.  , 3.75])", "factor_block", "ret_array", "ret_sum_array", "restrict_array",
            "index_ret", "gap", "portf_num") {
    return backtest_entry<float>(call);
}
