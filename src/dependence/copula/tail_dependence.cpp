// Python entries of the empirical tail dependence, the batch estimation of the four families'
// parameters and the five-family model comparison.
#include <optional>

#include "binding/interrupt.hpp"

#include "dependence/copula/archimedean.hpp"
#include "dependence/copula/entries.hpp"
#include "dependence/copula/family_fits.hpp"
#include "dependence/copula/tails.hpp"

using namespace zb::py;
namespace cop = zb::copula;

namespace {

// A dict filled in insertion order; the first failure is kept and returned by `finish`.
class DictBuilder {
public:
    // PyDict_New returns null when it fails; d_ is then empty from the start and every add treats
    // the build as already failed.
    DictBuilder() : d_(PyDict_New()) {}
    // Takes over the caller's reference to value on every path, so callers must pass a new or
    // released reference and not drop it themselves.
    DictBuilder& add(const char* key, PyObject* value) {
        // Wrapped before the first return so that a value arriving after a failure is still freed.
        // PyDict_SetItemString takes its own reference, so dropping this one at scope end leaves
        // the count right.
        Ref v(value);
        if (!d_) return *this;
        // A null value means its creation failed. It is tested first because PyDict_SetItemString
        // must not be given null; either failure drops the partly filled dict.
        if (!v || PyDict_SetItemString(d_.get(), key, v.get()) < 0) d_ = Ref();
        return *this;
    }
    // A bool or an integer would convert to double here and reach Python as a float, so callers
    // wrap those in to_py and use the overload above.
    DictBuilder& add(const char* key, double v) { return add(key, to_py(v)); }
    // Passes the only reference to the caller and leaves the builder empty; the result is null if
    // any step failed.
    PyObject* finish() { return d_.release(); }

private:
    // Empty means failed, so no separate error flag is needed.
    Ref d_;
};

// (x, y, q=0.1): converted in order, then the contiguity test.
bool tail_args(Call& call, ArrayRef<double, 1>& x, ArrayRef<double, 1>& y, double& q) {
    // The default is set before parsing, so it stays in place when the caller omits q.
    q = 0.1;
    // NoneIs::Value makes an explicit None go through the float conversion, which rejects it with
    // TypeError, rather than count as an omitted q.
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y) || !call.opt<kind::Float>(2, q, NoneIs::Value))
        return false;
    if (!x.contiguous() || !y.contiguous()) {
        // Called for the Python error it sets; the pointer it gives, which other entries return
        // directly, has no use in a bool function.
        not_contiguous();
        return false;
    }
    return true;
}

}  // namespace

ZB_FUNCTION(empirical_tail_dependence, 2,
            "面向 Python 的非参数尾部相关估计：在前 min(len(x), len(y)) 对数据上，x 落在下（上）q 尾的观测中 y 也落在其下（上）q 尾的比例（阈值取排序后第 ⌊m·q⌋ / ⌊m·(1-q)⌋ 个元素，含边界）。\n"
            "\n"
            "参数:\n"
            "  x, y: 一维 float64 数组\n"
            "  q: 尾部分位数，默认 0.1\n"
            "\n"
            "返回:\n"
            "  dict: lower_tail, upper_tail（[0, 1]，空输入为 NaN）, quantile\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组，或 q 不是实数（q 只在省略时取默认值，给 None 为 TypeError）\n"
            "  TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  不报 ValueError：长度不同的数组截为较短的一个\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.arange(1.0, 11.0)\n"
            "  >>> y = np.array([1.0, 3, 2, 5, 4, 6, 8, 7, 10, 9])\n"
            "  >>> empirical_tail_dependence(x, y, 0.2)\n"
            "  {'lower_tail': 1.0, 'upper_tail': 1.0, 'quantile': 0.2}",
            "x", "y", "q") {
    ArrayRef<double, 1> x, y;
    double q;
    // q has no value until this call sets it, and on failure the Python error is already set, so
    // null is returned at once.
    if (!tail_args(call, x, y, q)) return nullptr;
    // Only lower and upper are read here, hence false where copula_analysis, which also reads the
    // cross tails, passes true. In the docstring example ⌊10·0.2⌋ = 2 selects 3.0 as the lower
    // threshold of both arrays; the three x values up to it pair with y = 1, 3, 2, so the lower
    // tail is 3/3 = 1.0.
    const auto tails = run_interruptible([&] { return cop::estimate_tails(x.view(), y.view(), q, false); });
    if (!tails) return nullptr;
    const double lower = tails->lower, upper = tails->upper;
    return DictBuilder().add("lower_tail", lower).add("upper_tail", upper).add("quantile", q).finish();
}

