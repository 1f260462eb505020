// Python entries of the entropy estimators.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "dependence/information/entropy.hpp"

using namespace zb::py;
using zb::info::Axis;
using zb::info::AxisEntropy;

namespace {

// The slices' entropies computed watched (they answer Ctrl-C), then converted.
template <class F>
PyObject* axis_result(F&& compute) {
    // The second callable receives a finished AxisEntropy, so Python objects are built after the
    // numeric work and not inside it. The compute callable returns a Result, which lets a failing
    // slice report its error by value.
    return ret_interruptible(std::forward<F>(compute), [](AxisEntropy&& e) -> PyObject* {
        // The scalar flag comes from entropy_by_axis: it stays true for the whole-array case,
        // where per_slice is left empty and value holds the answer.
        if (e.scalar) return to_py(e.value);
        // One entry per column or row. A 3 by 0 array with axis 0 has no columns, so this gives an
        // array of length 0, while axis 1 gives three zeros.
        return array(std::move(e.per_slice));
    });
}

// A float computed watched for Ctrl-C.
template <class F>
PyObject* float_result(F&& compute) {
    // The estimators return early with 0.0 once the stop token is set. That number is no result,
    // and the test for an empty r below keeps it from reaching Python.
    const auto r = run_interruptible(std::forward<F>(compute));
    if (!r) return nullptr;
    return to_py(*r);
}

// Reads an optional axis and leaves it empty for None. The range is not checked here: -1 converts
// to an int32_t and is refused later, when the axis is interpreted.
bool axis_arg(Call& call, std::size_t i, std::optional<int32_t>& axis) { return call.maybe<kind::I32>(i, axis); }

}  // namespace

// Values are counted by bit pattern first, then each distinct pattern is formatted once and counts
// with equal text are merged. For [0.1, 0.10000000000001] there are two patterns but one text,
// 0.1000000000, so the merged count is 2, p is 1 and the entropy is 0.0.
ZB_FUNCTION(calculate_entropy_1d, 1, "一维浮点数组的香农熵：香农熵（奈特，自然对数）：H = -Σ p·ln p，p 为每个不同取值出现的频率，所有元素（含 NaN）都计入。浮点值按保留十位小数的十进制文本归类（0.1 与 0.10000000000001 归为一类；-0.0 与 0.0 不同类；所有 NaN 为一类）。\n"
            "整数数据用 calculate_entropy_discrete_1d（按值精确计数、不格式化，更快）；连续数据先分箱用 calculate_binned_entropy_1d。\n"
            "\n"
            "参数:\n"
            "  data: 一维 float64 数组\n"
            "\n"
            "返回:\n"
            "  float，熵（奈特）；空数组为 0.0\n"
            "\n"
            "错误:\n"
            "  TypeError：数组的 dtype 或维数不符，或参数类型不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> calculate_entropy_1d(np.array([1.0, 1.0, 2.0, 2.0]))     # ln 2\n"
            "  0.6931471805599453\n"
            "  >>> calculate_entropy_1d(np.array([0.1, 0.10000000000001]))\n"
            "  0.0", "data") {
    ArrayRef<double, 1> data;
    if (!call.arg<kind::F64Arr1>(0, data)) return nullptr;
    // The estimator indexes this view directly and no vector is filled first, so data has to
    // outlive the computation.
    const auto v = data.view1();
    return float_result([&] { return zb::info::float_value_entropy(v, v.size()); });
}

