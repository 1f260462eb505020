// Python entries of the Gaussian and Student-t copulas.
#include "dependence/copula/entries.hpp"

using namespace zb::py;
namespace cop = zb::copula;

using zb::copula::entry::batch_body;
using zb::copula::entry::estimate_body;
using zb::copula::entry::sample_result;
using zb::copula::entry::scalar_body;

// Each entry here converts its positional arguments, hands them to a Python-free kernel in
// zb::copula and turns the outcome into a Python object. Single points go through scalar_body,
// array pairs through batch_body and pairwise, draws through sample_result, and the tau-based fits
// through estimate_body. The last three shapes run their kernel interruptibly, while the
// single-point ones call it directly. A failed conversion returns nullptr before any kernel runs.
// The count, the closing name list and the argument indices or template number used in a body
// describe one signature, so they have to change together.
ZB_FUNCTION(gaussian_copula_cdf_py, 3, "Gaussian Copula：单点分布函数 C(u1, u2)\n"
            "\n"
            "C(u1, u2) = ∫_(-∞)^(x1) φ(s)·Φ((x2 - rho·s)/√(1 - rho²)) ds，x1、x2 为 u1、u2 的正态分位数，积分下限截断到 -8、\n"
            "用 201 个点的数值积分。|rho| >= 1 时为 min(u1, u2)。数组版本为 gaussian_copula_cdf_batch。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "\n"
            "返回:\n"
            "  float，分布函数值\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(gaussian_copula_cdf_py(0.5, 0.5, 0.5), 6)      # 约 1/4 + arcsin(rho)/(2π)\n"
            "  0.333333\n"
            "  >>> gaussian_copula_cdf_py(0.2, 0.7, -1.0)\n"
            "  0.2", "u1", "u2", "rho") {
    // The template number is both how many floats are read and which call shape is picked. It must
    // be 1, 3 or 4, since any other value falls into the four-argument call.
    return scalar_body<3>(call, cop::gaussian_copula_cdf);
}

// With both quantiles at 1 (u about 0.8413) and rho = 0.5, the exponent is (1 - 0.5) / 1.5 =
// 0.3333 and the density is 1.3956 / 0.8660, about 1.611. The |rho| >= 1 test comes first because
// 1 - rho² is a divisor and sits under a square root.
ZB_FUNCTION(gaussian_copula_pdf_py, 3, "Gaussian Copula：单点密度 c(u1, u2)\n"
            "\n"
            "c = exp((2·rho·x1·x2 - rho²·(x1² + x2²)) / (2·(1 - rho²))) / √(1 - rho²)，x1、x2 为 u1、u2 的正态分位数。\n"
            "数组版本为 gaussian_copula_pdf_batch。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "\n"
            "返回:\n"
            "  float，密度；|rho| >= 1 时为 NaN\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> gaussian_copula_pdf_py(0.5, 0.5, 0.0)\n"
            "  1.0\n"
            "  >>> round(gaussian_copula_pdf_py(0.5, 0.5, 0.5), 6)      # 1/√0.75\n"
            "  1.154701", "u1", "u2", "rho") {
    // The Gaussian log-likelihood in fit_copula_families uses this same kernel and skips densities
    // that are NaN, so a change to the NaN result also changes which points that fit counts.
    return scalar_body<3>(call, cop::gaussian_copula_pdf);
}

// batch_body converts both arrays, then rho, and tests contiguity last, so a bad rho is reported
// ahead of a non-contiguous array.
ZB_FUNCTION(gaussian_copula_cdf_batch, 3, "Gaussian Copula：批量分布函数（按较短数组的长度逐点计算）\n"
            "\n"
            "第 i 个元素为 gaussian_copula_cdf_py(u1[i], u2[i], rho)，在调用线程上逐点计算。\n"
            "\n"
            "参数:\n"
            "  u1: 一维 float64 数组，第一个伪观测值序列\n"
            "  u2: 一维 float64 数组，第二个伪观测值序列（两者只用前 m = min(len(u1), len(u2)) 对，多余的忽略）\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组 (m,)；有一个数组为空时为空数组\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> gaussian_copula_cdf_batch(np.array([0.2, 0.5, 0.9]), np.array([0.3, 0.5, 0.8, 0.1]), 0.5)\n"
            "  array([0.11524723, 0.33333334, 0.75149709])", "u1", "u2",
            "rho") {
    // The 1 is the number of scalars after the two arrays. batch_body passes two scalar slots
    // regardless, so the unnamed last parameter takes the unused one, which stays 0.0.
    return batch_body(call, 1, [](const auto& a, const auto& b, double rho, double) {
        // pairwise looks at the stop token at i = 0, 1024, 2048 and so on, so at most 1024 more
        // evaluations run after a stop request.
        return cop::pairwise(a, b, [rho](double x, double y) { return cop::gaussian_copula_cdf(x, y, rho); });
    });
}

