// Python entries of the Clayton and Gumbel copulas.
#include "dependence/copula/archimedean.hpp"
#include "dependence/copula/entries.hpp"

using namespace zb::py;
namespace cop = zb::copula;

using zb::copula::entry::batch_body;
using zb::copula::entry::estimate_body;
using zb::copula::entry::sample_result;
using zb::copula::entry::scalar_body;

// With u1 = 0.3, u2 = 0.6 and theta = 2, s = 11.1111 + 2.7778 - 1 = 12.8889 and s^(-1/2) =
// 0.278543. That theta lies in [1, 64], s is under 4096 and the value is well inside [0, 0.3], so
// clayton_copula_cdf returns it without evaluating clayton_cdf_close.
ZB_FUNCTION(clayton_copula_cdf_py, 3, "Clayton Copula：单点分布函数 C(u1, u2)\n"
            "\n"
            "C = max(u1^(-theta) + u2^(-theta) - 1, 0)^(-1/theta)；theta <= 0 时为 u1·u2。Clayton 族有下尾相关。数组版本为\n"
            "clayton_copula_cdf_batch。u1、u2 在 [0, 1] 内时结果总在 Fréchet 界 [max(u1 + u2 - 1, 0), min(u1, u2)] 内：\n"
            "公式丢失精度处（theta 极小时的相消、theta 约 600 起 u^(-theta) 溢出）按等价形式\n"
            "u1·u2·(1 - p)^(-1/theta)（p = (1 - u1^theta)(1 - u2^theta)）或 m·(1 + (m/M)^theta·(1 - M^theta))^(-1/theta)\n"
            "（m、M 为 u1、u2 中较小、较大者）计算，随 theta 增大趋于 min(u1, u2)；theta = inf 时即为 min(u1, u2)。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  theta: float，Clayton 参数，应 > 0（theta <= 0 时为独立 Copula）\n"
            "\n"
            "返回:\n"
            "  float，分布函数值\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(clayton_copula_cdf_py(0.3, 0.6, 2.0), 6)\n"
            "  0.278543\n"
            "  >>> round(clayton_copula_cdf_py(0.3, 0.6, 0.0), 6)\n"
            "  0.18", "u1", "u2", "theta") {
    // The 3 has to agree with the argument count given to ZB_FUNCTION and with the three doubles
    // that clayton_copula_cdf takes; change them together.
    return scalar_body<3>(call, cop::clayton_copula_cdf);
}

// At (0.3, 0.6, 2), s = 12.8889 and c = 3 · 0.18^(-3) · s^(-2.5) = 514.4 / 596.4, about 0.8625.
// Since theta >= 1 the small-theta form is skipped, and a finite positive c is returned as it
// stands; clayton_pdf_scaled serves only products that came out zero, infinite or NaN.
ZB_FUNCTION(clayton_copula_pdf_py, 3, "Clayton Copula：单点密度 c(u1, u2)\n"
            "\n"
            "c = (1 + theta)·(u1·u2)^(-1-theta)·s^(-1/theta-2)，s = u1^(-theta) + u2^(-theta) - 1；s <= 0 时为 0，theta <= 0\n"
            "时为 1。没有上限。u1、u2 在 [0, 1] 内而上式的幂溢出时按其对数计算，theta 很小（s 的舍入使上式失去精度）时按无相消的\n"
            "对数形式计算（theta 趋于 0 时趋于 1）；theta = inf 时对角线外为 0，u1 = u2 时为 inf。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  theta: float，Clayton 参数，应 > 0（theta <= 0 时为独立 Copula）\n"
            "\n"
            "返回:\n"
            "  float，密度\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(clayton_copula_pdf_py(0.3, 0.6, 2.0), 6)\n"
            "  0.862512\n"
            "  >>> clayton_copula_pdf_py(0.3, 0.6, -2.0)\n"
            "  1.0", "u1", "u2", "theta") {
    // A theta of -2 returns 1.0 before any power is taken, so u1 and u2 have no influence there,
    // not even when they are NaN.
    return scalar_body<3>(call, cop::clayton_copula_pdf);
}