ZB_FUNCTION(estimate_all_copulas, 2,
            "批量估计全部 Copula 参数（由 Kendall tau 反推），并扩展非参数尾部相关估计。\n"
            "\n"
            "参数:\n"
            "  x, y: 一维 float64 数组\n"
            "  q: 尾部分位数，默认 0.1\n"
            "\n"
            "返回:\n"
            "  dict: kendall_tau, gaussian_rho, t_rho, clayton_theta, gumbel_theta, clayton_lower_tail_param, gumbel_upper_tail_param, empirical_lower_tail, empirical_upper_tail, quantile\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组，或 q 不是实数（q 只在省略时取默认值，给 None 为 TypeError）\n"
            "  TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  不报 ValueError：长度不同的数组截为较短的一个\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.arange(1.0, 11.0)\n"
            "  >>> y = np.array([1.0, 3, 2, 5, 4, 6, 8, 7, 10, 9])\n"
            "  >>> est = estimate_all_copulas(x, y, 0.2)\n"
            "  >>> round(est[\"kendall_tau\"], 4), round(est[\"gaussian_rho\"], 4), round(est[\"clayton_theta\"], 4), round(est[\"gumbel_theta\"], 4)\n"
            "  (0.8222, 0.9613, 9.25, 5.625)",
            "x", "y", "q") {
    ArrayRef<double, 1> x, y;
    double q;
    if (!tail_args(call, x, y, q)) return nullptr;
    // Both passes over the data share one interruptible call, so an interrupt in either discards
    // the pair as a whole and no half-filled estimate can be returned.
    const auto found = run_interruptible([&] {
        // The docstring example has 45 pairs, no ties and 4 exchanges, which gives (45 − 2·4)/45 =
        // 0.8222.
        const double tau = cop::compute_kendall_tau(x.view(), y.view());
        return std::make_pair(tau, cop::estimate_tails(x.view(), y.view(), q, false));
    });
    if (!found) return nullptr;
    const double tau = found->first;
    // One rho is reported under both gaussian_rho and t_rho, as both families use the same
    // inversion: sin(π·0.8222/2) = 0.9613.
    const double rho = cop::rho_from_tau(tau);
    // With tau = 37/45 the Clayton inversion 2·tau/(1 − tau) gives 9.25, and the Gumbel inversion
    // 1/(1 − tau) on the next line gives 5.625.
    const double tc = cop::clayton_theta_from_tau(tau);
    const double tg = cop::gumbel_theta_from_tau(tau);
    const double lower = found->second.lower, upper = found->second.upper;
    // The two *_tail_param entries are computed from the thetas reported beside them, while the
    // empirical tails come from the data and depend on q, so the two kinds need not agree.
    return DictBuilder()
        .add("kendall_tau", tau)
        .add("gaussian_rho", rho)
        .add("t_rho", rho)
        .add("clayton_theta", tc)
        .add("gumbel_theta", tg)
        .add("clayton_lower_tail_param", cop::clayton_lower_tail_dependence(tc))
        .add("gumbel_upper_tail_param", cop::gumbel_upper_tail_dependence(tg))
        .add("empirical_lower_tail", lower)
        .add("empirical_upper_tail", upper)
        .add("quantile", q)
        .finish();
}