// In the example [[1, 2], [1, 3]] the whole array has counts 2, 1, 1 out of 4, giving 0.5·ln 2 +
// 2·0.25·ln 4 = 1.0397. With axis 0 the column [1, 1] gives 0 and the column [2, 3] gives ln 2.
ZB_FUNCTION(calculate_entropy_2d, 1, "二维浮点数组的香农熵（整体、每列或每行）：香农熵（奈特，自然对数）：H = -Σ p·ln p，p 为每个不同取值出现的频率，所有元素（含 NaN）都计入。浮点值按保留十位小数的十进制文本归类（0.1 与 0.10000000000001 归为一类；-0.0 与 0.0 不同类；所有 NaN 为一类）。\n"
            "整数数据用 calculate_entropy_discrete_2d。\n"
            "\n"
            "参数:\n"
            "  data: 二维 float64 数组（任意内存布局）\n"
            "  axis: int 或 None（默认 None）：None 对整个数组（按行优先）求一个熵，0 对每一列、1 对每一行分别求熵\n"
            "\n"
            "返回:\n"
            "  float（axis 为 None）或一维 float64 数组（axis 0 每列一个、axis 1 每行一个）；空数组或空切片为 0.0\n"
            "\n"
            "错误:\n"
            "  ValueError \"axis must be None, 0, or 1\"\n"
            "  TypeError：数组的 dtype 或维数不符，或参数类型不符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> a = np.array([[1.0, 2.0], [1.0, 3.0]])\n"
            "  >>> calculate_entropy_2d(a)\n"
            "  1.0397207708399179\n"
            "  >>> calculate_entropy_2d(a, axis=0)\n"
            "  array([0.        , 0.69314718])", "data", "axis") {
    ArrayRef<double, 2> data;
    std::optional<int32_t> axis;
    if (!call.arg<kind::F64Arr2>(0, data) || !axis_arg(call, 1, axis)) return nullptr;
    // The axis is interpreted before any slice is read, so a bad axis is an error even when the
    // array is empty.
    auto parsed = zb::info::parse_axis(axis);
    if (!parsed.ok()) return raise(parsed.error());
    return axis_result([&] {
        // Each slice is copied into one buffer that entropy_by_axis reuses, so s is valid just for
        // the duration of this call and must not be kept.
        return zb::info::entropy_by_axis(data.view2(), *parsed, [](const std::vector<double>& s) {
            // This estimator cannot fail, but entropy_by_axis unwraps a Result for each slice
            // because the binned variant can, hence the wrapping.
            return zb::Result<double>(zb::info::float_value_entropy(s, s.size()));
        });
    });
}

// Each value is cast to uint64_t to serve as a key. The cast maps different int64 values to
// different keys, negatives included, and nothing passes through a double, so values above 2^53
// stay distinct. For [1, 1, 2, 3] the counts are 2, 1, 1, which gives 1.0397.
ZB_FUNCTION(calculate_entropy_discrete_1d, 1, "一维整数数组的香农熵：香农熵（奈特，自然对数）：H = -Σ p·ln p，p 为每个不同取值出现的频率，所有元素（含 NaN）都计入。int64 值按值本身精确计数。\n"
            "\n"
            "参数:\n"
            "  data: 一维 int64 数组\n"
            "\n"
            "返回:\n"
            "  float，熵（奈特）；空数组为 0.0\n"
            "\n"
            "错误:\n"
            "  TypeError：数组的 dtype 或维数不符，或参数类型不符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> calculate_entropy_discrete_1d(np.array([1, 1, 2, 3], dtype=np.int64))\n"
            "  1.0397207708399179", "data") {
    ArrayRef<int64_t, 1> data;
    if (!call.arg<kind::I64Arr1>(0, data)) return nullptr;
    const auto v = data.view1();
    // The terms are summed in order of first appearance, so reordering the data may change the
    // last digits of the result.
    const auto r = run_interruptible([&] { return zb::info::integer_value_entropy(v, v.size()); });
    if (!r) return nullptr;
    return to_py(*r);
}

// In the example, row [1, 1] has a single key with p = 1 and gives 0, and row [2, 3] has two keys
// with p = 0.5 each and gives ln 2.
ZB_FUNCTION(calculate_entropy_discrete_2d, 1, "二维整数数组的香农熵（整体、每列或每行）：香农熵（奈特，自然对数）：H = -Σ p·ln p，p 为每个不同取值出现的频率，所有元素（含 NaN）都计入。int64 值按值本身精确计数。\n"
            "\n"
            "参数:\n"
            "  data: 二维 int64 数组\n"
            "  axis: int 或 None（默认 None）：None 对整个数组（按行优先）求一个熵，0 对每一列、1 对每一行分别求熵\n"
            "\n"
            "返回:\n"
            "  float（axis 为 None）或一维 float64 数组（axis 0 每列一个、axis 1 每行一个）；空数组或空切片为 0.0\n"
            "\n"
            "错误:\n"
            "  ValueError \"axis must be None, 0, or 1\"\n"
            "  TypeError：数组的 dtype 或维数不符，或参数类型不符\n"
            "  OverflowError：整数参数为负或超出范围\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> calculate_entropy_discrete_2d(np.array([[1, 1], [2, 3]], dtype=np.int64), axis=1)\n"
            "  array([0.        , 0.69314718])", "data", "axis") {
    ArrayRef<int64_t, 2> data;
    std::optional<int32_t> axis;
    if (!call.arg<kind::Array<int64_t, 2>>(0, data) || !axis_arg(call, 1, axis)) return nullptr;
    auto parsed = zb::info::parse_axis(axis);
    if (!parsed.ok()) return raise(parsed.error());
    return axis_result([&] {
        return zb::info::entropy_by_axis(data.view2(), *parsed, [](const std::vector<int64_t>& s) {
            return zb::Result<double>(zb::info::integer_value_entropy(s, s.size()));
        });
    });
}