// The pair (0.5, 0.5) at theta = 2 gives s = 4 + 4 - 1 = 7 and 7^(-1/2) = 0.37796447. In the
// example the fourth u2 value, 0.1, has no partner and is dropped.
ZB_FUNCTION(clayton_copula_cdf_batch, 3, "Clayton Copula：批量分布函数（按较短数组的长度逐点计算）\n"
            "\n"
            "第 i 个元素为 clayton_copula_cdf_py(u1[i], u2[i], theta)。\n"
            "\n"
            "参数:\n"
            "  u1: 一维 float64 数组，第一个伪观测值序列\n"
            "  u2: 一维 float64 数组，第二个伪观测值序列（两者只用前 m = min(len(u1), len(u2)) 对，多余的忽略）\n"
            "  theta: float，Clayton 参数，应 > 0（theta <= 0 时为独立 Copula）\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组 (m,)\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> clayton_copula_cdf_batch(np.array([0.2, 0.5, 0.9]), np.array([0.3, 0.5, 0.8, 0.1]), 2.0)\n"
            "  array([0.16876319, 0.37796447, 0.74596381])", "u1", "u2",
            "theta") {
    // Each pair goes through the same function as the scalar entry, so the choice between closed
    // form and fallback is made per element, not once per array. This family has a single
    // parameter, hence the unnamed last double, which the body ignores.
    return batch_body(call, 1, [](const auto& a, const auto& b, double theta, double) {
        return cop::pairwise(a, b, [theta](double x, double y) { return cop::clayton_copula_cdf(x, y, theta); });
    });
}

// Given u, the second draw w is taken as the value of the conditional distribution of U2, which is
// then solved for U2. With theta = 2 and u = w = 0.5: w^(-2/3) - 1 = 0.5874, times u^(-2) = 4
// gives 2.3496, plus 1 gives 3.3496, and its power -1/2 is about 0.5464.
ZB_FUNCTION(clayton_copula_sample_py, 2, "Clayton Copula：随机抽样 n 对 (U1, U2)\n"
            "\n"
            "条件反演：每对抽 u、w 两个均匀数，U1 = u，U2 = ((w^(-theta/(1+theta)) - 1)·u^(-theta) + 1)^(-1/theta)；theta 不做\n"
            "范围检查（theta = 0 时 U2 全为 1.0）。\n"
            "\n"
            "参数:\n"
            "  theta: float，Clayton 参数（应 > 0）\n"
            "  n: 非负 int，样本对数\n"
            "\n"
            "返回:\n"
            "  tuple (U1, U2)：两个各含 n 个 float 的 list；n = 0 时为 ([], [])。没有种子，每次调用的样本不同\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数或 n 不是整数；OverflowError：n 为负\n"
            "  MemoryError \"clayton_copula_sample_py(): 样本数量过大，无法为 <n> 对样本分配内存（n = <n>）：需要 …，当前可用内存仅 …\"：\n"
            "  n 对样本（连同结果 list）超过当前可用内存时，在抽样之前拒绝\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> u1, u2 = clayton_copula_sample_py(2.0, 5)\n"
            "  >>> len(u1), all(0.0 < v < 1.0 for v in u1 + u2)\n"
            "  (5, True)", "theta", "n") {
    // Both variables stay uninitialised until their conversion succeeds. The || stops at the first
    // failure, and nullptr tells Python that an exception was raised, so neither value is read
    // unless both are set.
    double theta;
    uint64_t n;
    if (!call.arg<kind::Float>(0, theta) || !call.arg<kind::U64>(1, n)) return nullptr;
    // The lambda borrows theta and n by reference, so it must run before this function returns.
    // The sampler reserves memory for n pairs ahead of its first draw, and a stop request ends it
    // with an error instead of a shortened sample.
    return sample_result([&] { return cop::clayton_copula_sample(theta, n); });
}

