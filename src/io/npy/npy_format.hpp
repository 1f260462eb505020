// The NumPy .npy file format, as far as the candidate stage needs it: a strict reader of float32
// arrays (format versions 1.0, 2.0 and 3.0, either byte order, C or Fortran order) and the header
// of the version 1.0 files the metric writer produces. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zb::redo_r4 {

// A float32 array in C order (row-major), whatever order the file stored it in.
struct NpyF32 {
    std::vector<std::size_t> shape;
    std::vector<float> data;

    std::size_t rows() const { return shape.empty() ? 0 : shape[0]; }
    std::size_t cols() const { return shape.size() < 2 ? 1 : shape[1]; }
};

// Reads the float32 array of `rank` dimensions stored at `path`. The file must hold exactly the
// data its header describes. On failure the error's message describes the cause (without any
// caller prefix).
Result<NpyF32> read_npy_f32(const std::string& path, std::size_t rank);

// The complete version 1.0 preamble (magic, version, header length, header dict padded with
// spaces and a final line feed) for `descr` ("<f4", "<i4") and `shape`, C order. Its length is a
// multiple of 64.
std::string npy_v1_header(const char* descr, const std::vector<std::size_t>& shape);

}  // namespace zb::redo_r4
