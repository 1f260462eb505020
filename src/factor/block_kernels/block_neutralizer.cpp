// Python entries of the block neutralization kernels (exact and legacy, float64 and float32).
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/block_kernels/block_neutralizer.hpp"

using namespace zb::py;

namespace {

// Repackages a NumPy array reference as the plain view the kernels read, so that the kernel header
// needs no Python types. The result holds only a raw pointer into the array's data, so the
// ArrayRef passed in has to stay alive for as long as the view is used.
template <class T>
zb::neutral::ArrayView3<T> view3(const ArrayRef<T, 3>& a) {
    const auto v = a.viewn();
    // The order follows the fields of ArrayView3: data, three lengths, three strides. The kernel
    // computes data[i * s0 + j * s1 + k * s2] on a T pointer, so strides count elements, not
    // bytes. A C-ordered (2, 5, 3) array has strides 15, 5, 1, and element (1, 2, 0) lies at 15 +
    // 10 + 0 = 25.
    return {v.data, v.shape[0], v.shape[1], v.shape[2], v.strides[0], v.strides[1], v.strides[2]};
}

// Shared body of the Python functions below: it parses the arguments, borrows both cubes as views,
// runs the kernel with the interpreter lock released, then turns the status into an exception or
// the filled buffer into an array. In is the element type of both cubes, so they cannot differ in
// dtype; Out is the result type; Legacy picks the per-date projection instead of one solve per
// factor.
template <class In, class Out, bool Legacy>
PyObject* neutralize_entry(Call& call) {
    ArrayRef<In, 3> style, factor;
    // Starts with rank_before = true and min_valid = 12, the defaults the docstrings promise for
    // omitted arguments; changing them in BlockParams changes the Python interface.
    zb::neutral::BlockParams prm;
    // Parsing stops at the first argument that fails, and the null return hands its Python
    // exception to the caller. NoneIs::Value keeps an explicit None from meaning "use the
    // default": the docstrings list it as a TypeError.
    if (!call.arg<kind::Array<In, 3>>(0, style) || !call.arg<kind::Array<In, 3>>(1, factor) ||
        !call.opt<kind::Bool>(2, prm.rank_before, NoneIs::Value) ||
        !call.opt<kind::U64>(3, prm.min_valid, NoneIs::Value))
        return nullptr;
    // Both views point into style and factor, which is why those references are locals of this
    // function and outlive the kernel run.
    const auto sv = view3(style);
    const auto fv = view3(factor);
    std::vector<Out> out;
    // The lambda runs without the interpreter lock, so it may touch only the views, prm and out,
    // and no Python object. Errors therefore come back as a status and are raised further down.
    const auto ran = run_interruptible([&] { return zb::neutral::neutralize_block<In, Out, Legacy>(sv, fv, prm, out); },
                                       CallLock::Released);
    // This test has to come before the status is used. When a call is stopped, the date tasks
    // return early and neutralize_block still reports Ok, so only the empty result tells a
    // half-filled block from a finished one. The partial buffer is freed with out.
    if (!ran) return nullptr;
    const zb::neutral::BlockStatus st = *ran;
    // Only the date and stock lengths are compared, since P and F are independent. Style (2, 5, 3)
    // with factor (2, 5, 7) is accepted, while factor (2, 6, 7) is refused before any result is
    // allocated.
    if (st == zb::neutral::BlockStatus::AxisMismatch)
        return raise(zb::value_error("style_cube 与 factor_block 的日期轴和股票轴长度必须一致"));
    // NoMemory stands for three cases: sizes whose product is too large, a failed allocation of
    // the result, and an exception caught inside a date task. One failed date discards the whole
    // block, so no partial result reaches Python.
    if (st == zb::neutral::BlockStatus::NoMemory)
        return raise(zb::PendingPyError{zb::ErrKind::MemoryError, "neutralize: not enough memory for the result block or its working data"});
    // The result takes its shape from the factor block, so its last axis is F and not the number
    // of styles.
    const std::vector<std::ptrdiff_t> shape{fv.n0, fv.n1, fv.n2};
    // Guards the agreement between shape and buffer before the two are joined into an array. The
    // product cannot wrap to a wrong value, because neutralize_block has already checked N * F and
    // D * (N * F) for overflow. A zero-length axis gives 0 on both sides and passes, which yields
    // an empty array.
    if (static_cast<std::size_t>(fv.n0) * static_cast<std::size_t>(fv.n1) * static_cast<std::size_t>(fv.n2) !=
        out.size())
        return raise(zb::value_error(Legacy ? "legacy neutralize 输出形状构造失败" : "neutralize 输出形状构造失败"));
    // The buffer is already in C order: the kernel writes date d, stock s, factor f at d * N * F +
    // s * F + f. For shape (2, 5, 3), element (1, 2, 0) is number 15 + 6 + 0 = 21. The vector is
    // moved from here and must not be used afterwards.
    return array_nd<Out>(std::move(out), shape);
}

}  // namespace

