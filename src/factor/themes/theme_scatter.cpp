// Python entry of the three-dimensional theme scatter of the last day.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/themes/theme_scatter.hpp"

using namespace zb::py;

// Only the first argument is required. The body parses the arguments, then hands over two
// callables, one that computes and one that builds the Python result, and a failed parse returns
// before either exists.
ZB_FUNCTION(get_theme_cluster_scatter_3d, 1,
            "提取最后一个交易日的三维聚类散点数据，用于可视化。\n"
            "\n"
            "参数:\n"
            "  minute_data: float64 四维数组 (n_days, n_minutes, n_stocks, n_fields)，n_fields >= 34，只读取字段 0..33：\n"
            "    0 开盘价, 1 收盘价, 2 最高价, 3 最低价, 4 成交额, 6 主买金额, 7 主卖金额, 10/11 成交笔数,\n"
            "    12/13, 14/15（盘口深度）, 16/17, 18/19, 28/29, 30/31, 32/33 为成对字段, 20-21 差值, 22..27 两组三元字段\n"
            "    （注意：此布局中字段 2 为最高价，与 20 字段布局中同名参数的字段 2 为成交额不同）；只读取最后一天\n"
            "  k: 主题数（默认 30；k=0 视为 1；不超过有效股票数）\n"
            "  n_threads: 线程数（默认 8；0 为 1 线程，最多 10）\n"
            "\n"
            "返回:\n"
            "  (coords, labels, centers, n_clusters)：coords 为 (n_stocks, 3) 的 ret、log_amt、net_flow；\n"
            "  labels 为 int64 主题编号（未参与聚类为 -1）；centers 为 (n_clusters, 3) 的成员原始坐标均值；\n"
            "  n_clusters 为主题数。\n"
            "\n"
            "错误:\n"
            "  ValueError \"minute_data必须是4维数组 (n_days, n_minutes, n_stocks, n_fields)\"；\"minute_data字段数不足，至少需要34列\"\n"
            "  ValueError \"minute_data至少需要1天数据\"\n"
            "  TypeError：minute_data 不是 float64 数组\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> rng = np.random.default_rng(7)\n"
            "  >>> minute = rng.random(size=(3, 30, 40, 34)) + 1.0            # 3 天 × 30 分钟 × 40 只股票 × 34 个字段\n"
            "  >>> coords, labels, centers, n = get_theme_cluster_scatter_3d(minute, k=4, n_threads=2)\n"
            "  >>> coords.shape, centers.shape, n\n"
            "  ((40, 3), (4, 3), 4)",
            "minute_data", "k", "n_threads") {
    // The rank is left open with -1, so this type does not itself demand the four dimensions that
    // the docstring asks for.
    ArrayRef<double, -1> x;
    // These initial values are the defaults for omitted arguments and must agree with the
    // docstring. A given 0 is passed on as 0, not replaced by 30 or 8.
    uint64_t k = 30, n_threads = 8;
    // Plain integers: only an omitted argument takes the default; None is refused.
    if (!call.arg<kind::F64ArrN>(0, x) || !call.opt<kind::U64>(1, k, NoneIs::Value) ||
        !call.opt<kind::U64>(2, n_threads, NoneIs::Value))
        return nullptr;
    const auto view = x.viewn();
    // The first callable captures view, k and n_threads by reference, so it has to finish before
    // this function returns. Its body makes no Python object; that is left to the second, which
    // receives the finished result as an rvalue.
    return ret_interruptible([&] { return zb::themex::theme_cluster_scatter_3d(view, k, n_threads); },
                             [](zb::themex::ThemeScatter&& s) {
        // Callers unpack by position, so this order is part of the interface. The three arrays are
        // moved out of s, while n_clusters is a separate member and can still be read.
        return tuple_steal({array(std::move(s.coords)), array(std::move(s.labels)), array(std::move(s.centers)),
                            PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(s.n_clusters))});
    });
}
