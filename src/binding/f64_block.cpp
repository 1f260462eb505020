// Uninitialised float64 result blocks handed to NumPy.
#include "binding/f64_block.hpp"

#include <sys/mman.h>

#include <cstdlib>

#include "binding/binding.hpp"

namespace zb::py {

namespace {

// The name must match the one given to PyCapsule_New, or the lookup yields NULL and the block
// leaks; free() suits both malloc and aligned_alloc memory.
void delete_f64_block(PyObject* cap) { std::free(PyCapsule_GetPointer(cap, "zembra.buffer")); }

}  // namespace

double* alloc_f64_block(std::size_t count) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = count * sizeof(double);
    // Blocks under 8 MiB use plain malloc; a zero count still asks for 1 byte, so NULL means only
    // out of memory.
    if (bytes < 4 * kHuge) return static_cast<double*>(std::malloc(bytes == 0 ? 1 : bytes));
    // Rounded up to a multiple of the alignment for aligned_alloc: 9 MiB becomes 10 MiB.
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<double*>(p);
}

PyObject* f64_block_capsule(double* block) {
    PyObject* cap = PyCapsule_New(block, "zembra.buffer", &delete_f64_block);
    if (!cap) std::free(block);
    return cap;
}

PyObject* f64_block_matrix(double* block, std::size_t rows, std::size_t cols) {
    // No capsule owns the block yet, so this exit frees it; below, f64_block_capsule frees it on
    // its own failure.
    if (!ensure_numpy()) {
        std::free(block);
        return nullptr;
    }
    PyObject* cap = f64_block_capsule(block);
    if (!cap) return nullptr;
    const std::ptrdiff_t dims[2] = {static_cast<std::ptrdiff_t>(rows), static_cast<std::ptrdiff_t>(cols)};
    return wrap_buffer(12, 2, dims, block, sizeof(double), cap);
}

}  // namespace zb::py
