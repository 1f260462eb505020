// Run ids of equal consecutive values, and the module's import check.
#include "binding/binding.hpp"
#include "tables/segments.hpp"

using namespace zb::py;

// Each id is one more than the number of changes up to that position. NaN differs from itself, so
// [nan, nan] gives 1, 2, while 0.0 and -0.0 share one segment.
ZB_FUNCTION(identify_segments, 1,
            "识别数组中的连续相等值段，并为每个段分配唯一标识符。\n\n"
            "参数:\n  arr: 一维 float64 数组（任意步长）\n\n"
            "返回:\n  一维 int32 数组，与 arr 等长；段号从 1 开始，相邻值不相等（含 NaN）时段号加 1\n\n"
            "错误:\n"
            "  OverflowError \"段数 <N> 超出 int32 段号的上限 2147483647\"：段数超过 int32 能表示的段号\n"
            "  TypeError：arr 不是一维 float64 数组\n"
            "\n"
            "示例:\n  >>> identify_segments(np.array([1.0, 1.0, 2.0, 2.0, 2.0, 1.0]))\n"
            "  array([1, 1, 2, 2, 2, 3], dtype=int32)",
            "arr") {
    ArrayRef<double, 1> a;
    if (!call.arg<kind::F64Arr1>(0, a)) return nullptr;
    auto ids = zb::tables::segment_ids(a.view());
    // The error case, more segments than int32 can number, has to leave before the result is
    // dereferenced below.
    if (!ids) return raise(ids.error());
    return array(std::move(*ids));
}

// Takes no arguments and calls no kernel, so a failure points to the import or the binding.
ZB_FUNCTION_NOARGS(test_function, "简单测试函数，确保模块导出正常工作\n"
            "\n"
            "用于确认扩展模块已正确导入，不做其他事。\n"
            "\n"
            "返回:\n"
            "  str，固定的文字 'zembra is ready!'\n"
            "\n"
            "错误:\n"
            "  不报错：没有参数，总是返回同一个字符串\n"
            "\n"
            "示例:\n"
            "  >>> test_function()\n"
            "  'zembra is ready!'") { return to_py("zembra is ready!"); }