// In the example 8 of the 10 index pairs are concordant and 2 discordant, so tau = 0.6 and theta =
// 1.2 / 0.4 = 3. The reversed series has tau = -1 and takes the fixed value 0.1.
ZB_FUNCTION(clayton_copula_estimate, 2, "Clayton Copula：由 Kendall tau 估计参数 theta\n"
            "\n"
            "theta = 2·tau/(1 - tau)（tau > 0 时），tau <= 0 时为 0.1，tau = 1 时为 +inf；tau 为 copula_kendall_tau(x, y)。\n"
            "\n"
            "参数:\n"
            "  x: 一维 float64 数组，第一组样本\n"
            "  y: 一维 float64 数组，第二组样本（只用前 min(len(x), len(y)) 对）\n"
            "\n"
            "返回:\n"
            "  float，theta\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.array([1.0, 2.0, 3.0, 4.0, 5.0])\n"
            "  >>> round(clayton_copula_estimate(x, np.array([1.0, 3.0, 2.0, 5.0, 4.0])), 6)   # tau = 0.6\n"
            "  3.0\n"
            "  >>> clayton_copula_estimate(x, x[::-1].copy())\n"
            "  0.1", "x", "y") {
    // The 0.1 used for tau <= 0 is weak dependence, not independence: clayton_copula_cdf(0.5, 0.5,
    // 0.1) is about 0.2615, against 0.25 for the product.
    return estimate_body(call, cop::clayton_theta_from_tau);
}

// This is the limit of C(q, q)/q as q falls to 0: the ratio equals (2 - q^theta)^(-1/theta), and
// q^theta vanishes.
ZB_FUNCTION(clayton_lower_tail_dependence_py, 1, "Clayton Copula：下尾相关系数 2^(-1/theta)\n"
            "\n"
            "参数:\n"
            "  theta: float，Clayton 参数\n"
            "\n"
            "返回:\n"
            "  float，theta > 0 时为 2^(-1/theta)，否则为 0.0\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> clayton_lower_tail_dependence_py(1.0)\n"
            "  0.5\n"
            "  >>> clayton_lower_tail_dependence_py(0.0)\n"
            "  0.0", "theta") {
    // A NaN theta fails the > 0 test and gives 0.0 rather than NaN; +inf gives 2^0 = 1.
    return scalar_body<1>(call, cop::clayton_lower_tail_dependence);
}

// At (0.3, 0.6, 2) the squared logs are 1.449551 and 0.260943, their sum has root 1.307858, and
// exp(-1.307858) = 0.270399. This is at least 0.25 and well under the bound 0.3, so the closed
// form is returned directly.
ZB_FUNCTION(gumbel_copula_cdf_py, 3, "Gumbel Copula：单点分布函数 C(u1, u2)\n"
            "\n"
            "C = exp(-((-ln u1)^theta + (-ln u2)^theta)^(1/theta))；theta < 1 时为 u1·u2。Gumbel 族有上尾相关。数组版本为\n"
            "gumbel_copula_cdf_batch。u1、u2 在 [0, 1] 内时结果总在 Fréchet 界 [max(u1 + u2 - 1, 0), min(u1, u2)] 内：\n"
            "公式丢失精度处（theta 大时幂的溢出、下溢）按等价形式 m·exp(-X·((1 + (Z/X)^theta)^(1/theta) - 1))\n"
            "（m 为 u1、u2 中较小者，X、Z 为 -ln u1、-ln u2 中较大、较小者）计算，随 theta 增大趋于 min(u1, u2)；\n"
            "theta = inf 时即为 min(u1, u2)，u1 或 u2 为 0 时为 0。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  theta: float，Gumbel 参数，应 >= 1（theta < 1 时为独立 Copula）\n"
            "\n"
            "返回:\n"
            "  float，分布函数值\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(gumbel_copula_cdf_py(0.3, 0.6, 2.0), 6)\n"
            "  0.270399\n"
            "  >>> round(gumbel_copula_cdf_py(0.3, 0.6, 0.5), 6)\n"
            "  0.18", "u1", "u2", "theta") {
    // Results under 0.25 do not take that shortcut: u1 = u2 = 0.1 at theta = 2 gives about 0.0385,
    // which is compared with gumbel_cdf_close before one of the two is kept.
    return scalar_body<3>(call, cop::gumbel_copula_cdf);
}