ZB_FUNCTION(gaussian_copula_pdf_batch, 3, "Gaussian Copula：批量密度（按较短数组的长度逐点计算）\n"
            "\n"
            "第 i 个元素为 gaussian_copula_pdf_py(u1[i], u2[i], rho)。\n"
            "\n"
            "参数:\n"
            "  u1: 一维 float64 数组，第一个伪观测值序列\n"
            "  u2: 一维 float64 数组，第二个伪观测值序列（两者只用前 m = min(len(u1), len(u2)) 对，多余的忽略）\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组 (m,)；|rho| >= 1 时全为 NaN\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> gaussian_copula_pdf_batch(np.array([0.2, 0.5, 0.9]), np.array([0.3, 0.5, 0.8]), 0.5)\n"
            "  array([1.31545824, 1.15470054, 1.60177372])", "u1", "u2", "rho") {
    return batch_body(call, 1, [](const auto& a, const auto& b, double rho, double) {
        // The views a and b refer to arrays held by locals of batch_body, so nothing returned from
        // here may point into them; pairwise returns a vector of its own.
        return cop::pairwise(a, b, [rho](double x, double y) { return cop::gaussian_copula_pdf(x, y, rho); });
    });
}

// On a 64-bit build a pair is budgeted at 80 bytes: 16 for the two doubles, 48 for two float
// objects and 16 for two list slots, so a million pairs count as 80 MB. At rho = 1 the factor √(1
// - rho²) is 0 and U2 equals U1; beyond 1 it is NaN, which spoils U2 but leaves U1 intact.
ZB_FUNCTION(gaussian_copula_sample_py, 2, "Gaussian Copula：随机抽样 n 对 (U1, U2)\n"
            "\n"
            "每对抽两个均匀数 a、b，z1、z2 为其正态分位数；U1 = Φ(z1)，U2 = Φ(rho·z1 + √(1 - rho²)·z2)。随机数来自调用\n"
            "线程自己的生成器。\n"
            "\n"
            "参数:\n"
            "  rho: float，相关参数，应在 (-1, 1) 内（|rho| > 1 时 U2 全为 NaN）\n"
            "  n: 非负 int，样本对数\n"
            "\n"
            "返回:\n"
            "  tuple (U1, U2)：两个各含 n 个 float 的 list；n = 0 时为 ([], [])。没有种子，每次调用的样本不同\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数或 n 不是整数；OverflowError：n 为负\n"
            "  MemoryError \"gaussian_copula_sample_py(): 样本数量过大，无法为 <n> 对样本分配内存（n = <n>）：需要 …，当前可用内存仅 …\"：\n"
            "  n 对样本（连同结果 list）超过当前可用内存时，在抽样之前拒绝\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> u1, u2 = gaussian_copula_sample_py(0.5, 4)\n"
            "  >>> len(u1), len(u2), all(0.0 < v < 1.0 for v in u1 + u2)\n"
            "  (4, 4, True)", "rho", "n") {
    // Both locals start unset and are read only after both conversions below have succeeded.
    double rho;
    uint64_t n;
    if (!call.arg<kind::Float>(0, rho) || !call.arg<kind::U64>(1, n)) return nullptr;
    // The lambda borrows rho and n from this frame. The lists are built only once the sampler has
    // handed back its vectors, which keeps Python objects out of the draw loop.
    return sample_result([&] { return cop::gaussian_copula_sample(rho, n); });
}

