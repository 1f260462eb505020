// Strided read-only views over borrowed arrays, and native result containers. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zb {

// 1-D view: element i lives at data[i * stride]; stride is in elements and may be negative.
template <class T>
struct ArrayView1 {
    const T* data = nullptr;
    std::ptrdiff_t len = 0;
    std::ptrdiff_t stride = 1;

    std::size_t size() const noexcept { return static_cast<std::size_t>(len); }
    bool empty() const noexcept { return len == 0; }
    const T& operator[](std::ptrdiff_t i) const noexcept { return data[i * stride]; }
    bool contiguous() const noexcept { return stride == 1 || len <= 1; }
    std::vector<T> to_vector() const {
        std::vector<T> out(size());
        for (std::ptrdiff_t i = 0; i < len; ++i) out[i] = (*this)[i];
        return out;
    }
};

// 2-D view: element (i, j) lives at data[i * row_stride + j * col_stride] (strides in elements).
template <class T>
struct ArrayView2 {
    const T* data = nullptr;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    const T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) const noexcept {
        return data[i * row_stride + j * col_stride];
    }
    ArrayView1<T> row(std::ptrdiff_t i) const noexcept { return {data + i * row_stride, cols, col_stride}; }
    ArrayView1<T> col(std::ptrdiff_t j) const noexcept { return {data + j * col_stride, rows, row_stride}; }
    bool c_contiguous() const noexcept {
        return (cols <= 1 || col_stride == 1) && (rows <= 1 || row_stride == cols);
    }
};

// N-D view (any rank, 0-d included): shape and element strides per axis.
template <class T>
struct ArrayViewN {
    const T* data = nullptr;
    std::vector<std::ptrdiff_t> shape;
    std::vector<std::ptrdiff_t> strides;  // in elements
    std::size_t ndim() const noexcept { return shape.size(); }
    std::size_t size() const noexcept {
        std::size_t n = 1;
        for (auto s : shape) n *= static_cast<std::size_t>(s);
        return n;
    }
};

// Row-major matrix handed to NumPy as a 2-D array without a copy.
template <class T>
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<T> data;  // rows * cols, row-major

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c, T fill = T{}) : rows(r), cols(c), data(r * c, fill) {}
    T& operator()(std::size_t i, std::size_t j) noexcept { return data[i * cols + j]; }
    const T& operator()(std::size_t i, std::size_t j) const noexcept { return data[i * cols + j]; }
    T* row_ptr(std::size_t i) noexcept { return data.data() + i * cols; }
};

// Row-major array of any rank handed to NumPy without a copy.
template <class T>
struct NdArray {
    std::vector<std::size_t> shape;
    std::vector<T> data;
};

// A feature matrix with its column names (returned as the tuple (array, list of str)).
struct NamedMatrix {
    Matrix<double> matrix;
    std::vector<std::string> names;
};

}  // namespace zb
