// Local correlation kernel and its Python entry.
#include "dependence/correlation/local_correlation.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/stop_token.hpp"

namespace zb::stats {

namespace {

// Smallest spread a price window may have. A population deviation at or below this counts as
// constant, and such a window is skipped because its deviation would later be a divisor.
constexpr double kEps = 2.220446049250313e-16;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The order is tied to the row[0] to row[11] writes in local_correlation: 0 to 5 describe later
// windows, 6 to 11 earlier ones, alternating a row distance with a volume sum.
const char* const kColumnNames[12] = {
    "向后corr最大处间隔行数",
    "向后corr最大处间隔volume总和",
    "向后corr最小处间隔行数",
    "向后corr最小处间隔volume总和",
    "向后与corr最大处之间的corr最小处间隔行数",
    "向后与corr最大处之间的corr最小处间隔volume总和",
    "向前corr最大处间隔行数",
    "向前corr最大处间隔volume总和",
    "向前corr最小处间隔行数",
    "向前corr最小处间隔volume总和",
    "向前与corr最大处之间的corr最小处间隔行数",
    "向前与corr最大处之间的corr最小处间隔volume总和",
};

// Marks "no row found". It is the largest size_t, so it compares greater than any real index and
// has to be tested for before an ordering comparison or a subtraction.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Rows are described in blocks of this many consecutive rows.
constexpr std::size_t kBlock = 64;

}  // namespace

// A first pass stores the sum and deviation of the window ending at each row. Then each usable row
// from w on is scored against the non-overlapping windows on either side, and the distances and
// volumes of the winners go into its output row. Scores are recomputed for each row, so the time
// grows with n * n * w while the extra memory stays proportional to n.
Result<NamedMatrix> local_correlation(ArrayView1<double> prices_view, ArrayView1<double> volumes_view,
                                      uint64_t window_size) {
    if (prices_view.len != volumes_view.len) return value_error("价格序列和成交量序列长度必须相同");
    // A zero window would make w - 1 wrap around below.
    if (window_size == 0) return value_error("窗口大小必须大于0");

    const std::vector<double> p = prices_view.to_vector();
    const std::vector<double> vol = volumes_view.to_vector();
    const std::size_t n = p.size();

    // cells serves only to detect overflow of n * 12 before the matrix is allocated.
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n, std::size_t{12}, &cells)) return memory_error("结果矩阵过大");
    NamedMatrix out;
    // NaN is the default answer: rows and cells that the search below skips are simply never
    // written.
    out.matrix = Matrix<double>(n, 12, kNaN);
    out.names.assign(std::begin(kColumnNames), std::end(kColumnNames));
    // Compared before the narrowing cast. Past this point 1 <= w <= n holds, which the index
    // arithmetic below depends on.
    if (window_size > n) return out;

    const std::size_t w = static_cast<std::size_t>(window_size);
    const double wd = static_cast<double>(w);

    // Usable windows with their sums and population deviations.
    std::vector<unsigned char> usable(n, 0);
    // Both are indexed by the window's last row, so entry e describes prices e + 1 - w to e; with
    // w = 5, entry 4 covers rows 0 to 4. Entries of unusable rows stay 0.
    std::vector<double> sum(n, 0.0), sd(n, 0.0);
    for (std::size_t e = w - 1; e < n; ++e) {
        const double* x = p.data() + (e + 1 - w);
        double s = 0.0;
        bool has_nan = false;
        for (std::size_t k = 0; k < w; ++k) {
            if (std::isnan(x[k])) {
                has_nan = true;
                break;
            }
            s += x[k];
        }
        if (has_nan) continue;
        const double mean = s / wd;
        double ss = 0.0;
        for (std::size_t k = 0; k < w; ++k) {
            const double d = x[k] - mean;
            ss += d * d;
        }
        const double dev = std::sqrt(ss / wd);
        // The comparison is also false for a NaN deviation, so a window holding an infinite price
        // is left out along with the constant ones.
        if (dev > kEps) {
            usable[e] = 1;
            sum[e] = s;
            sd[e] = dev;
        }
    }

    // acc[j] = sum over k of x[k] * p[j - w + 1 + k], accumulated in k order for every j of
    // [lo, hi] (lo >= w - 1, so every j has a window): the dot product of row a's window with
    // row j's, one lane per j.
    std::vector<double> acc(n, 0.0), corr(n, kNaN);
    // Requires lo <= hi, since the lane count hi - lo + 1 is unsigned.
    auto dots = [&](const double* x, std::size_t lo, std::size_t hi) {
        double* dst = acc.data() + lo;
        const double* y0 = p.data() + (lo + 1 - w);  // y0[i + k] = p[(lo + i) - w + 1 + k]
        const std::size_t m = hi - lo + 1;
        constexpr std::size_t kTile = 8;  // lanes kept in registers across the k loop
        std::size_t i = 0;
        // Each lane still adds its products in k order, so a row gets the same sequence of
        // additions whether it falls in a tile or in the remainder loop. With 20 lanes, two tiles
        // take 16 and the loop below takes 4.
        for (; i + kTile <= m; i += kTile) {
            double t[kTile] = {};
            for (std::size_t k = 0; k < w; ++k) {
                const double xk = x[k];
                const double* y = y0 + i + k;
                for (std::size_t u = 0; u < kTile; ++u) t[u] += xk * y[u];
            }
            for (std::size_t u = 0; u < kTile; ++u) dst[i + u] = t[u];
        }
        for (; i < m; ++i) {
            double t = 0.0;
            for (std::size_t k = 0; k < w; ++k) t += x[k] * y0[i + k];
            dst[i] = t;
        }
    };
    // V(a, j) = volumes[a + 1] + ... + volumes[j] for up to three j, in one running sum (each
    // value is the same partial sum a separate loop would give).
    auto later_volumes = [&](std::size_t a, const std::size_t (&js)[3], double (&out_v)[3]) {
        // The sum runs only to the farthest row asked for. If all three are kNone, end stays at a
        // and out_v is left untouched, so the caller has to preset it.
        std::size_t end = a;
        for (auto j : js)
            if (j != kNone && j > end) end = j;
        double s = 0.0;
        for (std::size_t i = a + 1; i <= end; ++i) {
            s += vol[i];
            for (int k = 0; k < 3; ++k)
                if (js[k] == i) out_v[k] = s;
        }
    };
    // V(j, a) = volumes[j] + ... + volumes[a - 1] for up to three j, summed in increasing index
    // order from each j (the accumulators take +0.0 before their start, which changes no bit).
    auto earlier_volumes = [&](std::size_t a, const std::size_t (&js)[3], double (&out_v)[3]) {
        // A missing j starts at a, which gives an empty sum of 0.0. The caller therefore checks
        // for kNone itself before using the value.
        std::size_t start = a, st[3];
        for (int k = 0; k < 3; ++k) {
            st[k] = js[k] == kNone ? a : js[k];
            if (st[k] < start) start = st[k];
        }
        double s0 = 0.0, s1 = 0.0, s2 = 0.0;
        for (std::size_t i = start; i < a; ++i) {
            const double v = vol[i];
            s0 += i >= st[0] ? v : 0.0;
            s1 += i >= st[1] ? v : 0.0;
            s2 += i >= st[2] ? v : 0.0;
        }
        out_v[0] = s0, out_v[1] = s1, out_v[2] = s2;
    };

    // Once the call's stop token is set, stopped() before the next block of rows.
    const common::StopToken stop = common::current_stop_token();
    // Starting at w keeps a - w from wrapping. It also leaves row w - 1 as NaN although its window
    // is complete, and with w == n no row is computed.
    for (std::size_t block = w; block < n; block += kBlock) {
        if (stop.stop_requested()) return common::stopped();
        const std::size_t block_end = block + kBlock < n ? block + kBlock : n;
        for (std::size_t a = block; a < block_end; ++a) {
            if (!usable[a]) continue;
            const double* x = p.data() + (a + 1 - w);
            const double sa = sum[a], wsd = wd * sd[a];
            // The score is w times the Pearson coefficient: the numerator is w * w times the
            // covariance, while the divisor carries a single w. With w = 5 a perfect match scores
            // about 5, not 1. Scores are only compared with each other and never returned, so the
            // common factor does not change which row wins.
            auto fill = [&](std::size_t lo, std::size_t hi) {
                dots(x, lo, hi);
                // Unusable rows get a meaningless value here; the searches never read it.
                for (std::size_t j = lo; j <= hi; ++j) corr[j] = (wd * acc[j] - sa * sum[j]) / (wsd * sd[j]);
            };
            double* row = out.matrix.row_ptr(a);

            // Later windows: j = a + w ... n - 1.
            if (a + w <= n - 1) {
                // The window of row a + w begins at a + 1, right after this row's own. With w = 5
                // and a = 9, row 14 covers 10 to 14 and row 9 covers 5 to 9.
                fill(a + w, n - 1);
                // The scan moves away from a and the comparisons are strict, so equal scores go to
                // the nearest row. With a single usable candidate, jmax and jmin are normally the
                // same row.
                std::size_t jmax = kNone, jmin = kNone;
                double best_max = -kInf, best_min = kInf;
                for (std::size_t j = a + w; j < n; ++j) {
                    if (!usable[j]) continue;
                    const double c = corr[j];
                    if (c > best_max) best_max = c, jmax = j;
                    if (c < best_min) best_min = c, jmin = j;
                }
                std::size_t jb = kNone;
                // A window between the two must overlap neither, so j runs from a + w to jmax - w,
                // which needs a gap of at least 2 * w. With w = 5 and a = 9, jmax = 19 leaves only
                // j = 14, and jmax = 18 leaves none.
                if (jmax != kNone && jmax - a >= 2 * w) {
                    double best = kInf;
                    for (std::size_t j = a + w; j <= jmax - w; ++j)
                        if (usable[j] && corr[j] < best) best = corr[j], jb = j;
                }
                // Preset because later_volumes writes only the entries whose row was found.
                double v[3] = {kNaN, kNaN, kNaN};
                later_volumes(a, {jmax, jmin, jb}, v);
                if (jmax != kNone) {
                    row[0] = static_cast<double>(jmax - a);
                    row[1] = v[0];
                    // With no window in between, the distance is 0.0 while its volume is NaN; a
                    // real distance is at least w, so 0.0 cannot be mistaken for one.
                    row[4] = jb != kNone ? static_cast<double>(jb - a) : 0.0;
                    row[5] = jb != kNone ? v[2] : kNaN;
                }
                if (jmin != kNone) {
                    row[2] = static_cast<double>(jmin - a);
                    row[3] = v[1];
                }
            }

            // Earlier windows: j = a - w down to 0 (a >= w here); rows below w - 1 have no window.
            if (a - w >= w - 1) {
                // The mirrored search overwrites acc and corr for rows w - 1 to a - w. With w = 5
                // it first applies at a = 9, where row 4 is the sole candidate.
                fill(w - 1, a - w);
                std::size_t jmax = kNone, jmin = kNone;
                double best_max = -kInf, best_min = kInf;
                // Testing before decrementing lets the unsigned index reach 0 and stop. Going
                // downwards again gives ties to the row nearest a.
                for (std::size_t j = a - w + 1; j-- > 0;) {
                    if (!usable[j]) continue;
                    const double c = corr[j];
                    if (c > best_max) best_max = c, jmax = j;
                    if (c < best_min) best_min = c, jmin = j;
                }
                std::size_t jb = kNone;
                if (jmax != kNone && a - jmax >= 2 * w) {
                    double best = kInf;
                    // This scan climbs from jmax towards a, so a tie goes to the row nearest jmax,
                    // whereas the later side gives it to the row nearest a.
                    for (std::size_t j = jmax + w; j <= a - w; ++j)
                        if (usable[j] && corr[j] < best) best = corr[j], jb = j;
                }
                // Needs no preset, because earlier_volumes writes all three entries.
                double v[3];
                earlier_volumes(a, {jmax, jmin, jb}, v);
                if (jmax != kNone) {
                    row[6] = static_cast<double>(a - jmax);
                    row[7] = v[0];
                    row[10] = jb != kNone ? static_cast<double>(a - jb) : 0.0;
                    row[11] = jb != kNone ? v[2] : kNaN;
                }
                if (jmin != kNone) {
                    row[8] = static_cast<double>(a - jmin);
                    row[9] = v[1];
                }
            }
        }
    }
    return out;
}

}  // namespace zb::stats