// Trace of [0, 1, 2, 3] with 2 equal-width bins: the width is 1.5, the quotients 0, 0.67, 1.33 and
// 2 floor to 0, 0, 1 and 2, and the last is capped to bin 1. Two bins of two values give ln 2.
ZB_FUNCTION(calculate_binned_entropy_1d, 2, "分箱后的香农熵：先把一维浮点数组分入 n_bins 个箱，再对箱号求香农熵（奈特）。\n"
            "\n"
            "分箱方式 bin_method:\n"
            "  \"equal_width\"（默认，None 亦同）：[min, max] 等分为 n_bins 个箱，最大值归入最后一箱；非 NaN 值少于两个或全部\n"
            "    相等时所有位置（含 NaN）为第 0 箱，否则 NaN 单独为第 n_bins 箱\n"
            "  \"equal_frequency\"：按稳定排序的名次 k 归入第 floor(k / (m / n_bins)) 箱（m 为非 NaN 值个数，相等的值可能分入\n"
            "    不同箱），NaN 单独为第 n_bins 箱\n"
            "\n"
            "参数:\n"
            "  data: 一维 float64 数组\n"
            "  n_bins: 正 int，箱数\n"
            "  bin_method: str 或 None，\"equal_width\"（默认）或 \"equal_frequency\"\n"
            "\n"
            "返回:\n"
            "  float，熵（奈特）；data 为空时为 0.0（此时不检查 n_bins 与 bin_method）\n"
            "\n"
            "错误:\n"
            "  ValueError \"n_bins must be greater than 0\"\n"
            "  ValueError \"bin_method must be 'equal_width' or 'equal_frequency'\"\n"
            "  TypeError：数组的 dtype 或维数不符，或参数类型不符；OverflowError：n_bins 为负\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> calculate_binned_entropy_1d(np.array([0.0, 1.0, 2.0, 3.0]), 2)           # 箱 [0, 0, 1, 1]\n"
            "  0.6931471805599453\n"
            "  >>> calculate_binned_entropy_1d(np.array([5.0, 5.0, np.nan]), 2, \"equal_frequency\")   # 箱 [0, 1, 2]\n"
            "  1.0986122886681096", "data", "n_bins", "bin_method") {
    ArrayRef<double, 1> data;
    uint64_t n_bins = 0;
    std::optional<std::string> method;
    // All three arguments are converted before any value is judged, so a wrong type or a negative
    // n_bins is an error even for empty data.
    if (!call.arg<kind::F64Arr1>(0, data) || !call.arg<kind::U64>(1, n_bins) || !call.maybe<kind::Str>(2, method))
        return nullptr;
    // This return has to stay ahead of the two checks below: empty data gives 0.0 even with n_bins
    // 0 or an unknown method.
    if (data.size() == 0) return to_py(0.0);
    // Zero must stop here, because the binning divides by n_bins and caps bins at n_bins - 1,
    // which would wrap around in unsigned arithmetic.
    if (n_bins == 0) return raise(zb::value_error("n_bins must be greater than 0"));
    auto m = zb::info::parse_bin_method(method);
    if (!m.ok()) return raise(m.error());
    return float_result([&] {
        // Binning takes a std::vector and reads it more than once, so the view is first copied
        // out.
        std::vector<double> values;
        if (!zb::common::copy_or_stop(data.view1(), values)) return 0.0;  // stopped: the caller drops it
        // Bins are counted in a plain table when n_bins is below 65536 and at most four times the
        // number of values, otherwise in a hash table. Four values use the plain table up to 16
        // bins.
        return zb::info::binned_entropy(values, n_bins, *m);
    });
}

