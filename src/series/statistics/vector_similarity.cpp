// Python entries of the similarity matrices of three-dimensional vectors.
#include <cstdlib>
#include <new>

#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "binding/f64_block.hpp"
#include "series/statistics/vector_similarity.hpp"

using namespace zb::py;

namespace {

// The && chain stops at the first argument that fails to convert, so after a false return the
// later references may be unset and the caller has to leave at once.
bool three_arrays(Call& call, ArrayRef<double, 1>& a, ArrayRef<double, 1>& b, ArrayRef<double, 1>& c) {
    return call.arg<kind::F64Arr1>(0, a) && call.arg<kind::F64Arr1>(1, b) && call.arg<kind::F64Arr1>(2, c);
}

// C, or the tuple (P, C), written straight into the result arrays' memory.
PyObject* similarity_entry(Call& call, bool with_products) {
    ArrayRef<double, 1> a, b, c;
    if (!three_arrays(call, a, b, c)) return nullptr;
    // Lengths are compared first, then the memory for one or two matrices is checked, and only
    // then are the arrays copied. From here on the kernel reads the copies in vec, not the Python
    // arrays.
    auto vec = zb::similarity::similarity_vectors(a.view(), b.view(), c.view(), with_products);
    if (!vec) return raise(vec.error());
    const std::size_t n = vec->n;
    double* cos = alloc_f64_block(n * n);
    // A null prod is also the signal that makes similarity_fill skip the length products.
    double* prod = with_products ? alloc_f64_block(n * n) : nullptr;
    // One allocation may have succeeded while the other failed. free accepts null, so both are
    // released without asking which.
    if (!cos || (with_products && !prod)) {
        std::free(cos);
        std::free(prod);
        throw std::bad_alloc();
    }
    // similarity_fill returns early on a stop request without reporting it, and the lambda returns
    // true regardless. The verdict therefore comes from run_interruptible; on false the matrices
    // may be half written and must be dropped.
    if (!run_interruptible([&] {
            zb::similarity::similarity_fill(*vec, cos, prod);
            return true;
        })) {
        std::free(cos);
        std::free(prod);
        return nullptr;
    }
    // f64_block_matrix takes over cos, even when it fails, so no path below frees it. prod still
    // belongs to this function.
    Ref C(f64_block_matrix(cos, n, n));
    // Two cases leave here: a failed wrap, where release() yields null, and the cosine-only call,
    // where prod is null and freeing it does nothing.
    if (!C || !with_products) {
        std::free(prod);
        return C.release();
    }
    // prod is handed over in the same way. If this wrap fails, the Ref destructor drops the
    // finished C.
    Ref P(f64_block_matrix(prod, n, n));
    if (!P) return nullptr;
    // Callers unpack the products first, although C was wrapped first.
    return tuple_steal({P.release(), C.release()});
}

}  // namespace

ZB_FUNCTION(cosine_similarity_matrix, 3,
            "把三个等长数组看作 n 个三维向量 (arr1[k], arr2[k], arr3[k])，计算两两余弦相似度矩阵。\n"
            "长度小于机器精度的向量与任何向量（包括自身）的相似度为 0。\n\n"
            "参数:\n  arr1: 一维 float64 数组，各向量的第一个分量\n  arr2: 一维 float64 数组，第二个分量\n"
            "  arr3: 一维 float64 数组，第三个分量\n\n"
            "返回:\n  二维 float64 数组 (n, n)，对称\n\n"
            "错误:\n"
            "  ValueError \"输入数组长度不相等: arr1=<长度>, arr2=<长度>, arr3=<长度>\"\n"
            "  MemoryError \"所需内存过大，无法分配 n x n 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：结果超过当前可用内存（在复制输入和计算之前检查）；\"所需内存过大，无法分配 n x n 的结果\"：结果无法寻址\n"
            "  TypeError：参数不是一维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n  >>> cosine_similarity_matrix(np.array([1.0, 0.0]), np.array([0.0, 1.0]), np.array([0.0, 0.0]))\n"
            "  array([[1., 0.],\n         [0., 1.]])",
            "arr1", "arr2", "arr3") {
    return similarity_entry(call, false);
}

ZB_FUNCTION(vector_similarity_matrices, 3,
            "一次遍历同时计算 n 个三维向量的长度乘积矩阵和余弦相似度矩阵。\n"
            "\n"
            "参数:\n"
            "  arr1: 一维 float64 数组，各向量的第一个分量\n"
            "  arr2: 一维 float64 数组，第二个分量\n"
            "  arr3: 一维 float64 数组，第三个分量\n"
            "\n"
            "返回:\n"
            "  tuple (P, C): P[i][j] = |v_i|·|v_j|，C 为余弦相似度矩阵，均为 (n, n) float64 数组\n"
            "  零向量所在的行和列在 P 与 C 中都是 0.0（对角元也是）；空数组给出两个 (0, 0) 数组\n"
            "\n"
            "错误:\n"
            "  ValueError \"输入数组长度不相等: arr1=<长度>, arr2=<长度>, arr3=<长度>\"\n"
            "  MemoryError \"所需内存过大，无法分配 2 个 n x n 的矩阵：需要 <大小>，当前可用内存仅 <大小>\"：P 与 C 合计超过当前可用内存（在复制输入和计算之前检查）；\"所需内存过大，无法分配 n x n 的结果\"：结果无法寻址\n"
            "  TypeError：参数不是一维 float64 数组\n"
            "  KeyboardInterrupt：计算中按 Ctrl-C 时\n"
            "\n"
            "示例:\n"
            "  >>> P, C = vector_similarity_matrices(np.array([1.0, 1.0]), np.array([0.0, 1.0]), np.zeros(2))\n"
            "  >>> np.round(P, 4)                                  # 长度乘积\n"
            "  array([[1.    , 1.4142],\n"
            "         [1.4142, 2.    ]])\n"
            "  >>> np.round(C, 4)                                  # 余弦相似度\n"
            "  array([[1.    , 0.7071],\n"
            "         [0.7071, 1.    ]])",
            "arr1", "arr2", "arr3") {
    // Passing true makes the memory check count two matrices, and both are filled in the same
    // pass.
    return similarity_entry(call, true);
}
