// Python entry of the batch neutralization of a directory of Parquet factor files.
#include "binding/binding.hpp"
#include "binding/interrupt.hpp"
#include "factor/neutralization/batch_driver.hpp"

using namespace zb::py;

ZB_FUNCTION(batch_factor_neutralization_io_optimized, 3, "I/O优化的批量因子中性化函数", "style_data_path",
            "factor_files_dir", "output_dir", "num_threads", "log_detailed") {
    zb::factorio::BatchOptions opts;
    if (!call.arg<kind::Str>(0, opts.style_data_path) || !call.arg<kind::Str>(1, opts.factor_files_dir) ||
        !call.arg<kind::Str>(2, opts.output_dir) || !call.maybe<kind::U64>(3, opts.num_threads) ||
        !call.opt<kind::Bool>(4, opts.log_detailed))
        return nullptr;
    // The run touches no Python object. On Ctrl-C the files in hand are finished (each is
    // written to a temporary name and renamed), the others are not started.
    auto ran = run_interruptible([&] { return zb::factorio::run_batch_neutralization(opts); });
    if (!ran) return nullptr;
    if (!ran->ok()) return raise(ran->error());
    return none();
}
