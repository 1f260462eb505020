// Python entries of the pairwise difference matrices.
#include <memory>
#include <new>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "binding/f64_block.hpp"
#include "core/checked.hpp"
#include "core/memory_limit.hpp"
#include "core/simd_f64x4.hpp"
#include "core/difference_matrix.hpp"

using namespace zb::py;

namespace {

// Takes over `block`; NULL with MemoryError when block is NULL.
PyObject* block_capsule(double* block, std::size_t n) {
    if (!block)
        return raise(zb::memory_error("无法为 " + std::to_string(n) + " x " + std::to_string(n) + " 的结果分配内存"));
    return f64_block_capsule(block);
}

PyObject* empty_square() { return array(zb::Matrix<double>(0, 0)); }

// The shared course of both entries: argument 0 is a contiguous float64 vector of n values;
// `fill(data, n, block)` writes the n x n block and `wrap(block, n, count, capsule)` makes the
// result array that owns it (the capsule is handed over).
template <class Fill, class Wrap>
PyObject* square_entry(Call& call, Fill&& fill, Wrap&& wrap) {
    ArrayRef<double, 1> data;
    if (!call.arg<kind::F64Arr1>(0, data)) return nullptr;
    if (!data.contiguous()) {
        data.release();
        return not_contiguous();
    }
    const auto n = static_cast<std::size_t>(data.shape(0));
    if (n == 0) return empty_square();
    auto count = zb::common::fillable_square_f64(n);
    if (!count) return raise(count.error());
    if (!ensure_numpy()) return nullptr;
    double* block = alloc_f64_block(*count);
    PyObject* cap = block_capsule(block, n);
    if (!cap) return nullptr;
    // The fill looks for Ctrl-C between blocks of rows. A fill of more than 2^16 elements (some tens
    // of microseconds) runs with the interpreter lock released; a smaller one ends well within the
    // interpreter's switch interval and keeps it, which spares it the lock's hand-over.
    const auto lock = *count > (std::size_t{1} << 16) ? CallLock::Released : CallLock::Held;
    if (!run_interruptible(
            [&] {
                fill(data.data(), n, block);
                return true;
            },
            lock)) {
        Py_DECREF(cap);  // frees the block
        return nullptr;
    }
    return wrap(block, n, *count, cap);
}

}  // namespace

ZB_FUNCTION(difference_matrix, 1,
            "计算一维序列两两之差构成的 n×n 矩阵，元素 [i][j] = data[i] - data[j]（支持 AVX2 时四列一组计算）。\n\n"
            "参数:\n  data: 一维 float64 数组，必须连续存储\n\n"
            "返回:\n  二维 float64 数组 (n, n)，反对称，对角线为 0\n\n"
            "错误:\n"
            "  MemoryError \"所需内存过大，无法分配 n x n 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：结果超过当前可用内存（在分配和填充之前检查）；\"所需内存过大，无法分配 n x n 的结果\"：结果无法寻址；\"无法为 n x n 的结果分配内存\"\n"
            "  TypeError \"The given array is not contiguous\"：data 不连续；TypeError：data 不是一维 float64 数组\n"
            "  KeyboardInterrupt：填充中按 Ctrl-C 时（每约 2^20 个元素检查一次）\n"
            "\n"
            "示例:\n  >>> difference_matrix(np.array([1.0, 2.0, 4.0]))\n"
            "  array([[ 0., -1., -3.],\n         [ 1.,  0., -2.],\n         [ 3.,  2.,  0.]])",
            "data") {
    return square_entry(
        call,
        [](const double* x, std::size_t n, double* block) {
            zb::diffmat::difference_rows(x, n, block, zb::common::cpu_has_avx2());
        },
        [](double* block, std::size_t n, std::size_t count, PyObject* cap) -> PyObject* {
            // A 1-D array of n*n values owns the buffer; the result is its (n, n) reshape.
            const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(count);
            Ref flat(wrap_buffer(12, 1, &total, block, sizeof(double), cap));
            if (!flat) return nullptr;
            const auto side = static_cast<Py_ssize_t>(n);
            return PyObject_CallMethod(flat.get(), "reshape", "(nn)", side, side);
        });
}

ZB_FUNCTION(difference_matrix_memory_efficient, 1,
            "与 difference_matrix 结果逐位相同的两两差矩阵，直接写入结果数组，并按 256×256 分块遍历以利用缓存。\n\n"
            "参数:\n  data: 一维 float64 数组，必须连续存储\n\n"
            "返回:\n  二维 float64 数组 (n, n)，元素 [i][j] = data[i] - data[j]\n\n"
            "错误:\n"
            "  MemoryError \"所需内存过大，无法分配 n x n 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：结果超过当前可用内存（在分配和填充之前检查）；\"所需内存过大，无法分配 n x n 的结果\"：结果无法寻址；\"无法为 n x n 的结果分配内存\"\n"
            "  TypeError \"The given array is not contiguous\"：data 不连续；TypeError：data 不是一维 float64 数组\n"
            "  KeyboardInterrupt：填充中按 Ctrl-C 时（每约 2^20 个元素检查一次）\n"
            "\n"
            "示例:\n  >>> difference_matrix_memory_efficient(np.array([1.0, 2.0, 4.0]))[0]\n"
            "  array([ 0., -1., -3.])",
            "data") {
    return square_entry(
        call,
        [](const double* x, std::size_t n, double* block) {
            // Row by row: each row is written right after its fresh pages are first touched (and
            // cleared), while they are still in cache. The elements are those of the 256 x 256
            // tile walk (difference_tiled, the test's twin) bit for bit; only the order differs.
            zb::diffmat::difference_rows(x, n, block, zb::common::cpu_has_avx2());
        },
        [](double* block, std::size_t n, std::size_t, PyObject* cap) -> PyObject* {
            const std::ptrdiff_t dims[2] = {static_cast<std::ptrdiff_t>(n), static_cast<std::ptrdiff_t>(n)};
            return wrap_buffer(12, 2, dims, block, sizeof(double), cap);
        });
}
