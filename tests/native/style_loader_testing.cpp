// Test entries of the style data loader (it has no Python entry of its own).
#include <cstring>
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "factor/style/style_loader.hpp"

using namespace zb::py;

namespace {

// (codes, code_index dict, design n x 12, projection 12 x n), both as float64 arrays.
PyObject* block_to_py(const zb::styleio::DateStyleBlock& b) {
    const std::size_t n = b.rows();
    Ref index(PyDict_New());
    if (!index) return nullptr;
    // PyDict_SetItem takes its own references to key and value, so k and v release theirs each
    // round. On failure the partly filled dict is freed by index.
    for (const auto& [code, row] : b.code_index) {
        Ref k(to_py(code));
        Ref v(to_py(static_cast<uint64_t>(row)));
        if (!k || !v || PyDict_SetItem(index.get(), k.get(), v.get()) < 0) return nullptr;
    }
    zb::Matrix<double> design(n, 12);
    zb::Matrix<double> proj(12, n);
    // Both matrices are flat and row-major, but the second is laid out the other way round: stock
    // i is a row of design and a column of proj. For n = 5, row 2 and column 3, the design cell is
    // 2 * 12 + 3 = 27 and the projection cell 3 * 5 + 2 = 17.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t c = 0; c < 12; ++c) {
            design.data[i * 12 + c] = b.design_at(i, c);
            proj.data[c * n + i] = b.projection_column(i)[c];
        }
    // release hands the dict's reference to the tuple, and the matrices are moved, so none of the
    // three may be used after this line.
    return tuple_steal({list(b.codes), index.release(), array(std::move(design)), array(std::move(proj))});
}

}  // namespace

// {date: (codes, code_index, design, projection)}; loader errors as their RuntimeError.
ZB_FUNCTION(style_load, 1, "Loads a style file through the style data loader.", "path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    auto loaded = zb::styleio::load_style_data(path);
    if (!loaded) return raise(loaded.error());
    Ref out(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [date, block] : *loaded) {
        Ref k(to_py(date));
        Ref v(block_to_py(block));
        // A null v means block_to_py has already failed, so the whole load is abandoned; out then
        // frees the dates converted before it.
        if (!k || !v || PyDict_SetItem(out.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return out.release();
}

// build_date_style_block over (codes, n x 11 float64 values).
ZB_FUNCTION(style_build_block, 3, "Builds one date's style block.", "date", "codes", "values") {
    int64_t date = 0;
    std::vector<std::string> codes;
    ArrayRef<double, 2> values;
    if (!call.arg<kind::I64>(0, date) || !call.arg<kind::List<kind::Str>>(1, codes) ||
        !call.arg<kind::Array<double, 2>>(2, values))
        return nullptr;
    // Both sizes must be checked before the loop, which reads v by code index and by 11 fixed
    // columns. The input has 11 values per row although the finished block has 12 columns.
    if (values.shape(0) != static_cast<std::ptrdiff_t>(codes.size()) || values.shape(1) != 11) {
        PyErr_SetString(PyExc_ValueError, "values must be len(codes) x 11");
        return nullptr;
    }
    const auto v = values.view2();
    std::vector<zb::styleio::StyleRow> rows(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        rows[i].code = codes[i];
        for (std::size_t c = 0; c < 11; ++c) rows[i].values[c] = v(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(c));
    }
    // Takes the rows as gathered, in the order of codes, and reports a refusal as an error value
    // that is turned into a Python exception below.
    auto block = zb::styleio::build_date_style_block(date, rows);
    if (!block) return raise(block.error());
    return block_to_py(*block);
}

// The 12 x 12 inverse of the hand-written LU, or None when a pivot is exactly 0.
ZB_FUNCTION(style_invert_12, 1, "Inverse of a 12 x 12 matrix by the loader's LU.", "a") {
    ArrayRef<double, 2> a;
    if (!call.arg<kind::Array<double, 2>>(0, a)) return nullptr;
    // The copy below reads exactly 144 cells, so any other shape has to be refused first.
    if (a.shape(0) != 12 || a.shape(1) != 12) {
        PyErr_SetString(PyExc_ValueError, "a must be 12 x 12");
        return nullptr;
    }
    const auto v = a.view2();
    // Flat row-major buffers: cell (i, j) sits at i * 12 + j, so (2, 3) is element 27.
    double in[144], out[144];
    for (std::size_t i = 0; i < 12; ++i)
        for (std::size_t j = 0; j < 12; ++j) in[i * 12 + j] = v(static_cast<std::ptrdiff_t>(i), static_cast<std::ptrdiff_t>(j));
    // out is uninitialised until the inversion succeeds, so the None result must return before it
    // is copied.
    if (!zb::styleio::invert_12x12(in, out)) return none();
    zb::Matrix<double> m(12, 12);
    m.data.assign(out, out + 144);
    return array(std::move(m));
}

// (kept dates, kept rows) of a load, without converting the blocks (benchmarks).
ZB_FUNCTION(style_load_counts, 1, "Loads a style file and returns (dates, rows) kept.", "path") {
    std::string path;
    if (!call.arg<kind::Str>(0, path)) return nullptr;
    auto loaded = zb::styleio::load_style_data(path);
    if (!loaded) return raise(loaded.error());
    uint64_t rows = 0;
    // Sums the rows held by the blocks, so it counts what the loader kept rather than the lines of
    // the file. An empty result gives (0, 0).
    for (const auto& [date, block] : *loaded) rows += block.rows();
    return tuple_steal({to_py(static_cast<uint64_t>(loaded->size())), to_py(rows)});
}
