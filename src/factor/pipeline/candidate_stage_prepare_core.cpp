// The run-wide inputs of the module's candidate stage: the style data, the six arrays and the
// thresholds, shared read-only by every worker, which runs the candidate computation of each
// source over them.
#include <memory>
#include <utility>

#include "factor/style/style_loader.hpp"
#include "factor/pipeline/candidate_stage.hpp"
#include "factor/pipeline/candidate_worker.hpp"

namespace zb::redo_r4 {

Result<CandidateWorkerBody> prepare_candidate_stage(const CandidateStageParams& p) {
    CandidateSharedInputs inputs = candidate_inputs_from(p);
    {
        auto style = styleio::load_style_data_shared(p.style_data_path);
        // The loader's failure reaches the caller as its exception would read: type, ": ", text.
        if (!style.ok()) return runtime_error("RuntimeError: " + style.error().message);
        inputs.style_data = std::move(style.value());
    }
    ZB_CHECK(read_candidate_arrays(p, inputs));
    auto shared = std::make_shared<const CandidateSharedInputs>(std::move(inputs));
    return CandidateWorkerBody([shared](CandidateJobReceiver jobs, CandidateOutcomeSender outcomes) {
        candidate_worker_loop(std::move(jobs), std::move(outcomes), shared);
    });
}

}  // namespace zb::redo_r4
