// Test entries for the optimized pattern-window primitives.
#include "binding/binding.hpp"
#include "tick/pattern_features/optimized_primitives.hpp"

using namespace zb::py;

// Copies Python arrays into vectors, runs one optimized pattern primitive per entry and converts
// the result back. The rank distance also returns a second Levenshtein result to compare with, and
// the sliding ranks are driven through positions the caller chooses. No state is kept between
// calls.
ZB_FUNCTION(pattern_histogram_prefix_sums, 1, "histogram_prefix_sums of a 2-D array of histograms (rows).", "hists") {
    ArrayRef<double, 2> h;
    if (!call.arg<kind::F64Arr2>(0, h)) return nullptr;
    const auto v = h.view();
    std::vector<std::vector<double>> hs(static_cast<std::size_t>(v.rows));
    for (std::ptrdiff_t i = 0; i < v.rows; ++i) hs[i] = v.row(i).to_vector();
    auto H = zb::pattern::histogram_prefix_sums(hs);
    // The prefix table has one row more than there are histograms. For 3 histograms of 10 bins the
    // matrix is 4 by 10, and the table moved into it must hold those 40 values.
    const std::size_t rows = hs.size() + 1;
    zb::Matrix<double> m(rows, H.bins);
    m.data = std::move(H.table);
    return array(std::move(m));
}

ZB_FUNCTION(pattern_rank_sequence_distance, 3, "rank_sequence_distance(a, b, code) over uint32 ranks; also "
            "returns the two-row Levenshtein for comparison.", "a", "b", "code") {
    ArrayRef<uint32_t, 1> a, b;
    uint32_t code = 0;
    if (!call.arg<kind::Array<uint32_t, 1>>(0, a) || !call.arg<kind::Array<uint32_t, 1>>(1, b) ||
        !call.arg<kind::U32>(2, code))
        return nullptr;
    const auto va = a.view().to_vector(), vb = b.view().to_vector();
    std::vector<uint32_t> r0, r1;
    // With one side empty the edit distance is the length of the other: 0 ranks against 4 gives 4.
    // That case is settled here, so levenshtein_rows gets only non-empty input.
    const double rows = (va.empty() || vb.empty()) ? static_cast<double>(va.size() + vb.size())
                                                   : zb::pattern::levenshtein_rows(va, vb, r0, r1);
    return tuple_steal({to_py(zb::pattern::rank_sequence_distance(va, vb, static_cast<uint8_t>(code))), to_py(rows)});
}

ZB_FUNCTION(pattern_cumul_vs_marginal_variance_ratio, 2, "cumul_vs_marginal_variance_ratio(x, mw).", "x", "mw") {
    ArrayRef<double, 1> x;
    uint64_t mw = 0;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, mw)) return nullptr;
    const auto v = x.view().to_vector();
    return array(zb::pattern::cumul_vs_marginal_variance_ratio(v, mw));
}

ZB_FUNCTION(pattern_sliding_ranks, 3, "SlidingRanks visiting `positions` in order, one list per visit.", "values",
            "window", "positions") {
    ArrayRef<double, 1> x;
    uint64_t w = 0;
    std::vector<uint64_t> pos;
    if (!call.arg<kind::F64Arr1>(0, x) || !call.arg<kind::U64>(1, w) || !call.arg<kind::List<kind::U64>>(2, pos))
        return nullptr;
    const auto v = x.view().to_vector();
    // All positions are checked before the first visit, so seek gets only valid indices. Five
    // values allow 0 to 4, and an empty array allows none.
    for (auto p : pos)
        if (p >= v.size()) return raise(zb::value_error("position out of range"));
    // One object serves all visits, so the order of the positions decides which moves it makes:
    // forward, back or staying put.
    zb::pattern::SlidingRanks s(v, w);
    PyObject* l = PyList_New(0);
    if (!l) return nullptr;
    for (auto p : pos) {
        s.seek(static_cast<std::size_t>(p));
        const auto r = s.ranks();
        // The ranks are copied out before the next seek, so later moves cannot change a list
        // already made.
        PyObject* item = list(std::vector<uint32_t>(r.begin(), r.end()));
        // These are bare pointers, so each exit releases what it holds. PyList_Append adds its own
        // reference, hence item is dropped on success too; it may be null on failure, hence
        // Py_XDECREF.
        if (!item || PyList_Append(l, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(l);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return l;
}