ZB_FUNCTION(gaussian_copula_estimate, 2, "Gaussian Copula：由 Kendall tau 估计相关系数 rho\n"
            "\n"
            "rho = sin(π·tau/2)，截断到 [-0.9999, 0.9999]；tau 为 copula_kendall_tau(x, y)。与 t_copula_estimate 的值相同。\n"
            "\n"
            "参数:\n"
            "  x: 一维 float64 数组，第一组样本\n"
            "  y: 一维 float64 数组，第二组样本（只用前 min(len(x), len(y)) 对）\n"
            "\n"
            "返回:\n"
            "  float，rho；tau 为 NaN 时为 NaN\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.array([1.0, 2.0, 3.0, 4.0, 5.0])\n"
            "  >>> round(gaussian_copula_estimate(x, np.array([1.0, 3.0, 2.0, 5.0, 4.0])), 6)   # tau = 0.6\n"
            "  0.809017\n"
            "  >>> gaussian_copula_estimate(x, x)\n"
            "  0.9999", "x", "y") {
    // A tau of 0.6 gives sin(0.3π) = 0.809017. A tau of 1 gives 1, cut to 0.9999, which keeps 1 -
    // rho² at about 0.0002 and so clear of the |rho| >= 1 guards in the densities.
    return estimate_body(call, cop::rho_from_tau);
}

ZB_FUNCTION(t_copula_cdf_py, 4, "t Copula：单点分布函数 C(u1, u2)\n"
            "\n"
            "与 gaussian_copula_cdf_py 相同的积分方式，被积函数为 t 密度乘以给定第一坐标时第二坐标的条件 t 分布（自由度\n"
            "df + 1），积分下限截断到 -15（重尾时 u1 很小即可能低于下限而得 0）。|rho| >= 1 时为 min(u1, u2)。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "  df: float，自由度（可为非整数，应为正）（df <= 0 时结果为 NaN）\n"
            "\n"
            "返回:\n"
            "  float，分布函数值\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(t_copula_cdf_py(0.5, 0.5, 0.5, 4.0), 5)\n"
            "  0.33328", "u1", "u2", "rho", "df") {
    // All four arguments are plain doubles, so swapping rho and df in the name list or the kernel
    // would still compile; the order u1, u2, rho, df has to agree in both.
    return scalar_body<4>(call, cop::t_copula_cdf);
}

// At u1 = u2 = 0.5, rho = 0 and df = 4 both quantiles are 0, the joint density is 1/(2π) =
// 0.159155 and each margin is 0.375, so the result is 0.159155 / 0.140625 = 1.131768. A margin
// density that is zero, infinite or NaN gives 0 before the division.
ZB_FUNCTION(t_copula_pdf_py, 4, "t Copula：单点密度 c(u1, u2)\n"
            "\n"
            "二元 t 密度除以两个边缘 t 密度，上限截断为 1000。u1 或 u2 不在 (0, 1) 内、|rho| >= 1、df <= 0 或中间值非有限\n"
            "时为 0。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "  df: float，自由度（可为非整数，应为正）\n"
            "\n"
            "返回:\n"
            "  float，密度，[0, 1000]\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(t_copula_pdf_py(0.5, 0.5, 0.0, 4.0), 6)\n"
            "  1.131768\n"
            "  >>> t_copula_pdf_py(0.001, 0.001, 0.99, 3.0)\n"
            "  1000.0", "u1", "u2", "rho", "df") {
    // The cap is applied last and only to a finite ratio: an infinite one has already become 0,
    // not 1000.
    return scalar_body<4>(call, cop::t_copula_pdf);
}