// In the docstring's example the third stock has no factor value and is left out of the system, so
// A = 4 and b = 2 + 1 + 4 + 3 = 10. Cholesky gives L = 2, z = 5 and beta = 2.5, and the first
// stock keeps 2 - 2.5 = -0.5. A system without a solution leaves only that factor's column of the
// date NaN.
ZB_FUNCTION(tail_v2_neutralize_block, 2, "对因子块逐日、逐因子做风格中性化：每个日期、每个因子，取该日风格暴露完整（无 NaN）且因子值非 NaN 的股票，\n"
            "把因子截面（rank_before 为 True 时先换成 1 … m 的名次，相等值按股票顺序取不同名次）对风格暴露做最小二乘回归\n"
            "（不加截距：需要常数项时把它作为一列风格），残差取代因子值。各日期在进程级默认线程池中并行计算，计算期间释放解释器锁。\n"
            "\n"
            "同族五个函数的区别:\n"
            "  tail_v2_neutralize_block：float64 输入、float64 输出，每个 (日期, 因子) 精确求解一次正规方程（Cholesky，失败时部分主元 LU）\n"
            "  tail_v2_neutralize_block_f32：float32 输入、float64 输出，其余相同\n"
            "  tail_v2_neutralize_block_f32_out：float32 输入、float32 输出（残差按 float64 计算后再收窄）\n"
            "  redo_r4_neutralize_block_f32_out_legacy / redo_r4_neutralize_block_f64_out_legacy：旧算法，每日只用风格完整的全部股票求\n"
            "    一次投影矩阵 (XᵀX)⁻¹Xᵀ 再作用于每个因子，更快；但缺因子值的股票按 0 参与，结果与精确算法不同（所有股票都有因子值时\n"
            "    只差舍入）。需要与旧结果一致时用 legacy，否则用精确算法\n"
            "\n"
            "参数:\n"
            "  style_cube: 三维 float64 数组 (D, N, P)，[日期, 股票, 风格]（任意步长）\n"
            "  factor_block: 三维 float64 数组 (D, N, F)，[日期, 股票, 因子]；日期轴与股票轴须与 style_cube 相同\n"
            "  rank_before: bool，回归前是否把因子值换成名次，默认 True（残差也在名次尺度上）\n"
            "  min_valid: 非负 int，风格完整的股票数与因子观测数的下限，默认 12；不足时该日（或该因子）保持 NaN\n"
            "\n"
            "返回:\n"
            "  float64 数组 (D, N, F)，C 连续；风格不完整或因子值为 NaN 的股票、观测不足或无解的 (日期, 因子) 为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"style_cube 与 factor_block 的日期轴和股票轴长度必须一致\"\n"
            "  TypeError：数组维数或 dtype 不符，rank_before 不是 bool，min_valid 不是整数（None 亦然）；OverflowError：min_valid 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> style = np.ones((1, 5, 1))                       # 一个日期、五只股票、一列常数风格\n"
            "  >>> factor = np.array([[[3.0], [1.0], [np.nan], [5.0], [4.0]]])\n"
            "  >>> tail_v2_neutralize_block(style, factor, min_valid=3)[0, :, 0]   # 名次 2, 1, -, 4, 3 去掉均值\n"
            "  array([-0.5, -1.5,  nan,  1.5,  0.5])", "style_cube", "factor_block", "rank_before", "min_valid") {
    return neutralize_entry<double, double, false>(call);
}

