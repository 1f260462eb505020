// Hidden-Markov trend prediction kernel, its result class HMMPredictionResult and Python entry.
#include "series/statistics/hmm_trend_prediction.hpp"

#include <cmath>
#include <string>

#include "binding/binding.hpp"
#include "binding/class_helper.hpp"
#include "binding/interrupt.hpp"
#include "core/stop_token.hpp"

namespace zb::stats {

namespace {

// Training labels or prediction steps between two looks at the call's stop token.
constexpr std::size_t kHmmStepsPerPoll = 4096;

// Observation class of a log return: 2 up, 0 down, 1 otherwise (NaN included).
int return_class(double r) {
    // Both comparisons are strict, so a return of exactly 0.001 is class 1. A move from 100 to
    // 100.2 gives ln(1.002) ≈ 0.002 and class 2; 100 to 100.05 gives about 0.0005 and class 1.
    if (r > 0.001) return 2;
    if (r < -0.001) return 0;
    return 1;
}

// Index of the largest entry; among equal maxima the highest index wins.
int argmax_last(const Vec3& v) {
    int best = 0;
    // The >= lets a later equal entry win: (1/3, 1/3, 1/3) yields 2, the up state.
    for (int i = 1; i < 3; ++i)
        if (v[i] >= v[best]) best = i;
    return best;
}

// Entries below `floor` are raised to it (NaN stays NaN); each row is then divided by its sum
// when that sum exceeds 1e-10, else reset to 1/3 each.
void floor_and_renormalise(Mat3& m, double floor) {
    // Dividing after flooring can leave entries below the floor again: with floor 0.15, (0.1, 0.1,
    // 0.8) becomes (0.15, 0.15, 0.8), sums to 1.1 and ends near (0.136, 0.136, 0.727).
    for (auto& row : m) {
        for (double& v : row)
            if (v < floor) v = floor;
        const double s = row[0] + row[1] + row[2];
        // A NaN sum fails this test too, so a row holding NaN is reset to thirds.
        if (s > 1e-10) {
            for (double& v : row) v = v / s;
        } else {
            for (double& v : row) v = 1.0 / 3.0;
        }
    }
}

// Label of the straight-line fit to (k, y[k]), k = 0 .. m - 1: +1 up, -1 down, 0 sideways.
int trend_label(const double* y, std::size_t m, double slope_threshold, double r2_threshold) {
    // Both stay 0.0 for fewer than two points, where the slope's denominator would be zero.
    double slope = 0.0, r2 = 0.0;
    if (m >= 2) {
        const double md = static_cast<double>(m);
        double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const double x = static_cast<double>(k);
            sx += x;
            sy += y[k];
            sxy += x * y[k];
            sxx += x * x;
        }
        const double xbar = sx / md, ybar = sy / md;
        // Least-squares slope from the running sums. For y = (1, 2, 4): sxy = 10, xbar = 1, ybar =
        // 7/3 and sxx = 5, giving (10 - 7) / (5 - 3) = 1.5.
        slope = (sxy - md * xbar * ybar) / (sxx - xbar * (md * xbar));
        const double intercept = ybar - slope * xbar;
        double ss_res = 0.0, ss_tot = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const double x = static_cast<double>(k);
            const double e = y[k] - (slope * x + intercept);
            ss_res += e * e;
            const double d = y[k] - ybar;
            ss_tot += d * d;
        }
        // A constant window has ss_tot = 0; using 0.0 avoids 0/0 and makes it sideways under a
        // positive R² threshold.
        r2 = ss_tot == 0.0 ? 0.0 : 1.0 - ss_res / ss_tot;
    }
    // A NaN slope then fails both comparisons below and also ends as 0.
    if (r2 < r2_threshold) return 0;  // a NaN R² passes this test
    if (slope > slope_threshold) return 1;
    if (slope < -slope_threshold) return -1;
    return 0;
}

}  // namespace

