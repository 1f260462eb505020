// Python entry of the candidate stage.
#include "factor/pipeline/candidate_stage_args.hpp"

using namespace zb::py;

// The order of these names is fixed: convert_candidate_args reads by position, so cover_rate must
// stay slot 17, the first after the 17 required ones, and ic_more_important_gap5 slot 26.
ZB_FUNCTION(redo_r4_run_candidates, zb::redo_r4::py::kCandidateRequired, "", "factor_names", "factor_paths", "dates",
            "stocks", "windows", "fold", "n_jobs", "min_valid", "cache_root", "style_data_path", "ret_gap1_path",
            "ret_sum_gap1_path", "ret_gap5_path", "ret_sum_gap5_path", "restrict_path", "index_ret_path",
            "backtest_start", "cover_rate", "ret_point_neu_gap5", "ret_point_neu_gap1", "ic_point_neu_gap5",
            "ic_point_neu_gap1", "ret_point_gap5", "ret_point_gap1", "ic_point_gap5", "ic_point_gap1",
            "ic_more_important_gap5", "ic_more_important_gap1") {
    // The preparation step runs with the interpreter lock released, so it must not touch Python
    // objects.
    return zb::redo_r4::py::run_candidates_call(call, &zb::redo_r4::prepare_candidate_stage);
}