// The view widens each float32 to double as it is read, so ranking and solving run in the same
// arithmetic as the float64 entry. Results can still differ through the input's precision: 1.0 and
// 1.00000001 are the same float32, so they tie and are ranked by stock order.
ZB_FUNCTION(tail_v2_neutralize_block_f32, 2, "对因子块逐日、逐因子做风格中性化：每个日期、每个因子，取该日风格暴露完整（无 NaN）且因子值非 NaN 的股票，\n"
            "把因子截面（rank_before 为 True 时先换成 1 … m 的名次，相等值按股票顺序取不同名次）对风格暴露做最小二乘回归\n"
            "（不加截距：需要常数项时把它作为一列风格），残差取代因子值。各日期在进程级默认线程池中并行计算，计算期间释放解释器锁。\n"
            "\n"
            "同族五个函数的区别:\n"
            "  tail_v2_neutralize_block：float64 输入、float64 输出，每个 (日期, 因子) 精确求解一次正规方程（Cholesky，失败时部分主元 LU）\n"
            "  tail_v2_neutralize_block_f32：float32 输入、float64 输出，其余相同\n"
            "  tail_v2_neutralize_block_f32_out：float32 输入、float32 输出（残差按 float64 计算后再收窄）\n"
            "  redo_r4_neutralize_block_f32_out_legacy / redo_r4_neutralize_block_f64_out_legacy：旧算法，每日只用风格完整的全部股票求\n"
            "    一次投影矩阵 (XᵀX)⁻¹Xᵀ 再作用于每个因子，更快；但缺因子值的股票按 0 参与，结果与精确算法不同（所有股票都有因子值时\n"
            "    只差舍入）。需要与旧结果一致时用 legacy，否则用精确算法\n"
            "\n"
            "参数:\n"
            "  style_cube: 三维 float32 数组 (D, N, P)，[日期, 股票, 风格]（任意步长）\n"
            "  factor_block: 三维 float32 数组 (D, N, F)，[日期, 股票, 因子]；日期轴与股票轴须与 style_cube 相同\n"
            "  rank_before: bool，回归前是否把因子值换成名次，默认 True（残差也在名次尺度上）\n"
            "  min_valid: 非负 int，风格完整的股票数与因子观测数的下限，默认 12；不足时该日（或该因子）保持 NaN\n"
            "\n"
            "返回:\n"
            "  float64 数组 (D, N, F)，C 连续；风格不完整或因子值为 NaN 的股票、观测不足或无解的 (日期, 因子) 为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"style_cube 与 factor_block 的日期轴和股票轴长度必须一致\"\n"
            "  TypeError：数组维数或 dtype 不符，rank_before 不是 bool，min_valid 不是整数（None 亦然）；OverflowError：min_valid 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> style = np.ones((1, 5, 1), dtype=np.float32)                       # 一个日期、五只股票、一列常数风格\n"
            "  >>> factor = np.array([[[3.0], [1.0], [np.nan], [5.0], [4.0]]], dtype=np.float32)\n"
            "  >>> tail_v2_neutralize_block_f32(style, factor, min_valid=3)[0, :, 0]   # 名次 2, 1, -, 4, 3 去掉均值\n"
            "  array([-0.5, -1.5,  nan,  1.5,  0.5])", "style_cube", "factor_block", "rank_before", "min_valid") {
    return neutralize_entry<float, double, false>(call);
}

