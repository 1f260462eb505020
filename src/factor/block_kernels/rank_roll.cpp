// Python entries of the rank-roll kernels: the list of layers and the (D, N, L) block.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "core/rank_roll.hpp"

using namespace zb::py;

namespace {

constexpr const char* kBadShape = "data 形状无效";

// Copies a 2-D float32 array, in logical row-major order, into an owned row-major matrix.
bool copy_input(const ArrayRef<float, 2>& data, zb::rankroll::OwnedMatrixF32& out) {
    const auto v = data.view2();
    if (v.rows < 0 || v.cols < 0) return false;
    const auto n = zb::common::mul_size(static_cast<std::size_t>(v.rows), static_cast<std::size_t>(v.cols));
    if (!n) return false;
    out.rows = static_cast<std::size_t>(v.rows);
    out.cols = static_cast<std::size_t>(v.cols);
    out.data.resize(*n);
    float* dst = out.data.data();
    for (std::ptrdiff_t i = 0; i < v.rows; ++i)
        for (std::ptrdiff_t j = 0; j < v.cols; ++j) *dst++ = v(i, j);
    return true;
}

bool convert_args(Call& call, zb::rankroll::OwnedMatrixF32& m, std::vector<uint64_t>& windows) {
    ArrayRef<float, 2> data;
    if (!call.arg<kind::Array<float, 2>>(0, data) || !call.arg<kind::List<kind::U64>>(1, windows)) return false;
    if (!copy_input(data, m)) {
        raise(zb::value_error(kBadShape));
        return false;
    }
    return true;
}

PyObject* raise_text(const std::string& text) {
    if (text == zb::rankroll::kZeroWindow) return raise(zb::value_error(text));
    return raise(zb::memory_error(text));
}

}  // namespace

ZB_FUNCTION(tail_v3_rank_roll_block_f32, 2, "", "data", "windows") {
    zb::rankroll::OwnedMatrixF32 m;
    std::vector<uint64_t> windows;
    if (!convert_args(call, m, windows)) return nullptr;
    auto ran = run_interruptible([&] { return zb::rankroll::rank_roll_block(m, windows, true); }, CallLock::Released);
    if (!ran) return nullptr;
    auto& out = *ran;
    if (!out.block) return raise_text(out.error);
    auto& b = *out.block;
    const std::vector<std::ptrdiff_t> shape{static_cast<std::ptrdiff_t>(b.d0), static_cast<std::ptrdiff_t>(b.d1),
                                            static_cast<std::ptrdiff_t>(b.d2)};
    return array_nd<float>(std::move(b.data), shape);
}

ZB_FUNCTION(tail_v2_rank_roll_factor_f32, 2, "", "data", "windows") {
    zb::rankroll::OwnedMatrixF32 m;
    std::vector<uint64_t> windows;
    if (!convert_args(call, m, windows)) return nullptr;
    std::vector<std::vector<float>> layers;
    auto ran = run_interruptible([&] { return zb::rankroll::rank_roll_layers(m, windows, true, layers); },
                                 CallLock::Released);
    if (!ran) return nullptr;
    auto& out = *ran;
    if (!out.error.empty()) return raise_text(out.error);
    const std::vector<std::ptrdiff_t> shape{static_cast<std::ptrdiff_t>(m.rows), static_cast<std::ptrdiff_t>(m.cols)};
    Ref list(PyList_New(static_cast<Py_ssize_t>(layers.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < layers.size(); ++k) {
        PyObject* a = array_nd<float>(std::move(layers[k]), shape);
        if (!a) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), a);
    }
    return list.release();
}