ZB_FUNCTION(copula_analysis, 2,
            "Copula 模型比较：对两组样本（如两只股票的收益率）拟合五个 Copula 族并按 AIC 比较，同时给出非参数的同向与交叉尾部相关和尾部形态分类。\n"
            "\n"
            "五个族（参数均由 Kendall tau 反推）:\n"
            "  Gaussian: rho = sin(pi·tau/2)，截断到 [-0.9999, 0.9999]\n"
            "  Student-t: 同一 rho；df 省略或为 None 时在 {3, 5, 10, 20, 50} 中按 AIC 选取，否则固定为给定值\n"
            "  Frank: theta 由 Debye 函数二分求解，|theta| <= 100\n"
            "  Clayton / Gumbel: tau > 0 时为原族；tau <= 0 时旋转 90 度（Rotated-Clayton-90 / Rotated-Gumbel-90），参数由 |tau| 反推\n"
            "对数似然为逐点 ln(密度) 截断到 [-100, 100] 后求和（跳过非有限或非正的密度，全部跳过时为 -inf），AIC = 2k - 2·LL（t 分布 k = 2，其余 k = 1）。\n"
            "\n"
            "参数:\n"
            "  x, y: 一维 float64 数组，使用前 n = min(len(x), len(y)) 对\n"
            "  q: 尾部分位数，默认 0.1\n"
            "  df: t Copula 自由度，默认 None（自动选择）\n"
            "\n"
            "返回 dict，含三个 dict:\n"
            "  params: quantile（q）, t_df_auto（bool）, t_df（所用自由度）, n_samples（n）\n"
            "  estimates: gaussian_rho / t_rho（[-0.9999, 0.9999]）及各族 *_log_likelihood（可为 -inf）, frank_theta, clayton_type, clayton_theta（>= 0.01）, clayton_tail_dependence（[0, 1)）, gumbel_type, gumbel_theta（>= 1）, gumbel_tail_dependence（[0, 1)）, empirical_lower_tail, empirical_upper_tail, empirical_cross_lower_tail（x 大时 y 小的比例）, empirical_cross_upper_tail（x 小时 y 大的比例），经验尾部均在 [0, 1]，空输入为 NaN\n"
            "  evaluation: gaussian_aic, t_aic, frank_aic, clayton_aic, gumbel_aic（可为 +inf）, best_copula, best_aic, best_avg_loglik（最优族 LL / n）, tail_asymmetry（tau > 0 时为 L - U，否则为 CL - CU）, tail_type（八种尾部形态之一）\n"
            "\n"
            "错误:\n"
            "  TypeError：参数不是一维 float64 数组，或 q、df 不是实数（df 可为 None）\n"
            "  TypeError \"The given array is not contiguous\"：数组不连续\n"
            "  不报 ValueError：退化的拟合表现为对数似然 -inf、AIC +inf\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> x = np.arange(1.0, 11.0)\n"
            "  >>> y = np.array([1.0, 3, 2, 5, 4, 6, 8, 7, 10, 9])\n"
            "  >>> r = copula_analysis(x, y, 0.2)\n"
            "  >>> r[\"params\"]\n"
            "  {'quantile': 0.2, 't_df_auto': True, 't_df': 50.0, 'n_samples': 10}\n"
            "  >>> r[\"evaluation\"][\"best_copula\"], r[\"evaluation\"][\"tail_type\"]\n"
            "  ('Gaussian', '对称尾部依赖')",
            "x", "y", "q", "df") {
    ArrayRef<double, 1> x, y;
    double q = 0.1;
    // Left empty when df is omitted or None, which asks the fit to choose the degrees of freedom
    // by AIC; a given number fixes them.
    std::optional<double> df;
    // Repeats the parsing of tail_args with df added, so a df of the wrong type is reported before
    // a non-contiguous array.
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::F64Arr1>(1, y) ||
        !call.opt<kind::Float>(2, q, NoneIs::Value) || !call.maybe<kind::Float>(3, df))
        return nullptr;
    if (!x.contiguous() || !y.contiguous()) return not_contiguous();
    // The views read the arrays' memory, so x and y must stay held until the computation below has
    // returned.
    const auto xv = x.view(), yv = y.view();
    const std::size_t n = std::min(xv.size(), yv.size());
    // Bundles the three results into the single value the callable returns; the rank vectors stay
    // local to it and are freed when it ends.
    struct Found {
        double tau;
        cop::FamilyFits f;
        cop::EmpiricalTails tails;
    };
    const auto found = run_interruptible([&] {
        const double tau = cop::compute_kendall_tau(xv, yv);
        // Ranks over each whole array; the fits read the pairs (u_i, v_i) that both rank vectors hold.
        std::vector<std::size_t> ru(xv.size()), rv(yv.size());
        // Integer positions are kept, rather than calling uniform_ranks_into, because the fits
        // receive them along with the pseudo-observations.
        cop::ordinal_positions_into(xv, xv.size(), ru.data());
        cop::ordinal_positions_into(yv, yv.size(), rv.data());
        std::vector<double> u(ru.size()), v(rv.size());
        // Each vector is scaled by its own length: with 4 values in x and 2 in y, u holds
        // multiples of 1/5 and v multiples of 1/3. The n + 1 divisor keeps results strictly
        // between 0 and 1, whereas normal_quantile is infinite at both ends.
        for (std::size_t i = 0; i < u.size(); ++i) u[i] = cop::pseudo_observation(ru[i], u.size());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = cop::pseudo_observation(rv[i], v.size());
        // Holds bare pointers into u, v, ru and rv, so those vectors must not be resized or
        // destroyed before the fit returns. The pair count is the shorter length; the full lengths
        // are passed separately.
        const cop::PseudoPairs pairs{u.data(), v.data(), std::min(u.size(), v.size()), ru.data(), rv.data(),
                                     u.size(), v.size()};
        // Takes the tau already computed, so the fitted parameters and the tail classification
        // below rest on the same value.
        const cop::FamilyFits f = cop::fit_copula_families(pairs, tau, df);
        return Found{tau, f, cop::estimate_tails(xv, yv, q, true)};
    });
    // Must come before any use of found, which holds nothing after an interrupt.
    if (!found) return nullptr;
    const double tau = found->tau;
    // Refers into found, which therefore has to live until the last dict is filled.
    const cop::FamilyFits& f = found->f;
    const double lower = found->tails.lower, upper = found->tails.upper;
    const double cross_lower = found->tails.cross_lower, cross_upper = found->tails.cross_upper;

    // aics, lls and names share one family order, and the index chosen below is used on names and
    // lls; a family added or moved in one array must change in all three.
    const double aics[5] = {f.gaussian.aic, f.t.aic, f.frank.aic, f.clayton.aic, f.gumbel.aic};
    const double lls[5] = {f.gaussian.log_likelihood, f.t.log_likelihood, f.frank.log_likelihood,
                           f.clayton.log_likelihood, f.gumbel.log_likelihood};
    // These point to string literals, so they stay valid in names and in the calls that build the
    // dicts.
    const char* clayton_type = f.clayton.rotated ? "Rotated-Clayton-90" : "Clayton";
    const char* gumbel_type = f.gumbel.rotated ? "Rotated-Gumbel-90" : "Gumbel";
    const char* names[5] = {"Gaussian", "t-Copula", "Frank", clayton_type, gumbel_type};
    // The first element is the winning AIC and the second its index in the array.
    const auto [best_aic, best] = cop::best_family(aics);
    // Receives both tail pairs because the sign of tau decides which difference is reported: lower
    // minus upper for positive tau, cross lower minus cross upper otherwise.
    const auto [asymmetry, tail_type] = cop::classify_tail_type(tau, lower, upper, cross_lower, cross_upper);

    // Each inner dict is held by a Ref, so a failure while building a later one frees those
    // already finished.
    Ref params(DictBuilder()
                   .add("quantile", q)
                   .add("t_df_auto", to_py(f.t.df_auto))
                   .add("t_df", f.t.df)
                   .add("n_samples", to_py(static_cast<uint64_t>(n)))
                   .finish());
    // The Python error is already set, so the function stops here instead of making further Python
    // calls with it pending.
    if (!params) return nullptr;
    // A theta is only meaningful together with its type entry, which tells whether it describes
    // the plain family or the one rotated by 90 degrees.
    Ref estimates(DictBuilder()
                      .add("gaussian_rho", f.gaussian.param)
                      .add("gaussian_log_likelihood", f.gaussian.log_likelihood)
                      .add("t_rho", f.t.rho)
                      .add("t_log_likelihood", f.t.log_likelihood)
                      .add("frank_theta", f.frank.param)
                      .add("frank_log_likelihood", f.frank.log_likelihood)
                      .add("clayton_type", to_py(clayton_type))
                      .add("clayton_theta", f.clayton.theta)
                      .add("clayton_log_likelihood", f.clayton.log_likelihood)
                      .add("clayton_tail_dependence", f.clayton.tail_dependence)
                      .add("gumbel_type", to_py(gumbel_type))
                      .add("gumbel_theta", f.gumbel.theta)
                      .add("gumbel_log_likelihood", f.gumbel.log_likelihood)
                      .add("gumbel_tail_dependence", f.gumbel.tail_dependence)
                      .add("empirical_lower_tail", lower)
                      .add("empirical_upper_tail", upper)
                      .add("empirical_cross_lower_tail", cross_lower)
                      .add("empirical_cross_upper_tail", cross_upper)
                      .finish());
    if (!estimates) return nullptr;
    // The average divides in double, so zero pairs give an infinity or NaN rather than an integer
    // division fault.
    Ref evaluation(DictBuilder()
                       .add("gaussian_aic", aics[0])
                       .add("t_aic", aics[1])
                       .add("frank_aic", aics[2])
                       .add("clayton_aic", aics[3])
                       .add("gumbel_aic", aics[4])
                       .add("best_copula", to_py(names[best]))
                       .add("best_aic", best_aic)
                       .add("best_avg_loglik", lls[best] / static_cast<double>(n))
                       .add("tail_asymmetry", asymmetry)
                       .add("tail_type", to_py(tail_type))
                       .finish());
    if (!evaluation) return nullptr;
    // release() empties each Ref and add takes the reference over, so nothing is freed twice; if
    // the outer dict fails, add still frees all three.
    return DictBuilder()
        .add("params", params.release())
        .add("estimates", estimates.release())
        .add("evaluation", evaluation.release())
        .finish();
}