// At (0.5, 0.5, 1.5) both logs are 0.693147, h = 1.154164 and h^(2/3) = 1.100303; the logarithmic
// terms add up to 0.1985, and exp of that is 1.2196. Summing logarithms avoids multiplying very
// large and very small powers.
ZB_FUNCTION(gumbel_copula_pdf_py, 3, "Gumbel Copula：单点密度 c(u1, u2)\n"
            "\n"
            "分布函数的混合二阶导数，在对数下计算，上限截断为 100。theta < 1、u1 或 u2 不在 (0, 1) 内、\n"
            "((-ln u1)^theta + (-ln u2)^theta)^(1/theta) > 100 或中间值非有限时为 0。\n"
            "\n"
            "参数:\n"
            "  u1: float，第一个伪观测值，应在 (0, 1) 内（不截断）\n"
            "  u2: float，第二个伪观测值，应在 (0, 1) 内\n"
            "  theta: float，Gumbel 参数，应 >= 1（theta < 1 时为独立 Copula）\n"
            "\n"
            "返回:\n"
            "  float，密度，[0, 100]\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(gumbel_copula_pdf_py(0.5, 0.5, 1.5), 4)\n"
            "  1.2196\n"
            "  >>> gumbel_copula_pdf_py(0.5, 0.5, 0.5)\n"
            "  0.0", "u1", "u2", "theta") {
    // Below theta = 1 the density is 0, whereas gumbel_copula_cdf switches to the product u1·u2. A
    // result of exactly 100 may be a capped one, so such values cannot be ranked against each
    // other.
    return scalar_body<3>(call, cop::gumbel_copula_pdf);
}

// One batch can mix both routes: at theta = 2 the first example value, 0.134, is under 0.25 and is
// checked against the second form, while 0.375 and 0.781 are not. The middle one is 0.5^√2.
ZB_FUNCTION(gumbel_copula_cdf_batch, 3, "Gumbel Copula：批量分布函数（按较短数组的长度逐点计算）\n"
            "\n"
            "第 i 个元素为 gumbel_copula_cdf_py(u1[i], u2[i], theta)。\n"
            "\n"
            "参数:\n"
            "  u1: 一维 float64 数组，第一个伪观测值序列\n"
            "  u2: 一维 float64 数组，第二个伪观测值序列（两者只用前 m = min(len(u1), len(u2)) 对，多余的忽略）\n"
            "  theta: float，Gumbel 参数，应 >= 1（theta < 1 时为独立 Copula）\n"
            "\n"
            "返回:\n"
            "  一维 float64 数组 (m,)\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> gumbel_copula_cdf_batch(np.array([0.2, 0.5, 0.9]), np.array([0.3, 0.5, 0.8, 0.1]), 2.0)\n"
            "  array([0.13399731, 0.37521423, 0.78132283])", "u1", "u2",
            "theta") {
    // The inner lambda holds its own copy of theta, and pairwise supplies only the two
    // observations.
    return batch_body(call, 1, [](const auto& a, const auto& b, double theta, double) {
        return cop::pairwise(a, b, [theta](double x, double y) { return cop::gumbel_copula_cdf(x, y, theta); });
    });
}