using namespace zb::py;

ZB_FUNCTION(local_correlation, 3,
            "局部相关性：对每一行，取以该行结尾的 window_size 个价格作为窗口，在其后与其前互不重叠的窗口中\n"
            "分别寻找相关性最大与最小的窗口，并在该行与相关性最大窗口之间寻找相关性最小的窗口，\n"
            "报告相隔的行数及其间的成交量总和。\n"
            "\n"
            "参数:\n"
            "  prices: 一维 float64 数组，价格序列\n"
            "  volumes: 一维 float64 数组，成交量序列，长度与 prices 相同\n"
            "  window_size: 窗口大小（正整数）\n"
            "\n"
            "返回:\n"
            "  tuple: (n×12 的 float64 数组, 12 个列名的列表)；前 window_size 行及无法计算处为 NaN\n"
            "\n"
            "错误:\n"
            "  ValueError \"价格序列和成交量序列长度必须相同\"；\"窗口大小必须大于0\"\n"
            "  TypeError：prices、volumes 不是一维 float64 数组，window_size 不是整数；OverflowError：window_size 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> prices = 10 + np.sin(np.arange(40) * 0.5)\n"
            "  >>> volumes = np.arange(1.0, 41.0)\n"
            "  >>> mat, names = local_correlation(prices, volumes, 5)\n"
            "  >>> mat.shape, names[0]\n"
            "  ((40, 12), '向后corr最大处间隔行数')\n"
            "  >>> bool(np.isnan(mat[:5]).all())\n"
            "  True",
            "prices", "volumes", "window_size") {
    // The kernel receives only views of these arrays, so both have to stay alive until the
    // computation has finished.
    ArrayRef<double, 1> prices, volumes;
    uint64_t w = 0;
    if (!call.arg<kind::F64Arr1>(0, prices) || !call.arg<kind::F64Arr1>(1, volumes) || !call.arg<kind::U64>(2, w))
        return nullptr;
    return ret_interruptible([&] { return zb::stats::local_correlation(prices.view(), volumes.view(), w); },
                             [](auto&& v) { return named_matrix(std::move(v)); });
}