// Differs from the float32-to-float64 entry only in the cast that stores each residual and in the
// NaN fill, both of which use Out. The regression itself stays in double.
ZB_FUNCTION(tail_v2_neutralize_block_f32_out, 2, "对因子块逐日、逐因子做风格中性化：每个日期、每个因子，取该日风格暴露完整（无 NaN）且因子值非 NaN 的股票，\n"
            "把因子截面（rank_before 为 True 时先换成 1 … m 的名次，相等值按股票顺序取不同名次）对风格暴露做最小二乘回归\n"
            "（不加截距：需要常数项时把它作为一列风格），残差取代因子值。各日期在进程级默认线程池中并行计算，计算期间释放解释器锁。\n"
            "\n"
            "同族五个函数的区别:\n"
            "  tail_v2_neutralize_block：float64 输入、float64 输出，每个 (日期, 因子) 精确求解一次正规方程（Cholesky，失败时部分主元 LU）\n"
            "  tail_v2_neutralize_block_f32：float32 输入、float64 输出，其余相同\n"
            "  tail_v2_neutralize_block_f32_out：float32 输入、float32 输出（残差按 float64 计算后再收窄）\n"
            "  redo_r4_neutralize_block_f32_out_legacy / redo_r4_neutralize_block_f64_out_legacy：旧算法，每日只用风格完整的全部股票求\n"
            "    一次投影矩阵 (XᵀX)⁻¹Xᵀ 再作用于每个因子，更快；但缺因子值的股票按 0 参与，结果与精确算法不同（所有股票都有因子值时\n"
            "    只差舍入）。需要与旧结果一致时用 legacy，否则用精确算法\n"
            "\n"
            "参数:\n"
            "  style_cube: 三维 float32 数组 (D, N, P)，[日期, 股票, 风格]（任意步长）\n"
            "  factor_block: 三维 float32 数组 (D, N, F)，[日期, 股票, 因子]；日期轴与股票轴须与 style_cube 相同\n"
            "  rank_before: bool，回归前是否把因子值换成名次，默认 True（残差也在名次尺度上）\n"
            "  min_valid: 非负 int，风格完整的股票数与因子观测数的下限，默认 12；不足时该日（或该因子）保持 NaN\n"
            "\n"
            "返回:\n"
            "  float32 数组 (D, N, F)，C 连续；风格不完整或因子值为 NaN 的股票、观测不足或无解的 (日期, 因子) 为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"style_cube 与 factor_block 的日期轴和股票轴长度必须一致\"\n"
            "  TypeError：数组维数或 dtype 不符，rank_before 不是 bool，min_valid 不是整数（None 亦然）；OverflowError：min_valid 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> style = np.ones((1, 5, 1), dtype=np.float32)                       # 一个日期、五只股票、一列常数风格\n"
            "  >>> factor = np.array([[[3.0], [1.0], [np.nan], [5.0], [4.0]]], dtype=np.float32)\n"
            "  >>> tail_v2_neutralize_block_f32_out(style, factor, min_valid=3)[0, :, 0]   # 名次 2, 1, -, 4, 3 去掉均值\n"
            "  array([-0.5, -1.5,  nan,  1.5,  0.5], dtype=float32)", "style_cube", "factor_block", "rank_before", "min_valid") {
    return neutralize_entry<float, float, false>(call);
}

// X'X is built once per date from every stock with complete styles, whether or not it has the
// factor. In the example each projection weight is 1/5, so beta = (2 + 1 + 4 + 3) / 5 = 2 and the
// first stock keeps 2 - 2 = 0. If there are fewer such stocks than styles, or X'X cannot be
// inverted, the whole date stays NaN for every factor.
ZB_FUNCTION(redo_r4_neutralize_block_f32_out_legacy, 2, "对因子块逐日、逐因子做风格中性化：每个日期、每个因子，取该日风格暴露完整（无 NaN）且因子值非 NaN 的股票，\n"
            "用风格完整的全部股票求一次投影矩阵，把因子截面（rank_before 为 True 时先换成 1 … m 的名次，相等值按股票顺序取不同名次）对风格暴露做最小二乘回归\n"
            "（不加截距：需要常数项时把它作为一列风格），残差取代因子值。各日期在进程级默认线程池中并行计算，计算期间释放解释器锁。\n"
            "\n"
            "同族五个函数的区别:\n"
            "  tail_v2_neutralize_block：float64 输入、float64 输出，每个 (日期, 因子) 精确求解一次正规方程（Cholesky，失败时部分主元 LU）\n"
            "  tail_v2_neutralize_block_f32：float32 输入、float64 输出，其余相同\n"
            "  tail_v2_neutralize_block_f32_out：float32 输入、float32 输出（残差按 float64 计算后再收窄）\n"
            "  redo_r4_neutralize_block_f32_out_legacy / redo_r4_neutralize_block_f64_out_legacy：旧算法，每日只用风格完整的全部股票求\n"
            "    一次投影矩阵 (XᵀX)⁻¹Xᵀ 再作用于每个因子，更快；但缺因子值的股票按 0 参与，结果与精确算法不同（所有股票都有因子值时\n"
            "    只差舍入）。需要与旧结果一致时用 legacy，否则用精确算法\n"
            "\n"
            "参数:\n"
            "  style_cube: 三维 float32 数组 (D, N, P)，[日期, 股票, 风格]（任意步长）\n"
            "  factor_block: 三维 float32 数组 (D, N, F)，[日期, 股票, 因子]；日期轴与股票轴须与 style_cube 相同\n"
            "  rank_before: bool，回归前是否把因子值换成名次，默认 True（残差也在名次尺度上）\n"
            "  min_valid: 非负 int，风格完整的股票数与因子观测数的下限，默认 12；不足时该日（或该因子）保持 NaN\n"
            "\n"
            "返回:\n"
            "  float32 数组 (D, N, F)，C 连续；风格不完整或因子值为 NaN 的股票、观测不足或无解的 (日期, 因子) 为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"style_cube 与 factor_block 的日期轴和股票轴长度必须一致\"\n"
            "  TypeError：数组维数或 dtype 不符，rank_before 不是 bool，min_valid 不是整数（None 亦然）；OverflowError：min_valid 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> style = np.ones((1, 5, 1), dtype=np.float32)                       # 一个日期、五只股票、一列常数风格\n"
            "  >>> factor = np.array([[[3.0], [1.0], [np.nan], [5.0], [4.0]]], dtype=np.float32)\n"
            "  >>> redo_r4_neutralize_block_f32_out_legacy(style, factor, min_valid=3)[0, :, 0]   # 名次 2, 1, -, 4, 3 去掉均值\n"
            "  array([ 0., -1., nan,  2.,  1.], dtype=float32)", "style_cube", "factor_block", "rank_before",
            "min_valid") {
    return neutralize_entry<float, float, true>(call);
}

