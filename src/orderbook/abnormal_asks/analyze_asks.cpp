// Python entry of the abnormal ask-interval analyzer.
#include "orderbook/abnormal_asks/abnormal_asks.hpp"
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"

using namespace zb::py;

// Converts the Python arguments into typed views, runs the detection on them and turns the
// resulting matrix and names into the returned tuple. The first four arguments are required; the
// last three keep the initial values of their locals when omitted.
ZB_FUNCTION(analyze_asks, 4,
            "异常挂单区间特征提取器\n"
            "\n"
            "输入参数：\n"
            "- exchtime: 交易时间戳数组(纳秒)\n"
            "- number: 档位编号数组(1-10)\n"
            "- price: 挂单价格数组\n"
            "- volume: 挂单量数组\n"
            "- volume_percentile: 异常阈值分位数，默认0.9\n"
            "- min_duration: 最小持续行数，默认1\n"
            "\n"
            "返回：\n"
            "- 特征矩阵(N×24)和特征名称列表\n"
            "\n"
            "说明：长表盘口（每行一个 (快照时间, 档位)）。异常阈值为全部挂单量排序后第 ⌊volume_percentile × n⌋ 个值（不插值）；\n"
            "每个快照时间在 3 至 9 档中取挂单量最大且不低于阈值的一行为异常行。价格（保留六位小数）相同、档位相差不超过 1 的\n"
            "异常行延续同一区间；某个时间没有异常行则关闭所有区间。持续行数不少于 min_duration 的区间，用其起止时间之间的全部\n"
            "快照计算一行特征。在调用线程上计算。\n"
            "\n"
            "参数类型:\n"
            "  exchtime: 一维 float64 数组 (n,)；number: 一维 int32 数组 (n,)；price、volume: 一维 float64 数组 (n,)\n"
            "  volume_percentile: float，默认 0.9；min_duration: 非负 int，默认 1（省略才取默认值，None 为 TypeError）\n"
            "  ratio_mode: bool，默认 False；为 True 时改为 14 个比例特征\n"
            "\n"
            "返回（类型）:\n"
            "  tuple (matrix, names)：matrix 为 float64 数组 (区间数, 24)（ratio_mode 时为 14 列），每行一个区间，按关闭顺序；\n"
            "  names 为列名 list；没有区间时 matrix 为 (0, 24)\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组长度不一致\"\n"
            "  TypeError：数组类型不符或参数类型不符；OverflowError：min_duration 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> t = np.repeat(np.arange(4) * 1e9, 10)                    # 4 个快照，每个 10 档\n"
            "  >>> level = np.tile(np.arange(1, 11, dtype=np.int32), 4)\n"
            "  >>> price = 10.0 + 0.01 * level\n"
            "  >>> volume = np.full(40, 100.0)\n"
            "  >>> volume[[4, 14, 24]] = [5000.0, 5200.0, 5100.0]          # 前三个快照的 5 档放量\n"
            "  >>> m, names = analyze_asks(t, level, price, volume, 0.95)   # 阈值 5100：第 1、2 个快照异常\n"
            "  >>> m.shape, names[7:9], m[0, 7:9].tolist()\n"
            "  ((1, 24), ['异常持续时间_秒', '异常持续行数'], [1.0, 2.0])",
            "exchtime", "number", "price", "volume", "volume_percentile", "min_duration", "ratio_mode") {
    ArrayRef<double, 1> exchtime, price, volume;
    ArrayRef<int32_t, 1> number;
    // Used as a truncated index into the ascending volumes: 0.9 with 40 rows picks index 36, and
    // 1.0 is clamped to index 39, the largest volume.
    double volume_percentile = 0.9;
    // An interval opens with a count of 1, so 0 and 1 both keep every interval.
    uint64_t min_duration = 1;
    // Ratio rows need two snapshots: a one-snapshot interval still gets its row, but filled with
    // zeros.
    bool ratio_mode = false;
    // The chain stops at the first argument that fails to convert, so later ones are left unread.
    if (!call.arg<kind::F64Arr1>(0, exchtime) || !call.arg<kind::I32Arr1>(1, number) ||
        !call.arg<kind::F64Arr1>(2, price) || !call.arg<kind::F64Arr1>(3, volume) ||
        !call.opt<kind::Float>(4, volume_percentile, NoneIs::Value) ||
        !call.opt<kind::U64>(5, min_duration, NoneIs::Value) || !call.opt<kind::Bool>(6, ratio_mode, NoneIs::Value))
        return nullptr;
    // Members are filled by position, and price and volume share a type, so swapping them would
    // still compile. Lengths are compared inside analyze_asks, before any element is read.
    const zb::asks::AskBook book{exchtime.view(), number.view(), price.view(), volume.view()};
    // On a stop request detect_intervals just breaks out of its loop; analyze_asks tests the token
    // again straight after, so a partial interval list never becomes a matrix.
    return ret_interruptible([&] { return zb::asks::analyze_asks(book, volume_percentile, min_duration, ratio_mode); },
                             [](auto&& v) { return named_matrix(std::move(v)); });
}
