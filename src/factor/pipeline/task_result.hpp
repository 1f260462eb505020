// The candidate stage's per-source result and its two row records, their stored MessagePack
// form, and the result file of one source: written through "<name>.msgpack.tmp" and a rename,
// read back strictly (anything but a complete record gives no result). Python-free; the codec
// and the file routines live in task_result_core.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zb::redo_r4 {

// Metrics of one derived factor at one stage ("rolled" or "neu") and one horizon (1 or 5).
// Field order is the stored order.
struct SummaryRowRecord {
    std::string factor_name;
    std::string stage;
    int32_t gap = 0;
    std::string source_factor;
    double IC_mean = 0.0;
    double IR = 0.0;
    double annualized_return = 0.0;
    double sharpe_ratio = 0.0;
    double max_drawdown = 0.0;
    int32_t date_size = 0;
    double ratio_mean = 0.0;
    double hedge_annualized_return = 0.0;
    double hedge_annualized_sharpe_ratio = 0.0;
    double hedge_max_drawdown = 0.0;

    bool operator==(const SummaryRowRecord&) const = default;  // NaN metrics compare unequal
};

// IC series of one derived factor: values[i] is the IC of the holding period ending on dates[i]
// (yyyymmdd).
struct IcRecord {
    std::string factor_name;
    std::vector<int32_t> dates;
    std::vector<float> values;

    bool operator==(const IcRecord&) const = default;
};

// Everything the candidate stage keeps of one source factor.
struct TailTaskResult {
    std::string source_factor;
    std::vector<SummaryRowRecord> raw_summary_gap1;
    std::vector<SummaryRowRecord> raw_summary_gap5;
    std::vector<SummaryRowRecord> neu_summary_gap1;
    std::vector<SummaryRowRecord> neu_summary_gap5;
    std::vector<IcRecord> raw_ic_gap1;
    std::vector<IcRecord> raw_ic_gap5;
    std::vector<IcRecord> neu_ic_gap1;
    std::vector<IcRecord> neu_ic_gap5;
    uint64_t derived_factor_count = 0;

    bool operator==(const TailTaskResult&) const = default;
};

// Field names, in stored order.
inline constexpr const char* kSummaryRowFields[14] = {
    "factor_name", "stage", "gap", "source_factor", "IC_mean", "IR", "annualized_return", "sharpe_ratio",
    "max_drawdown", "date_size", "ratio_mean", "hedge_annualized_return", "hedge_annualized_sharpe_ratio",
    "hedge_max_drawdown"};
inline constexpr const char* kIcRecordFields[3] = {"factor_name", "dates", "values"};
inline constexpr const char* kTailTaskResultFields[10] = {
    "source_factor", "raw_summary_gap1", "raw_summary_gap5", "neu_summary_gap1", "neu_summary_gap5",
    "raw_ic_gap1", "raw_ic_gap5", "neu_ic_gap1", "neu_ic_gap5", "derived_factor_count"};

// Stored form of one result (maps keyed by field name, shortest string, array and integer
// forms, float64 fields as float 64, IC values as float 32). False with `error` set only when
// memory runs out.
bool encode_tail_task_result(const TailTaskResult& result, std::vector<uint8_t>& out, std::string& error);

// Decodes one result from the start of `data`; bytes after it are ignored. Fails (false, with a
// short reason in `error` when given) on anything that is not a complete, well-typed record.
bool decode_tail_task_result(const uint8_t* data, std::size_t size, TailTaskResult& out,
                             std::string* error = nullptr);

// The temporary file a save of `target` writes first: the target with its extension (the part of
// the file name after its last dot, a leading dot not counting) replaced by "msgpack.tmp".
std::filesystem::path task_result_temp_path(const std::filesystem::path& target);

// Encodes, writes the temporary file, renames it over `target`. False with the failure message
// ("序列化任务结果失败: ", "写入任务结果失败: " or "原子替换任务结果失败: " and the cause) in `error`;
// the target keeps its previous content whenever the rename did not happen.
bool save_tail_task_result(const std::filesystem::path& target, const TailTaskResult& result, std::string& error);

// The stored result at `path`, or nothing when the file is missing, unreadable, or does not
// decode completely. Prints nothing.
std::optional<TailTaskResult> load_tail_task_result(const std::filesystem::path& path);

}  // namespace zb::redo_r4