ZB_FUNCTION(t_copula_cdf_batch, 4, "t Copula：批量分布函数（按较短数组的长度逐点计算）\n"
            "\n"
            "第 i 个元素为 t_copula_cdf_py(u1[i], u2[i], rho, df)；每个元素要做两次分位数反解和 201 次不完全 Beta 计算，\n"
            "在调用线程上逐点进行。\n"
            "\n"
            "参数:\n"
            "  u1: 一维 float64 数组，第一个伪观测值序列\n"
            "  u2: 一维 float64 数组，第二个伪观测值序列（两者只用前 m = min(len(u1), len(u2)) 对，多余的忽略）\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "  df: float，自由度（可为非整数，应为正）\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组 (m,)\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t_copula_cdf_batch(np.array([0.2, 0.5, 0.9]), np.array([0.3, 0.5, 0.8]), 0.5, 4.0)\n"
            "  array([0.1183373 , 0.33328323, 0.7560223 ])", "u1", "u2", "rho",
            "df") {
    // Two scalars are read here, rho from argument 2 and df from argument 3, and they reach the
    // lambda in that order.
    return batch_body(call, 2, [](const auto& a, const auto& b, double rho, double df) {
        return cop::pairwise(a, b, [rho, df](double x, double y) { return cop::t_copula_cdf(x, y, rho, df); });
    });
}

// W is a gamma variate of shape df/2 and scale 2, which is a chi-square with df degrees of
// freedom. Both coordinates must share the one s of their pair: that common factor produces the
// joint tails, and it leaves U1 and U2 dependent even at rho = 0.
ZB_FUNCTION(t_copula_sample_py, 3, "t Copula：随机抽样 n 对 (U1, U2)\n"
            "\n"
            "每对抽两个正态数 z1、z2 和一个自由度为 df 的卡方数 W，s = √(df/W)；U1 = T_df(z1·s)，\n"
            "U2 = T_df((rho·z1 + √(1 - rho²)·z2)·s)。\n"
            "\n"
            "参数:\n"
            "  rho: float，相关参数，应在 (-1, 1) 内\n"
            "  df: float，自由度（可为非整数，应为正）（df <= 0 时两列全为 NaN）\n"
            "  n: 非负 int，样本对数\n"
            "\n"
            "返回:\n"
            "  tuple (U1, U2)：两个各含 n 个 float 的 list；n = 0 时为 ([], [])。没有种子，每次调用的样本不同\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数或 n 不是整数；OverflowError：n 为负\n"
            "  MemoryError \"t_copula_sample_py(): 样本数量过大，无法为 <n> 对样本分配内存（n = <n>）：需要 …，当前可用内存仅 …\"：\n"
            "  n 对样本（连同结果 list）超过当前可用内存时，在抽样之前拒绝\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> u1, u2 = t_copula_sample_py(0.3, 5.0, 3)\n"
            "  >>> len(u1), all(0.0 < v < 1.0 for v in u1 + u2)\n"
            "  (3, True)\n"
            "  >>> t_copula_sample_py(0.3, -1.0, 2)\n"
            "  ([nan, nan], [nan, nan])", "rho", "df", "n") {
    double rho, df;
    uint64_t n;
    // The conversions stop at the first failure, so nothing is reserved or drawn unless all three
    // succeed. The count is argument 2 here but argument 1 in the Gaussian sampler.
    if (!call.arg<kind::Float>(0, rho) || !call.arg<kind::Float>(1, df) || !call.arg<kind::U64>(2, n))
        return nullptr;
    // The kernel passes this entry's name as a literal to reserve_sample for the memory error, so
    // renaming the entry means changing that string too.
    return sample_result([&] { return cop::t_copula_sample(rho, df, n); });
}

ZB_FUNCTION(t_copula_estimate, 2, "t Copula：由 Kendall tau 估计相关系数 rho（不估计自由度）\n"
            "\n"
            "rho = sin(π·tau/2)，截断到 [-0.9999, 0.9999]，与 gaussian_copula_estimate 相同；要同时选择自由度用 copula_analysis。\n"
            "\n"
            "参数:\n"
            "  x: 一维 float64 数组，第一组样本\n"
            "  y: 一维 float64 数组，第二组样本（只用前 min(len(x), len(y)) 对）\n"
            "\n"
            "返回:\n"
            "  float，rho\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> round(t_copula_estimate(np.array([1.0, 2.0, 3.0, 4.0, 5.0]), np.array([1.0, 3.0, 2.0, 5.0, 4.0])), 6)\n"
            "  0.809017", "x", "y") {
    // The mapping is shared with the Gaussian entry because the relation between tau and rho in an
    // elliptical copula does not involve df.
    return estimate_body(call, cop::rho_from_tau);
}