// Trains on the first L prices, then filters the remaining n - L one at a time, adapting the
// matrices as it goes. Labels from trend_label act as the known states, so training is plain
// counting with no iterative fitting. The four histories in the result have equal length, one
// entry per filtered price, and are empty when L equals n.
Result<HmmPredictionHistory> hmm_trend_prediction(const std::vector<double>& p, uint64_t window,
                                                  double slope_threshold, double r2_threshold,
                                                  double learning_rate) {
    const std::size_t n = p.size();
    uint64_t min_len = 0, three_w = 0;
    // The checked arithmetic keeps a huge window from wrapping round to a small minimum length. A
    // window of 30 needs at least max(40, 90) = 90 prices.
    const bool huge = __builtin_add_overflow(window, uint64_t{10}, &min_len) ||
                      __builtin_mul_overflow(window, uint64_t{3}, &three_w);
    if (huge || n < min_len || n < three_w) return value_error("价格序列长度太短，无法进行有效的HMM分析");
    // A window of 0 would need the return into the first price, which does not exist.
    if (window == 0) return value_error("窗口大小必须大于0");
    const std::size_t w = static_cast<std::size_t>(window);
    const common::StopToken stop = common::current_stop_token();

    // Training length: max(0.3 n, 3 w) in float64, truncated (3w <= n, so L <= n).
    const double l_a = 0.3 * static_cast<double>(n), l_b = 3.0 * static_cast<double>(w);
    // With n = 400 and w = 30 this is max(120, 90) = 120, leaving 280 prediction steps; with n =
    // 100 it is 90, leaving 10.
    const std::size_t L = static_cast<std::size_t>(l_a > l_b ? l_a : l_b);

    // Labels of t = w .. L - 1 from the w log prices before t; state = label + 1.
    std::vector<double> logp(L);
    for (std::size_t k = 0; k < L; ++k) logp[k] = std::log(p[k]);
    // The first w entries are placeholders: no count below reads a state before index w.
    std::vector<int> state(L, 1);
    for (std::size_t t0 = w; t0 < L; t0 += kHmmStepsPerPoll) {
        if (stop.stop_requested()) return common::stopped();
        const std::size_t t1 = L - t0 > kHmmStepsPerPoll ? t0 + kHmmStepsPerPoll : L;
        // The fit covers prices t - w to t - 1, so the label of t does not depend on price t
        // itself.
        for (std::size_t t = t0; t < t1; ++t)
            state[t] = trend_label(logp.data() + (t - w), w, slope_threshold, r2_threshold) + 1;
    }

    // Training returns r[k] = ln(p[k + 1] / p[k]), k = 0 .. L - 2.
    std::vector<double> r(L > 0 ? L - 1 : 0);
    for (std::size_t k = 0; k + 1 < L; ++k) r[k] = std::log(p[k + 1] / p[k]);

    // Transition matrix.
    double ct[3][3] = {};
    // Starts at w + 1 because the first real label, at w, has no labelled predecessor.
    for (std::size_t t = w + 1; t < L; ++t) ct[state[t - 1]][state[t]] += 1.0;
    Mat3 T{};
    for (int i = 0; i < 3; ++i) {
        const double rs = ct[i][0] + ct[i][1] + ct[i][2];
        // Adding 3 per cell and 9 per row keeps the row sum at 1, and a state never seen gets
        // thirds. Counts (30, 0, 0) give 33/39 ≈ 0.846 and twice 3/39 ≈ 0.077; the latter are
        // raised to 0.1 and, after division by 1.046, end near 0.096.
        for (int j = 0; j < 3; ++j) T[i][j] = (ct[i][j] + 3.0) / (rs + 9.0);
        for (int j = 0; j < 3; ++j)
            if (T[i][j] < 0.1) T[i][j] = 0.1;
        const double s = T[i][0] + T[i][1] + T[i][2];
        if (s > 0.0)
            for (int j = 0; j < 3; ++j) T[i][j] = T[i][j] / s;
    }

    // Emission matrix: the state of t against the class of the return into price t.
    double ce[3][3] = {};
    for (std::size_t t = w; t < L; ++t) ce[state[t]][return_class(r[t - 1])] += 1.0;
    Mat3 E{};
    for (int i = 0; i < 3; ++i) {
        const double rs = ce[i][0] + ce[i][1] + ce[i][2];
        // One pseudo-count per class keeps every emission above zero. No floor applies yet; the
        // first one comes at the end of the first prediction step.
        for (int o = 0; o < 3; ++o) E[i][o] = (ce[i][o] + 1.0) / (rs + 3.0);
    }

    // Initial distribution.
    double cnt[3] = {};
    // The starting distribution is the share of each label over the whole training span, not the
    // last label seen.
    for (std::size_t t = w; t < L; ++t) cnt[state[t]] += 1.0;
    Vec3 q{};
    const double total = cnt[0] + cnt[1] + cnt[2] + 3.0;
    for (int i = 0; i < 3; ++i) {
        // Counts (0, 90, 0) give 1/93 ≈ 0.011, raised to 0.15, and 91/93 ≈ 0.978; division by
        // their sum 1.278 yields about (0.117, 0.765, 0.117).
        q[i] = (cnt[i] + 1.0) / total;
        if (q[i] < 0.15) q[i] = 0.15;
    }
    {
        const double s = q[0] + q[1] + q[2];
        for (double& v : q) v = v / s;
    }

    HmmPredictionHistory h;
    const std::size_t steps = n - L;
    h.state_predictions.reserve(steps);
    h.updated_state_probs.reserve(steps);
    h.emission_probs.reserve(steps);
    h.transition_probs.reserve(steps);
    // Step sizes for transitions and emissions: the default rate 0.1 gives a = 0.01 and b = 0.02.
    const double a = 0.1 * learning_rate, b = 0.2 * learning_rate;

    for (std::size_t t = L; t < n; ++t) {
        if ((t - L) % kHmmStepsPerPoll == 0 && stop.stop_requested()) return common::stopped();
        Vec3 pred{};
        // Propagates the previous posterior through T before price t is looked at, so pred is a
        // true one-step forecast.
        for (int j = 0; j < 3; ++j) pred[j] = q[0] * T[0][j] + q[1] * T[1][j] + q[2] * T[2][j];
        const int o = return_class(std::log(p[t] / p[t - 1]));
        const double z = pred[0] * E[0][o] + pred[1] * E[1][o] + pred[2] * E[2][o];
        Vec3 post{};
        // Bayes update with z as normaliser; when z is zero or NaN the posterior falls back to
        // thirds.
        for (int i = 0; i < 3; ++i) post[i] = z > 0.0 ? pred[i] * E[i][o] / z : 1.0 / 3.0;

        // Recording must come before the updates below, so that each entry holds the matrices this
        // step used and not the adapted ones.
        h.state_predictions.push_back(pred);
        h.updated_state_probs.push_back(post);
        h.emission_probs.push_back(E);
        h.transition_probs.push_back(T);

        // q is still the posterior of the previous step, or the initial distribution at t = L, so
        // the pair is the likeliest move from the last state to the current one.
        const int is = argmax_last(q), js = argmax_last(post);
        // Only a confident pair reinforces its transition. With a = 0.01 and js = 1, the row (0.2,
        // 0.6, 0.2) becomes (0.199, 0.61, 0.199), which sums to 1.008 until the next call rescales
        // it.
        if (q[is] > 0.6 && post[js] > 0.6) {
            for (int j = 0; j < 3; ++j) {
                if (j == js) T[is][j] += a;
                else T[is][j] *= (1.0 - 0.5 * a);
            }
        }
        // Runs on every step and every row, so T can drift towards even rows even when nothing was
        // reinforced.
        floor_and_renormalise(T, 0.15);

        const int ks = argmax_last(post);
        // Pulls the observed class towards 1: with b = 0.02, 0.5 becomes 0.51. The other two
        // classes lose weight only through the renormalisation that follows.
        if (post[ks] > 0.5) E[ks][o] = E[ks][o] * (1.0 - b) + b;
        floor_and_renormalise(E, 0.1);

        // Must stay last, since the transition update above needs the old q.
        q = post;
    }
    return h;
}

}  // namespace zb::stats

