// Unbounded multi-producer multi-consumer first-in-first-out channel with counted ends, for the
// candidate stage's task and outcome queues. Python-free, header-only.
//
//     auto [tx, rx] = zb::redo_r4::channel::unbounded<Job>();
//     tx.send(job);            // false when every receiver is gone (the value is dropped)
//     tx.close();              // or let it go out of scope: this end no longer sends
//     while (auto j = rx.recv()) ...   // blocks; nullopt once every sender is gone and it is empty
//
// Senders and receivers are copyable handles; each copy counts as one end. When the last
// receiver goes, queued values are dropped and every later send fails. Moved-from and closed
// handles are inert.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zb::redo_r4::channel {

namespace detail {

template <class T>
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            close();
            s_ = o.s_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // Queues `v`; false (v dropped) when no receiver is left or the handle is closed.
    bool send(T v) {
        if (!s_) return false;
        {
            std::lock_guard<std::mutex> g(s_->mu);
            if (s_->receivers == 0) return false;
            s_->queue.push_back(std::move(v));
        }
        s_->cv.notify_one();
        return true;
    }
    // Gives up this end; once every sender has, receivers see the channel closed.
    void close() noexcept {
        if (!s_) return;
        {
            std::lock_guard<std::mutex> g(s_->mu);
            --s_->senders;
        }
        s_->cv.notify_all();
        s_.reset();
    }
    bool open() const noexcept { return s_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();
    explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        std::lock_guard<std::mutex> g(s_->mu);
        ++s_->senders;
    }
    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& o) : s_(o.s_) { attach(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(const Receiver& o) {
        if (this != &o) {
            close();
            s_ = o.s_;
            attach();
        }
        return *this;
    }
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next value, waiting without limit; nullopt once the channel is closed (no sender left)
    // and empty, or when the handle itself is closed.
    std::optional<T> recv() {
        if (!s_) return std::nullopt;
        std::unique_lock<std::mutex> g(s_->mu);
        s_->cv.wait(g, [&] { return !s_->queue.empty() || s_->senders == 0; });
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return v;
    }
    // Waits at most `d` for a value or the channel's close: true when recv() would not block.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) {
        if (!s_) return true;
        std::unique_lock<std::mutex> g(s_->mu);
        return s_->cv.wait_for(g, d, [&] { return !s_->queue.empty() || s_->senders == 0; });
    }
    // Gives up this end; with the last receiver gone, queued values are dropped and sends fail.
    void close() noexcept {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> g(s_->mu);
            if (--s_->receivers == 0) dropped.swap(s_->queue);
        }
        s_.reset();
    }
    bool open() const noexcept { return s_ != nullptr; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded();
    explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        std::lock_guard<std::mutex> g(s_->mu);
        ++s_->receivers;
    }
    std::shared_ptr<detail::State<T>> s_;
};

// A new channel and its first two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zb::redo_r4::channel
