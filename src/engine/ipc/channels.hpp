// The two channels of a pool run: the task queue (filled before the workers start, then
// closed) and the result channel (many senders, one receiver, closed when the last sender
// lets go).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zb::pools {

struct DateCodeTask {
    std::string code;
    int64_t date = 0;
};

// All tasks are known before any worker starts: a fixed list taken from the front.
class TaskQueue {
public:
    explicit TaskQueue(std::vector<DateCodeTask> tasks) : tasks_(std::move(tasks)) {}
    std::optional<DateCodeTask> take() {
        std::lock_guard<std::mutex> g(mu_);
        if (!returned_.empty()) {
            DateCodeTask t = std::move(returned_.back());
            returned_.pop_back();
            return t;
        }
        if (next_ >= tasks_.size()) return std::nullopt;
        return std::move(tasks_[next_++]);
    }
    // A task handed back by a worker that stops serving (another worker takes it).
    void give_back(DateCodeTask t) {
        std::lock_guard<std::mutex> g(mu_);
        returned_.push_back(std::move(t));
    }
    std::size_t remaining() {
        std::lock_guard<std::mutex> g(mu_);
        return tasks_.size() - next_ + returned_.size();
    }
    void drain() {
        std::lock_guard<std::mutex> g(mu_);
        next_ = tasks_.size();
        returned_.clear();
    }

private:
    std::mutex mu_;
    std::vector<DateCodeTask> tasks_;
    std::vector<DateCodeTask> returned_;
    std::size_t next_ = 0;
};

template <class T>
class ResultChannel {
public:
    explicit ResultChannel(std::size_t senders) : senders_(senders) {}
    // False when the receiver is gone ("sending on a disconnected channel"). The value is moved
    // from only once it is queued: when the queue cannot grow (std::bad_alloc) it is left as it
    // was, and the sender may try again.
    bool send(T&& v) {
        std::lock_guard<std::mutex> g(mu_);
        if (!receiver_alive_) return false;
        q_.push_back(std::move(v));
        cv_.notify_one();
        return true;
    }
    void sender_done() {
        std::lock_guard<std::mutex> g(mu_);
        if (senders_ > 0) --senders_;
        cv_.notify_all();
    }
    // Blocks for the next value; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return !q_.empty() || senders_ == 0; });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }
    // Waits at most `d` for a value or the last sender's end: true when recv() would not block.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, d, [&] { return !q_.empty() || senders_ == 0; });
    }
    void receiver_done() {
        std::lock_guard<std::mutex> g(mu_);
        receiver_alive_ = false;
        q_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
    std::size_t senders_;
    bool receiver_alive_ = true;
};

}  // namespace zb::pools