// Both values of a pair share one S, and this is what ties them: a large S pushes both towards 1,
// giving the upper tail dependence. With theta = 2, S = 4 and e = 1, U = exp(-(1/4)^0.5), about
// 0.6065. A new S is drawn for each pair.
ZB_FUNCTION(gumbel_copula_sample_py, 2, "Gumbel Copula：随机抽样 n 对 (U1, U2)\n"
            "\n"
            "Marshall–Olkin 方法：以 Kanter 表示抽一个 alpha = 1/theta 的正稳定变量 S，再抽两个指数数 e1、e2，\n"
            "U = exp(-(e/S)^alpha)，截断到 [1e-15, 0.999999999999999]。theta = 1 时两列独立。\n"
            "\n"
            "参数:\n"
            "  theta: float，Gumbel 参数（应 >= 1）\n"
            "  n: 非负 int，样本对数\n"
            "\n"
            "返回:\n"
            "  tuple (U1, U2)：两个各含 n 个 float 的 list；n = 0 时为 ([], [])。没有种子，每次调用的样本不同\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数或 n 不是整数；OverflowError：n 为负\n"
            "  MemoryError \"gumbel_copula_sample_py(): 样本数量过大，无法为 <n> 对样本分配内存（n = <n>）：需要 …，当前可用内存仅 …\"：\n"
            "  n 对样本（连同结果 list）超过当前可用内存时，在抽样之前拒绝\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> u1, u2 = gumbel_copula_sample_py(2.0, 5)\n"
            "  >>> len(u1), all(0.0 < v < 1.0 for v in u1 + u2)\n"
            "  (5, True)", "theta", "n") {
    // n is read as an unsigned 64-bit value, so a negative count is rejected during conversion and
    // never reaches the reservation as a huge number.
    double theta;
    uint64_t n;
    if (!call.arg<kind::Float>(0, theta) || !call.arg<kind::U64>(1, n)) return nullptr;
    // When 1/theta is within 1e-10 of 1 the sampler draws no stable variable and keeps S = 1,
    // using two uniforms per pair instead of four; each output is then essentially its own uniform
    // draw, clamped.
    return sample_result([&] { return cop::gumbel_copula_sample(theta, n); });
}

// The example has tau = 0.6, hence 1 / 0.4 = 2.5.
ZB_FUNCTION(gumbel_copula_estimate, 2, "Gumbel Copula：由 Kendall tau 估计参数 theta\n"
            "\n"
            "theta = 1/(1 - tau)（tau > 0 时），tau <= 0 时为 1.0，tau = 1 时为 +inf；tau 为 copula_kendall_tau(x, y)。\n"
            "\n"
            "参数:\n"
            "  x: 一维 float64 数组，第一组样本\n"
            "  y: 一维 float64 数组，第二组样本（只用前 min(len(x), len(y)) 对）\n"
            "\n"
            "返回:\n"
            "  float，theta\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组或数；TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> round(gumbel_copula_estimate(np.array([1.0, 2.0, 3.0, 4.0, 5.0]), np.array([1.0, 3.0, 2.0, 5.0, 4.0])), 6)\n"
            "  2.5", "x", "y") {
    // The value for tau <= 0 is 1.0, the lower end of the family, where the Gumbel formula itself
    // reduces to u1·u2.
    return estimate_body(call, cop::gumbel_theta_from_tau);
}

// On the diagonal C(q, q) = q^k with k = 2^(1/theta), whose slope at q = 1 is k; the coefficient
// is 2 minus that slope. For theta = 2 this is 2 - 1.414214 = 0.585786.
ZB_FUNCTION(gumbel_upper_tail_dependence_py, 1, "Gumbel Copula：上尾相关系数 2 - 2^(1/theta)\n"
            "\n"
            "参数:\n"
            "  theta: float，Gumbel 参数\n"
            "\n"
            "返回:\n"
            "  float，theta >= 1 时为 2 - 2^(1/theta)，否则为 0.0\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是数（不报 ValueError；超出范围的参数按上文映射为值）\n"
            "\n"
            "示例:\n"
            "  >>> round(gumbel_upper_tail_dependence_py(2.0), 6)      # 2 - √2\n"
            "  0.585786\n"
            "  >>> gumbel_upper_tail_dependence_py(0.9)\n"
            "  0.0", "theta") {
    // The branches meet at theta = 1, where 2 - 2^1 = 0. NaN fails the >= test and gives 0.0, and
    // +inf gives 2 - 2^0 = 1.
    return scalar_body<1>(call, cop::gumbel_upper_tail_dependence);
}
