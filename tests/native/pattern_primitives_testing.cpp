// Test entries for the pattern-window primitives and the extreme-position summaries.
#include "binding/binding.hpp"
#include "tick/pattern_features/extreme_summaries.hpp"
#include "tick/pattern_features/pattern_primitives.hpp"

using namespace zb::py;

namespace {

// Copies arrays into vectors, passes them to the pattern-window functions and returns nested
// lists, a number or a pair of lists. The rolling entries produce one inner list per inner vector,
// while the distance entries compare two inputs under a numeric method code. The last entry
// summarises the named columns of a two-dimensional array together with times, volumes and flags.
// The entries are independent of each other and keep nothing between calls.
template <class T>
std::vector<T> vec_of(const ArrayRef<T, 1>& a) {
    return a.view().to_vector();
}

// Builds a list of lists with the outer size fixed up front. Inner vectors may differ in length,
// and an empty outer vector gives an empty list.
template <class T>
PyObject* nested(const std::vector<std::vector<T>>& v) {
    PyObject* l = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = list(v[i]);
        // Dropping l also frees the inner lists already stored in it; the slots not yet filled are
        // null and are skipped.
        if (!item) {
            Py_DECREF(l);
            return nullptr;
        }
        // The outer list takes over the reference to item, so a Py_DECREF here would free a list
        // still in use.
        PyList_SET_ITEM(l, static_cast<Py_ssize_t>(i), item);
    }
    return l;
}

}  // namespace

ZB_FUNCTION(pattern_rolling_histograms, 3, "rolling_histograms(values, window, bins) as lists.", "values", "window",
            "bins") {
    ArrayRef<double, 1> x;
    uint64_t w = 0, bins = 0;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, w) || !call.arg<kind::U64>(2, bins)) return nullptr;
    const auto v = vec_of(x);
    return nested(zb::pattern::rolling_histograms(v, w, static_cast<std::size_t>(bins)));
}

ZB_FUNCTION(pattern_rolling_rank_sequences, 2, "rolling_rank_sequences(values, window) as lists.", "values",
            "window") {
    ArrayRef<double, 1> x;
    uint64_t w = 0;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, w)) return nullptr;
    const auto v = vec_of(x);
    // nested deduces the element type from the result, so this entry shares it with the histograms
    // although the inner values differ in meaning.
    return nested(zb::pattern::rolling_rank_sequences(v, w));
}

ZB_FUNCTION(pattern_direction_symbols, 2, "direction_symbols(changes, window) as lists.", "changes", "window") {
    ArrayRef<double, 1> x;
    uint64_t w = 0;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, w)) return nullptr;
    const auto v = vec_of(x);
    return nested(zb::pattern::direction_symbols(v, w));
}

ZB_FUNCTION(pattern_window_distance, 3, "window_distance(a, b, code).", "a", "b", "code") {
    ArrayRef<double, 1> a, b;
    uint32_t code = 0;
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::F64Arr1>(1, b) || !call.arg<kind::U32>(2, code))
        return nullptr;
    const auto va = vec_of(a), vb = vec_of(b);
    // The number is cast straight to PatternMethod, so callers pass the enum's underlying value.
    // Renumbering the enum would change which method an existing code selects.
    return to_py(zb::pattern::window_distance(va, vb, static_cast<zb::pattern::PatternMethod>(code)));
}

ZB_FUNCTION(pattern_histogram_distance, 3, "histogram_distance(p, q, code).", "p", "q", "code") {
    ArrayRef<double, 1> a, b;
    uint32_t code = 0;
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::F64Arr1>(1, b) || !call.arg<kind::U32>(2, code))
        return nullptr;
    const auto va = vec_of(a), vb = vec_of(b);
    // Uses the same enum as pattern_window_distance, so a code names the same method in both
    // entries.
    return to_py(zb::pattern::histogram_distance(va, vb, static_cast<zb::pattern::PatternMethod>(code)));
}

ZB_FUNCTION(pattern_sequence_distance, 3, "sequence_distance(a, b, code) over int32 symbols.", "a", "b", "code") {
    ArrayRef<int32_t, 1> a, b;
    uint32_t code = 0;
    if (!call.arg<kind::I32Arr1>(0, a) || !call.arg<kind::I32Arr1>(1, b) || !call.arg<kind::U32>(2, code))
        return nullptr;
    // vec_of takes its type from the array, so the symbols stay int32 and are compared without a
    // detour through double.
    const auto va = vec_of(a), vb = vec_of(b);
    return to_py(zb::pattern::sequence_distance(va, vb, static_cast<zb::pattern::PatternMethod>(code)));
}

ZB_FUNCTION(pattern_extreme_summaries, 5,
            "extreme_position_summaries over the columns of a 2-D float64 array named by `names`.", "columns",
            "names", "times", "volumes", "flags") {
    ArrayRef<double, 2> cols;
    std::vector<std::string> names;
    ArrayRef<int64_t, 1> t;
    ArrayRef<double, 1> v;
    ArrayRef<int32_t, 1> f;
    if (!call.arg<kind::F64Arr2>(0, cols) || !call.arg<kind::List<kind::Str>>(1, names) ||
        !call.arg<kind::I64Arr1>(2, t) || !call.arg<kind::F64Arr1>(3, v) || !call.arg<kind::I32Arr1>(4, f))
        return nullptr;
    const auto view = cols.view();
    // The loop below indexes names by column number, so 2 names for 3 columns would read past the
    // end. The size is cast to signed to match the type of view.cols.
    if (static_cast<std::ptrdiff_t>(names.size()) != view.cols)
        return raise(zb::value_error("one name per column"));
    std::vector<zb::pattern::SummaryColumn> columns;
    // Column c is paired with names[c], so the caller's names must follow the column order of the
    // array.
    for (std::ptrdiff_t c = 0; c < view.cols; ++c) columns.push_back({names[c], view.col(c)});
    const auto tv = vec_of(t);
    const auto vv = vec_of(v);
    const auto fv = vec_of(f);
    // Values and labels come back as two separate results and leave in that order as a tuple of
    // two lists.
    auto [vals, labels] = zb::pattern::extreme_position_summaries(columns, tv, vv, fv);
    return tuple_steal({list(vals), list(labels)});
}
