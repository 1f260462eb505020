// Python entries of the block neutralization kernels (exact and legacy, float64 and float32).
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/block_kernels/block_neutralizer.hpp"

using namespace zb::py;

namespace {

template <class T>
zb::neutral::ArrayView3<T> view3(const ArrayRef<T, 3>& a) {
    const auto v = a.viewn();
    return {v.data, v.shape[0], v.shape[1], v.shape[2], v.strides[0], v.strides[1], v.strides[2]};
}

template <class In, class Out, bool Legacy>
PyObject* neutralize_entry(Call& call) {
    ArrayRef<In, 3> style, factor;
    zb::neutral::BlockParams prm;
    if (!call.arg<kind::Array<In, 3>>(0, style) || !call.arg<kind::Array<In, 3>>(1, factor) ||
        !call.opt<kind::Bool>(2, prm.rank_before, NoneIs::Value) ||
        !call.opt<kind::U64>(3, prm.min_valid, NoneIs::Value))
        return nullptr;
    const auto sv = view3(style);
    const auto fv = view3(factor);
    std::vector<Out> out;
    const auto ran = run_interruptible([&] { return zb::neutral::neutralize_block<In, Out, Legacy>(sv, fv, prm, out); },
                                       CallLock::Released);
    if (!ran) return nullptr;
    const zb::neutral::BlockStatus st = *ran;
    if (st == zb::neutral::BlockStatus::AxisMismatch)
        return raise(zb::value_error("style_cube 与 factor_block 的日期轴和股票轴长度必须一致"));
    if (st == zb::neutral::BlockStatus::NoMemory)
        return raise(zb::PendingPyError{zb::ErrKind::MemoryError, "neutralize: not enough memory for the result block or its working data"});
    const std::vector<std::ptrdiff_t> shape{fv.n0, fv.n1, fv.n2};
    if (static_cast<std::size_t>(fv.n0) * static_cast<std::size_t>(fv.n1) * static_cast<std::size_t>(fv.n2) !=
        out.size())
        return raise(zb::value_error(Legacy ? "legacy neutralize 输出形状构造失败" : "neutralize 输出形状构造失败"));
    return array_nd<Out>(std::move(out), shape);
}

}  // namespace

ZB_FUNCTION(tail_v2_neutralize_block, 2, "", "style_cube", "factor_block", "rank_before", "min_valid") {
    return neutralize_entry<double, double, false>(call);
}

ZB_FUNCTION(tail_v2_neutralize_block_f32, 2, "", "style_cube", "factor_block", "rank_before", "min_valid") {
    return neutralize_entry<float, double, false>(call);
}

ZB_FUNCTION(tail_v2_neutralize_block_f32_out, 2, "", "style_cube", "factor_block", "rank_before", "min_valid") {
    return neutralize_entry<float, float, false>(call);
}

ZB_FUNCTION(redo_r4_neutralize_block_f32_out_legacy, 2, "", "style_cube", "factor_block", "rank_before",
            "min_valid") {
    return neutralize_entry<float, float, true>(call);
}

ZB_FUNCTION(redo_r4_neutralize_block_f64_out_legacy, 2, "", "style_cube", "factor_block", "rank_before",
            "min_valid") {
    return neutralize_entry<double, double, true>(call);
}
