// Python entry of the row-wise ranking of a 2-D array: every row ranked on its own with the
// tie methods and NaN placements of the series ranking.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/ranking.hpp"

using namespace zb::py;

// Reads the arguments, then hands the array view and the option strings to the ranking kernel,
// which works on each row separately. Just `data` is required; the other three have defaults.
ZB_FUNCTION(rank_axis1, 1,
            "高性能的DataFrame rank函数，支持axis=1（沿行方向排名）\n\n"
            "对二维数组的每一行独立排名（从 1 开始），差值小于 1e-15 的值视为并列。\n\n"
            "参数:\n"
            "  data: 二维 float64 数组（任意步长）\n"
            "  method: 并列处理方式，默认 \"average\"\n"
            "    \"average\" 平均排名, \"min\" 最小排名, \"max\" 最大排名, \"first\" 按出现顺序, \"dense\" 紧凑排名\n"
            "  ascending: 是否升序（必须为 bool），默认 True\n"
            "  na_option: NaN 的处理，默认 \"keep\"\n"
            "    \"keep\" 保留 NaN, \"top\" NaN 排在最前, \"bottom\" NaN 排在最后\n\n"
            "注意: na_option 为 \"top\" 时有效值的排名从 NaN 个数之后开始，\"dense\" 也是如此"
            "（与 pandas 的 dense 不同，pandas 只让 NaN 占一个名次）。\n\n"
            "返回:\n  与 data 形状相同的二维 float64 数组\n\n"
            "错误:\n"
            "  ValueError \"不支持的method: <method>\"；\"不支持的na_option: <na_option>\"（输入为空时不检查）\n"
            "  MemoryError \"所需内存过大，无法分配 rows x cols 的结果\"\n"
            "  TypeError：data 不是二维 float64 数组，method、na_option 不是 str，ascending 不是 bool（None 亦然）\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> rank_axis1(np.array([[3.0, 1.0, 4.0, 2.0]]))\n  array([[3., 1., 4., 2.]])",
            "data", "method", "ascending", "na_option") {
    ArrayRef<double, 2> x;
    // These initial values are what an omitted argument leaves in place, so they must agree with
    // the defaults stated in the help text.
    std::string method = "average", na_option = "keep";
    bool ascending = true;
    // None is treated as a value, not as an omitted argument, so passing it for an option raises a
    // TypeError instead of choosing the default.
    if (!call.arg<kind::F64Arr2>(0, x) || !call.opt<kind::Str>(1, method, NoneIs::Value) ||
        !call.opt<kind::Bool>(2, ascending, NoneIs::Value) || !call.opt<kind::Str>(3, na_option, NoneIs::Value))
        return nullptr;
    // The names in `method` and `na_option` are not checked here but passed on as they are. The
    // second callable receives the finished matrix and moves it into the returned array.
    return ret_interruptible([&] { return zb::rank::rank_rows_with_tolerant_ties(x.view(), method, ascending, na_option); },
               [](auto&& m) { return array(std::move(m)); });
}