using namespace zb::py;
using zb::stats::HmmPredictionHistory;

namespace {

// The histories as nested lists; the signal handlers run every 2^16 steps, so that a Ctrl-C ends
// the conversion of a long history with KeyboardInterrupt.
constexpr std::size_t kStepsPerSignalCheck = std::size_t{1} << 16;

// Returns a new reference, or NULL with a Python error set.
PyObject* vec3_list(const std::vector<zb::stats::Vec3>& v) {
    Ref out(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The first check falls at i = 65535, so shorter histories never look for signals.
        if ((i + 1) % kStepsPerSignalCheck == 0 && signal_raised()) return nullptr;
        PyObject* row = PyList_New(3);
        if (!row) return nullptr;
        // SET_ITEM takes over the reference, so storing the row before filling it lets out free
        // everything on an early return.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), row);
        for (int k = 0; k < 3; ++k) {
            PyObject* f = PyFloat_FromDouble(v[i][k]);
            if (!f) return nullptr;
            PyList_SET_ITEM(row, k, f);
        }
    }
    return out.release();
}

PyObject* mat3_list(const std::vector<zb::stats::Mat3>& v) {
    Ref out(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if ((i + 1) % kStepsPerSignalCheck == 0 && signal_raised()) return nullptr;
        PyObject* m = PyList_New(3);
        if (!m) return nullptr;
        // As in vec3_list, each level is attached to its parent before it is filled, so the error
        // returns below need no cleanup of their own.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), m);
        for (int r = 0; r < 3; ++r) {
            PyObject* row = PyList_New(3);
            if (!row) return nullptr;
            PyList_SET_ITEM(m, r, row);
            for (int k = 0; k < 3; ++k) {
                PyObject* f = PyFloat_FromDouble(v[i][r][k]);
                if (!f) return nullptr;
                PyList_SET_ITEM(row, k, f);
            }
        }
    }
    return out.release();
}

const NativeClass<HmmPredictionHistory>& hmm_result_class() {
    // Built on the first call and shared afterwards. The getters convert the whole history each
    // time they run, so callers should keep the list instead of reading the property in a loop.
    static const auto cls =
        NativeClass<HmmPredictionHistory>("HMMPredictionResult", "HMM预测结果")
            .property("emission_probs", [](const HmmPredictionHistory& h) { return mat3_list(h.emission_probs); },
                      "每一步使用的发射矩阵 (3×3)")
            .property("transition_probs",
                      [](const HmmPredictionHistory& h) { return mat3_list(h.transition_probs); },
                      "每一步使用的转移矩阵 (3×3)")
            .property("state_predictions",
                      [](const HmmPredictionHistory& h) { return vec3_list(h.state_predictions); },
                      "每一步预测的状态分布 [下跌, 震荡, 上涨]")
            .property("updated_state_probs",
                      [](const HmmPredictionHistory& h) { return vec3_list(h.updated_state_probs); },
                      "每一步观测后更新的状态分布")
            .repr([](const HmmPredictionHistory& h) {
                return to_py("HMMPredictionResult(steps=" + std::to_string(h.state_predictions.size()) + ")");
            });
    return cls;
}

}  // namespace

