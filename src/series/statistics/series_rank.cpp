// Python entry of the series ranking.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/ranking.hpp"

using namespace zb::py;

// Converts the arguments, copies the series and hands the ranking to rank_with_tolerant_ties,
// whose result becomes the returned array.
ZB_FUNCTION(pandas_series_rank, 1,
            "按 pandas Series.rank 的规则对一维序列排名（从 1 开始），差值小于 1e-15 的值视为并列。\n\n"
            "参数:\n  data: 一维 float64 数组\n"
            "  method: 并列处理方式 \"average\"/\"min\"/\"max\"/\"first\"/\"dense\"，默认 \"average\"\n"
            "  ascending: 是否升序，默认 True\n"
            "  na_option: NaN 的处理 \"keep\"/\"top\"/\"bottom\"，默认 \"keep\"\n\n"
            "返回:\n  一维 float64 数组，与 data 等长的排名\n\n"
            "错误:\n"
            "  ValueError \"不支持的method: <method>\"；\"不支持的na_option: <na_option>\"（输入为空时不检查）\n"
            "  TypeError：data 不是一维 float64 数组，method、na_option 不是 str，ascending 不是 bool（None 取默认值）\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> pandas_series_rank(np.array([1.0, 2.0, 2.0, 3.0]))\n  array([1. , 2.5, 2.5, 4. ])",
            "data", "method", "ascending", "na_option") {
    ArrayRef<double, 1> x;
    // These initial values are the documented defaults, and they remain in force when an argument
    // is not given.
    std::string method = "average", na_option = "keep";
    bool ascending = true;
    // Only types are settled here; an unsupported method or na_option string passes through to the
    // ranking call.
    if (!call.arg<kind::F64Arr1>(0, x) || !call.opt<kind::Str>(1, method) || !call.opt<kind::Bool>(2, ascending) ||
        !call.opt<kind::Str>(3, na_option))
        return nullptr;
    // The copy has to come before the release on the next line, since the view reads from x. From
    // then on the ranking depends only on data, a local that outlives the by-reference capture
    // below.
    const std::vector<double> data = x.view().to_vector();
    x.release();
    return ret_interruptible([&] { return zb::rank::rank_with_tolerant_ties(data, method, ascending, na_option); },
                             [](auto&& v) { return array(std::move(v)); });
}
