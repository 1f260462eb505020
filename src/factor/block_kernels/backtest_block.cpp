// Python entries of the block backtest, float64 and float32.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/block_kernels/backtest_block.hpp"

using namespace zb::py;

namespace {

template <class T>
PyObject* backtest_entry(Call& call) {
    ArrayRef<T, 3> factors;
    ArrayRef<T, 2> ret, ret_sum, restrict_;
    ArrayRef<T, 1> index_ret;
    uint64_t gap = 0, portf_num = 10;
    if (!call.arg<kind::Array<T, 3>>(0, factors) || !call.arg<kind::Array<T, 2>>(1, ret) ||
        !call.arg<kind::Array<T, 2>>(2, ret_sum) || !call.arg<kind::Array<T, 2>>(3, restrict_) ||
        !call.arg<kind::Array<T, 1>>(4, index_ret) || !call.arg<kind::U64>(5, gap) ||
        !call.opt<kind::U64>(6, portf_num, NoneIs::Value))
        return nullptr;
    if (gap == 0) return raise(zb::value_error("gap 必须大于 0"));
    if (portf_num == 0) return raise(zb::value_error("portf_num 必须大于 0"));
    const auto fv = factors.viewn();
    const std::ptrdiff_t D = fv.shape[0], S = fv.shape[1];
    auto same = [&](const ArrayRef<T, 2>& a) { return a.shape(0) == D && a.shape(1) == S; };
    if (!same(ret) || !same(ret_sum) || !same(restrict_) || index_ret.shape(0) != D)
        return raise(zb::value_error("factor_block, ret_array, ret_sum_array, restrict_array, index_ret 的形状不匹配"));
    if (D > 0 && static_cast<uint64_t>(S) > std::numeric_limits<uint32_t>::max())
        return raise(zb::value_error("factor_block has too many stocks (at most 4294967295)"));
    zb::backtest::Inputs<T> in;
    in.factors = {fv.data, fv.shape[0], fv.shape[1], fv.shape[2], fv.strides[0], fv.strides[1], fv.strides[2]};
    in.ret = ret.view2();
    in.ret_sum = ret_sum.view2();
    in.restrict_ = restrict_.view2();
    in.index_ret = index_ret.view1();
    in.gap = gap;
    in.portf_num = portf_num;
    auto ran = run_interruptible([&] { return zb::backtest::backtest_block(in); }, CallLock::Released);
    if (!ran) return nullptr;
    auto& out = *ran;
    Ref metrics(array_nd<double>(std::move(out.metrics),
                                 {static_cast<std::ptrdiff_t>(out.F), static_cast<std::ptrdiff_t>(zb::backtest::kMetricCount)}));
    if (!metrics) return nullptr;
    Ref ic(array_nd<double>(std::move(out.ic), {static_cast<std::ptrdiff_t>(out.P), static_cast<std::ptrdiff_t>(out.F)}));
    if (!ic) return nullptr;
    return tuple_steal({metrics.release(), ic.release()});
}

}  // namespace

ZB_FUNCTION(tail_v2_backtest_block, 6, "", "factor_block", "ret_array", "ret_sum_array", "restrict_array",
            "index_ret", "gap", "portf_num") {
    return backtest_entry<double>(call);
}

ZB_FUNCTION(tail_v2_backtest_block_f32, 6, "", "factor_block", "ret_array", "ret_sum_array", "restrict_array",
            "index_ret", "gap", "portf_num") {
    return backtest_entry<float>(call);
}