// With no factor value missing, both algorithms use the same stocks and agree up to rounding: five
// ranks against a constant style give beta = 15 / 5 = 3 either way. They part once a stock with
// complete styles lacks the factor, because it still counts in X'X here.
ZB_FUNCTION(redo_r4_neutralize_block_f64_out_legacy, 2, "对因子块逐日、逐因子做风格中性化：每个日期、每个因子，取该日风格暴露完整（无 NaN）且因子值非 NaN 的股票，\n"
            "用风格完整的全部股票求一次投影矩阵，把因子截面（rank_before 为 True 时先换成 1 … m 的名次，相等值按股票顺序取不同名次）对风格暴露做最小二乘回归\n"
            "（不加截距：需要常数项时把它作为一列风格），残差取代因子值。各日期在进程级默认线程池中并行计算，计算期间释放解释器锁。\n"
            "\n"
            "同族五个函数的区别:\n"
            "  tail_v2_neutralize_block：float64 输入、float64 输出，每个 (日期, 因子) 精确求解一次正规方程（Cholesky，失败时部分主元 LU）\n"
            "  tail_v2_neutralize_block_f32：float32 输入、float64 输出，其余相同\n"
            "  tail_v2_neutralize_block_f32_out：float32 输入、float32 输出（残差按 float64 计算后再收窄）\n"
            "  redo_r4_neutralize_block_f32_out_legacy / redo_r4_neutralize_block_f64_out_legacy：旧算法，每日只用风格完整的全部股票求\n"
            "    一次投影矩阵 (XᵀX)⁻¹Xᵀ 再作用于每个因子，更快；但缺因子值的股票按 0 参与，结果与精确算法不同（所有股票都有因子值时\n"
            "    只差舍入）。需要与旧结果一致时用 legacy，否则用精确算法\n"
            "\n"
            "参数:\n"
            "  style_cube: 三维 float64 数组 (D, N, P)，[日期, 股票, 风格]（任意步长）\n"
            "  factor_block: 三维 float64 数组 (D, N, F)，[日期, 股票, 因子]；日期轴与股票轴须与 style_cube 相同\n"
            "  rank_before: bool，回归前是否把因子值换成名次，默认 True（残差也在名次尺度上）\n"
            "  min_valid: 非负 int，风格完整的股票数与因子观测数的下限，默认 12；不足时该日（或该因子）保持 NaN\n"
            "\n"
            "返回:\n"
            "  float64 数组 (D, N, F)，C 连续；风格不完整或因子值为 NaN 的股票、观测不足或无解的 (日期, 因子) 为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"style_cube 与 factor_block 的日期轴和股票轴长度必须一致\"\n"
            "  TypeError：数组维数或 dtype 不符，rank_before 不是 bool，min_valid 不是整数（None 亦然）；OverflowError：min_valid 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> style = np.ones((1, 5, 1))                       # 一个日期、五只股票、一列常数风格\n"
            "  >>> factor = np.array([[[3.0], [1.0], [np.nan], [5.0], [4.0]]])\n"
            "  >>> redo_r4_neutralize_block_f64_out_legacy(style, factor, min_valid=3)[0, :, 0]   # 名次 2, 1, -, 4, 3 去掉均值\n"
            "  array([ 0., -1., nan,  2.,  1.])\n"
            "  >>> # 缺因子值的第 3 只股票按 0 进入投影，所以与精确算法的 [-0.5, -1.5, nan, 1.5, 0.5] 不同", "style_cube", "factor_block", "rank_before",
            "min_valid") {
    return neutralize_entry<double, double, true>(call);
}
