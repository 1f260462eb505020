// Test entries for the difference-matrix kernels with the vector path forced on or off.
#include "binding/binding.hpp"
#include "core/checked.hpp"
#include "core/simd_f64x4.hpp"
#include "core/difference_matrix.hpp"

using namespace zb::py;

// A test first asks cpu_has_avx2 and then runs the difference kernels or the four-lane helpers, so
// that vector and scalar results can be compared on one machine. The entries that use vector code
// repeat the processor check themselves and raise when it fails.
ZB_FUNCTION_NOARGS(cpu_has_avx2, "Whether the processor supports AVX2 (the cached check).") {
    return to_py(zb::common::cpu_has_avx2());
}

ZB_FUNCTION(difference_kernel, 3,
            "Difference matrix of a contiguous float64 series by the row kernel (tiled=False) or the "
            "tiled kernel (tiled=True), through the four-lane path when avx2 is True.",
            "data", "tiled", "avx2") {
    ArrayRef<double, 1> data;
    bool tiled = false, avx2 = false;
    if (!call.arg<kind::F64Arr1>(0, data) || !call.arg<kind::Bool>(1, tiled) || !call.arg<kind::Bool>(2, avx2))
        return nullptr;
    // The kernels get a bare pointer and a length, so a strided view would be read at the wrong
    // elements.
    if (!data.contiguous()) return not_contiguous();
    if (avx2 && !zb::common::cpu_has_avx2()) return raise(zb::runtime_error("no AVX2 on this processor"));
    const auto n = static_cast<std::size_t>(data.shape(0));
    // The element count n * n is checked before the allocation, so a series that is too long
    // raises an error here.
    auto count = zb::common::checked_square_f64(n);
    if (!count) return raise(count.error());
    // NaN-filled, so that an element the kernel misses shows up.
    zb::Matrix<double> out(n, n, std::numeric_limits<double>::quiet_NaN());
    if (tiled) zb::diffmat::difference_tiled(data.data(), n, out.data.data(), avx2);
    else zb::diffmat::difference_rows(data.data(), n, out.data.data(), avx2);
    return array(std::move(out));
}

ZB_FUNCTION(f64x4_probe, 3,
            "Four-lane helpers on a[off:off+4] and b[0:4]: (load a, a*b, a-b, splat(a[off])) as one "
            "array of 16 values, each stored through simd_store_f64x4.",
            "a", "b", "off") {
    ArrayRef<double, 1> a, b;
    uint64_t off = 0;
    if (!call.arg<kind::F64Arr1>(0, a) || !call.arg<kind::F64Arr1>(1, b) || !call.arg<kind::U64>(2, off))
        return nullptr;
    if (!a.contiguous() || !b.contiguous()) return not_contiguous();
    // The window moves only in a: off = 3 needs at least 7 values there, while b is read from its
    // start.
    if (a.shape(0) < static_cast<std::ptrdiff_t>(off) + 4 || b.shape(0) < 4)
        return raise(zb::value_error("need 4 values"));
    if (!zb::common::cpu_has_avx2()) return raise(zb::runtime_error("no AVX2 on this processor"));
    std::vector<double> out(16);
    struct Run {
        // The target attribute enables AVX2 instructions for this function alone, so it may run
        // only after the processor check above.
        __attribute__((target("avx2"))) static void go(const double* pa, const double* pb, double* o) {
            using namespace zb::common;
            const F64x4 x = f64x4_load(pa), y = f64x4_load(pb);
            // For a = [1, 2, 3, 4], b = [10, 20, 30, 40] and off = 0 the four stores give 1 2 3 4,
            // then 10 40 90 160, then -9 -18 -27 -36, then 1 1 1 1.
            simd_store_f64x4(o, x);
            simd_store_f64x4(o + 4, f64x4_mul(x, y));
            simd_store_f64x4(o + 8, simd_sub_f64x4(x, y));
            simd_store_f64x4(o + 12, simd_splat_f64x4(pa[0]));
        }
    };
    Run::go(a.data() + off, b.data(), out.data());
    return array(std::move(out));
}