// The range or ranks are taken per slice, so equal bin numbers in two rows may cover different
// values. In the example, row [5, 5, 5, 5] has zero spread, all of it falls in bin 0 and its
// entropy is 0.
ZB_FUNCTION(calculate_binned_entropy_2d, 2, "二维浮点数组分箱后的香农熵（整体、每列或每行）：每个切片按自己的最小最大值或名次分入 n_bins 个箱，再对箱号\n"
            "求香农熵（奈特）。\n"
            "\n"
            "分箱方式 bin_method:\n"
            "  \"equal_width\"（默认，None 亦同）：[min, max] 等分为 n_bins 个箱，最大值归入最后一箱；非 NaN 值少于两个或全部\n"
            "    相等时所有位置（含 NaN）为第 0 箱，否则 NaN 单独为第 n_bins 箱\n"
            "  \"equal_frequency\"：按稳定排序的名次 k 归入第 floor(k / (m / n_bins)) 箱（m 为非 NaN 值个数，相等的值可能分入\n"
            "    不同箱），NaN 单独为第 n_bins 箱\n"
            "\n"
            "参数:\n"
            "  data: 二维 float64 数组\n"
            "  n_bins: 正 int，箱数（即使数组为空也检查）\n"
            "  bin_method: str 或 None，\"equal_width\"（默认）或 \"equal_frequency\"（只在分箱非空切片时检查）\n"
            "  axis: int 或 None（默认 None）：None 对整个数组（按行优先）求一个熵，0 对每一列、1 对每一行分别求熵\n"
            "\n"
            "返回:\n"
            "  float（axis 为 None）或一维 float64 数组（axis 0 每列一个、axis 1 每行一个）；空数组或空切片为 0.0\n"
            "\n"
            "错误:\n"
            "  ValueError \"n_bins must be greater than 0\"\n"
            "  ValueError \"bin_method must be 'equal_width' or 'equal_frequency'\"\n"
            "  ValueError \"axis must be None, 0, or 1\"\n"
            "  TypeError：数组的 dtype 或维数不符，或参数类型不符；OverflowError：n_bins 为负\n"
            "  UnicodeEncodeError：str 参数含无法编码为 UTF-8 的代理字符\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> calculate_binned_entropy_2d(np.array([[0.0, 1.0, 2.0, 3.0], [5.0, 5.0, 5.0, 5.0]]), 2, axis=1)\n"
            "  array([0.69314718, 0.        ])", "data", "n_bins", "bin_method", "axis") {
    ArrayRef<double, 2> data;
    uint64_t n_bins = 0;
    std::optional<std::string> method;
    std::optional<int32_t> axis;
    if (!call.arg<kind::F64Arr2>(0, data) || !call.arg<kind::U64>(1, n_bins) || !call.maybe<kind::Str>(2, method) ||
        !axis_arg(call, 3, axis))
        return nullptr;
    // Unlike the 1-D entry, this one has no early return for empty data, so n_bins 0 is refused
    // whatever the shape. It is also reported ahead of a bad axis.
    if (n_bins == 0) return raise(zb::value_error("n_bins must be greater than 0"));
    const auto view = data.view2();
    // Past this line axis is empty, 0 or 1, which is what lets the last arm of the next expression
    // stand for rows without testing for 1.
    if (axis && *axis != 0 && *axis != 1) return raise(zb::value_error("axis must be None, 0, or 1"));
    const Axis ax = !axis ? Axis::All : *axis == 0 ? Axis::Columns : Axis::Rows;
    // An empty slice gives 0.0 before the method is looked at.
    return axis_result([&] {
        return zb::info::entropy_by_axis(view, ax, [&](const std::vector<double>& s) -> zb::Result<double> {
            // With shape (0, 3), axis 0 and an unknown bin_method, the three empty columns return
            // here and the result is three zeros instead of an error.
            if (s.empty()) return 0.0;
            // The method is parsed again for each non-empty slice. An unknown name makes the first
            // such slice fail, and entropy_by_axis passes that error on without visiting the rest.
            ZB_TRY(const auto how, zb::info::parse_bin_method(method));
            return zb::info::binned_entropy(s, n_bins, how);
        });
    });
}
