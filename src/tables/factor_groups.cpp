// Python entries of the per-date factor groups and factor correlations.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "tables/factor_groups.hpp"

using namespace zb::py;

ZB_FUNCTION(factor_grouping, 2,
            "按日期对因子值进行分组\n\n"
            "每个日期内按因子值从小到大（相等时按行顺序）分成 groups_num 组，组号从 1 开始；"
            "每组大小为 round(有效个数 / groups_num)（至少为 1），剩余的归入最后一组。\n\n"
            "参数:\n"
            "  dates: 一维 int64 数组（日期，连续内存）\n"
            "  factors: 一维 float64 数组（因子值，连续内存），与 dates 等长\n"
            "  groups_num: 分组数，默认 10\n\n"
            "返回:\n  一维 int32 数组，与 dates 等长；因子为 NaN 的行为 0\n\n"
            "错误:\n"
            "  ValueError \"dates and factors must have the same length\"\n"
            "  TypeError \"The given array is not contiguous\"：数组不连续；TypeError：dates 不是一维 int64、factors 不是一维 float64 数组，groups_num 不是整数；OverflowError：groups_num 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> factor_grouping(np.array([1, 1, 1]), np.array([3.0, 1.0, 2.0]), 3)\n"
            "  array([3, 1, 2], dtype=int32)",
            "dates", "factors", "groups_num") {
    ArrayRef<int64_t, 1> dates;
    ArrayRef<double, 1> factors;
    // Stays 10 when the call leaves the third argument out.
    uint64_t groups = 10;
    // The conversions run from left to right and stop at the first failure, so with several bad
    // arguments the error concerns the first one.
    if (!call.arg<kind::I64Arr1>(0, dates) || !call.arg<kind::F64Arr1>(1, factors) ||
        !call.opt<kind::U64>(2, groups, NoneIs::Value))
        return nullptr;
    // The grouping gets bare pointers and a length, with no stride. For a slice such as a[::2] it
    // would read the skipped elements, so such arrays are refused before data() is used.
    if (!dates.contiguous() || !factors.contiguous()) return not_contiguous();
    // Only the length of dates is handed on, so a shorter factors array would be read past its end
    // without this test.
    if (dates.size() != factors.size())
        return raise(zb::value_error("dates and factors must have the same length"));
    // The lambda captures by reference and the arrays are not copied here, so dates and factors
    // must stay in scope until the call returns.
    auto r = run_interruptible([&] {
        return zb::grouping::factor_grouping(dates.data(), factors.data(), static_cast<std::size_t>(dates.size()), groups);
    });
    // An empty result means the call did not finish; it must be tested before r is dereferenced.
    if (!r) return nullptr;
    return array(std::move(*r));
}

ZB_FUNCTION(factor_correlation_by_date, 3,
            "按日期计算ret和fac的分组相关系数\n\n"
            "对每个日期，用 ret 和 fac 都不是 NaN 的行计算二者的 Spearman 秩相关系数（并列取平均秩），"
            "并分别对因子严格低于和严格高于当日因子中位数的行计算。\n\n"
            "参数:\n"
            "  dates: 一维 int64 数组（日期，连续内存）\n"
            "  ret: 一维 float64 数组（收益，连续内存）\n"
            "  fac: 一维 float64 数组（因子，连续内存）\n\n"
            "返回:\n  元组 (unique_dates, full_corr, low_corr, high_corr)：\n"
            "    unique_dates: 升序的日期（int64）\n"
            "    full_corr: 全部行的秩相关系数\n"
            "    low_corr: 因子低于中位数的行的秩相关系数\n"
            "    high_corr: 因子高于中位数的行的秩相关系数\n"
            "  少于两行时为 NaN\n\n"
            "错误:\n"
            "  ValueError \"dates, ret, and fac must have the same length\"\n"
            "  TypeError \"The given array is not contiguous\"：数组不连续；TypeError：dates 不是一维 int64、ret 或 fac 不是一维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> factor_correlation_by_date(np.array([1, 1, 1, 1]), np.array([1.0, 2, 3, 4]), "
            "np.array([10.0, 20, 30, 40]))\n  (array([1]), array([1.]), array([1.]), array([1.]))",
            "dates", "ret", "fac") {
    ArrayRef<int64_t, 1> dates;
    ArrayRef<double, 1> ret_, fac;
    if (!call.arg<kind::I64Arr1>(0, dates) || !call.arg<kind::F64Arr1>(1, ret_) || !call.arg<kind::F64Arr1>(2, fac))
        return nullptr;
    // All three arrays are passed as bare pointers, so each must be contiguous. This test comes
    // before the length test, so input that breaks both rules gets the contiguity error.
    if (!dates.contiguous() || !ret_.contiguous() || !fac.contiguous()) return not_contiguous();
    // One length serves all three pointers; comparing both other arrays with dates is enough to
    // make the three equal.
    if (dates.size() != ret_.size() || dates.size() != fac.size())
        return raise(zb::value_error("dates, ret, and fac must have the same length"));
    // Works on the callers' buffers in place, which the three array references above hold until
    // the function returns.
    auto found = run_interruptible([&] {
        return zb::grouping::factor_correlation_by_date(dates.data(), ret_.data(), fac.data(),
                                                        static_cast<std::size_t>(dates.size()));
    });
    if (!found) return nullptr;
    // Bound only after the test for an empty result; the moves below empty its fields, so nothing
    // may read them afterwards.
    auto& r = *found;
    // Callers unpack the tuple by position, so this order is part of the interface: dates, then
    // the full, low and high correlations.
    return tuple_steal({array(std::move(r.dates)), array(std::move(r.full)), array(std::move(r.low)),
                        array(std::move(r.high))});
}
