// Python entry of the three-dimensional theme scatter of the last day.
#include <algorithm>
#include <cmath>

#include "binding/binding.hpp"
#include "core/checked.hpp"
#include "core/thread_pool.hpp"
#include "factor/themes/day_themes.hpp"

using namespace zb::py;

namespace {

constexpr std::size_t kFields = 34;

// Copies fields 0..33 of day `d` into a row-major (minute, stock, field) buffer.
std::vector<double> copy_day(const zb::ArrayViewN<double>& v, std::ptrdiff_t d) {
    const std::ptrdiff_t T = v.shape[1], S = v.shape[2];
    std::vector<double> out(static_cast<std::size_t>(T) * static_cast<std::size_t>(S) * kFields);
    std::size_t o = 0;
    for (std::ptrdiff_t t = 0; t < T; ++t)
        for (std::ptrdiff_t s = 0; s < S; ++s) {
            const double* p = v.data + d * v.strides[0] + t * v.strides[1] + s * v.strides[2];
            for (std::size_t f = 0; f < kFields; ++f) out[o++] = p[static_cast<std::ptrdiff_t>(f) * v.strides[3]];
        }
    return out;
}

}  // namespace

ZB_FUNCTION(get_theme_cluster_scatter_3d, 1,
            "提取最后一个交易日的三维聚类散点数据，用于可视化。\n\n"
            "参数:\n"
            "  minute_data: float64 四维数组 (n_days, n_minutes, n_stocks, n_fields)，n_fields >= 34，只读取字段 0..33：\n"
            "    0 开盘价, 1 收盘价, 2 最高价, 3 最低价, 4 成交额, 6 主买金额, 7 主卖金额, 10/11 成交笔数,\n"
            "    12/13, 14/15（盘口深度）, 16/17, 18/19, 28/29, 30/31, 32/33 为成对字段, 20-21 差值, 22..27 两组三元字段\n"
            "    （注意：此布局中字段 2 为最高价，与 20 字段布局中同名参数的字段 2 为成交额不同）；只读取最后一天\n"
            "  k: 主题数（默认 30；k=0 视为 1；不超过有效股票数）\n"
            "  n_threads: 线程数（默认 8；0 为 1 线程，最多 10）\n\n"
            "返回:\n"
            "  (coords, labels, centers, n_clusters)：coords 为 (n_stocks, 3) 的 ret、log_amt、net_flow；\n"
            "  labels 为 int64 主题编号（未参与聚类为 -1）；centers 为 (n_clusters, 3) 的成员原始坐标均值；\n"
            "  n_clusters 为主题数。\n\n"
            "示例:\n"
            "  >>> coords, labels, centers, n = get_theme_cluster_scatter_3d(x, k=5)",
            "minute_data", "k", "n_threads") {
    ArrayRef<double, -1> x;
    uint64_t k = 30, n_threads = 8;
    // Plain integers: only an omitted argument takes the default; None is refused.
    if (!call.arg<kind::F64ArrN>(0, x) || !call.opt<kind::U64>(1, k, NoneIs::Value) ||
        !call.opt<kind::U64>(2, n_threads, NoneIs::Value))
        return nullptr;
    if (x.ndim() != 4) return raise(zb::value_error("minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)"));
    if (x.shape(3) < static_cast<std::ptrdiff_t>(kFields)) return raise(zb::value_error("minute_data字段数不足，至少需要34列"));
    if (x.shape(0) == 0) return raise(zb::value_error("minute_data至少需要1天数据"));
    const std::size_t T = static_cast<std::size_t>(x.shape(1)), S = static_cast<std::size_t>(x.shape(2));
    auto per_min = zb::common::mul_size(S, kFields);
    if (!per_min) return raise(zb::value_error("minute_data过大"));
    auto chk = zb::common::checked_elements(T, *per_min, sizeof(double));
    if (!chk.ok()) return raise(chk.error());
    const std::size_t threads = n_threads == 0 ? 1 : static_cast<std::size_t>(std::min<uint64_t>(n_threads, 10));
    auto pool = zb::common::build_pool(threads, zb::common::kPoolBuildFailedPrefix);
    if (!pool.ok()) return raise(pool.error());
    const auto view = x.viewn();
    const std::vector<double> day = copy_day(view, x.shape(0) - 1);
    zb::themex::StockDayFeatures rec;
    pool->run([&] { rec = zb::themex::extract_stock_day_features(day.data(), T, S, kFields, 0, T, 8, 3); });
    const zb::themex::ThemeClustering cl = zb::themex::cluster_day_themes(rec, k);
    const std::size_t K = cl.n_clusters;
    zb::Matrix<double> coords(S, 3), centers(K, 3);
    std::fill(centers.data.begin(), centers.data.end(), 0.0);
    std::vector<std::size_t> count(K, 0);
    for (std::size_t s = 0; s < S; ++s) {
        const double c[3] = {rec.ret[s], rec.log_amt[s], rec.net_flow[s]};
        for (int j = 0; j < 3; ++j) coords.data[s * 3 + j] = c[j];
        const int64_t lab = cl.labels[s];
        if (lab < 0 || static_cast<std::size_t>(lab) >= K) continue;
        for (int j = 0; j < 3; ++j)
            if (std::isfinite(c[j])) centers.data[static_cast<std::size_t>(lab) * 3 + j] += c[j];
        ++count[static_cast<std::size_t>(lab)];
    }
    for (std::size_t c = 0; c < K; ++c)
        if (count[c] > 0)
            for (int j = 0; j < 3; ++j) centers.data[c * 3 + j] /= static_cast<double>(count[c]);
    std::vector<int64_t> labels = cl.labels;
    return tuple_steal({array(std::move(coords)), array(std::move(labels)), array(std::move(centers)),
                        PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(K))});
}
