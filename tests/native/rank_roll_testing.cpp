// Test entry of the rank-roll block kernel with its parallel flag exposed (the serial mode has no
// Python entry of its own).
#include "binding/binding.hpp"
#include "core/rank_roll.hpp"

using namespace zb::py;

ZB_FUNCTION(rank_roll_block, 3, "The (D, N, L) rank-roll block of a float32 matrix (any strides).", "data",
            "windows", "parallel") {
    ArrayRef<float, 2> data;
    std::vector<uint64_t> windows;
    bool parallel = false;
    if (!call.arg<kind::Array<float, 2>>(0, data) || !call.arg<kind::List<kind::U64>>(1, windows) ||
        !call.arg<kind::Bool>(2, parallel))
        return nullptr;
    const auto v = data.view2();
    zb::rankroll::RankRollOutcome out;
    {
        AllowThreads nogil;
        out = zb::rankroll::rank_roll_block(v, windows, parallel);
    }
    if (!out.block)
        return raise(out.error == zb::rankroll::kZeroWindow ? zb::value_error(out.error) : zb::memory_error(out.error));
    auto& b = *out.block;
    return array_nd<float>(std::move(b.data), {static_cast<std::ptrdiff_t>(b.d0), static_cast<std::ptrdiff_t>(b.d1),
                                               static_cast<std::ptrdiff_t>(b.d2)});
}