ZB_FUNCTION(hmm_trend_prediction, 1,
            "隐马尔可夫趋势预测：用滚动对数价格线性拟合给训练段打上 下跌/震荡/上涨 标签，训练三状态 HMM，\n"
            "再逐个观测对数收益率进行预测、更新，并在线学习转移矩阵与发射矩阵。\n"
            "\n"
            "参数:\n"
            "  prices: 价格序列（数值序列）\n"
            "  window: 拟合窗口长度，默认 30\n"
            "  slope_threshold: 斜率阈值，默认 0.0003\n"
            "  r2_threshold: R² 阈值，默认 0.4\n"
            "  learning_rate: 在线学习率，默认 0.1\n"
            "\n"
            "返回:\n"
            "  HMMPredictionResult: 属性 state_predictions、updated_state_probs、emission_probs、transition_probs，\n"
            "  每个预测步一项\n"
            "\n"
            "错误:\n"
            "  ValueError \"价格序列长度太短，无法进行有效的HMM分析\"（长度小于 window + 10 或小于 3 × window）\n"
            "  TypeError：参数类型不符；OverflowError：window 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> prices = list(100.0 + np.cumsum(np.sin(np.arange(400) * 0.05)))\n"
            "  >>> res = hmm_trend_prediction(prices, window=30)\n"
            "  >>> len(res.state_predictions), len(res.state_predictions[0])     # 预测的步数与每步的状态数\n"
            "  (280, 3)",
            "prices", "window", "slope_threshold", "r2_threshold", "learning_rate") {
    // The prices are copied into a C++ vector, so the kernel works on no Python objects. The
    // initial values below are the defaults for omitted arguments.
    std::vector<double> prices;
    uint64_t window = 30;
    double slope = 0.0003, r2 = 0.4, lr = 0.1;
    if (!call.arg<kind::List<kind::Float>>(0, prices) || !call.opt<kind::U64>(1, window, NoneIs::Value) ||
        !call.opt<kind::Float>(2, slope, NoneIs::Value) || !call.opt<kind::Float>(3, r2, NoneIs::Value) ||
        !call.opt<kind::Float>(4, lr, NoneIs::Value))
        return nullptr;
    // The history is moved into the result object as C++ vectors; nested lists appear only when a
    // property is read.
    return ret_interruptible([&] { return zb::stats::hmm_trend_prediction(prices, window, slope, r2, lr); },
                             [](auto&& h) { return hmm_result_class().make(std::move(h)); });
}
