// The dates of a date-only run whose research function returned a number of Series other than
// `expected_result_length`. Their records are stored as for any other date (by position: a
// missing factor is NaN, a Series beyond the length is left out); the run's warning counts them,
// with the first one met. Shared by the worker threads, read by the driver once they are done.
// Python-free.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace zb::pools {

class SeriesCounts {
public:
    // A child answered for `date` that its function returned `returned` Series.
    void record(int64_t date, uint64_t returned) {
        std::lock_guard<std::mutex> g(mu_);
        if (!dates_.insert(date).second) return;
        if (dates_.size() == 1) {
            first_date_ = date;
            first_returned_ = returned;
        }
    }

    // One line of the run's warning; "" when every date returned `expected` Series.
    std::string describe(uint64_t expected) const {
        std::lock_guard<std::mutex> g(mu_);
        if (dates_.empty()) return std::string();
        return "run_pools_queue_date_only 有 " + std::to_string(dates_.size()) +
               " 个日期的研究函数返回的 Series 个数不等于 expected_result_length (" + std::to_string(expected) +
               ")，已按位置存储（缺少的因子为 NaN，多出的 Series 未存）；首个: date " + std::to_string(first_date_) +
               " 返回了 " + std::to_string(first_returned_) + " 个 Series";
    }

private:
    mutable std::mutex mu_;
    std::unordered_set<int64_t> dates_;
    int64_t first_date_ = 0;
    uint64_t first_returned_ = 0;
};

}  // namespace zb::pools
