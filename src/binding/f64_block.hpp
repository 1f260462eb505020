// Uninitialised float64 blocks for large results that NumPy takes over without a copy: big blocks
// are 2 MiB aligned and advised for huge pages, which halves the page-fault cost of filling them.
#pragma once

#include <Python.h>

#include <cstddef>

namespace zb::py {

// `count` float64 values, uninitialised (the caller writes every element); NULL when out of memory.
double* alloc_f64_block(std::size_t count);

// A capsule that frees `block` (taken over) when NumPy lets go of it; NULL with an exception set
// (the block freed) when the capsule cannot be made.
PyObject* f64_block_capsule(double* block);

// A C-ordered (rows, cols) float64 array that owns `block` (taken over; freed on failure).
PyObject* f64_block_matrix(double* block, std::size_t rows, std::size_t cols);

}  // namespace zb::py
