// An unbounded multi-producer multi-consumer first-in-first-out channel with counted ends:
// `recv` waits for the next item and reports the end once the queue is empty and every sender is
// gone; `send` fails once every receiver is gone. `close` ends a channel early: the items still
// queued are discarded and every later `recv` reports the end. Python-free.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zb::redo_r4 {

template <class T>
class StageChannel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
        std::size_t senders = 0;
        std::size_t receivers = 0;
        bool closed = false;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            if (!s_) return;
            std::lock_guard<std::mutex> g(s_->mu);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { reset(); }
        // False (and the item dropped) when no receiver is left or the channel was closed.
        bool send(T item) {
            if (!s_) return false;
            {
                std::lock_guard<std::mutex> g(s_->mu);
                if (s_->receivers == 0 || s_->closed) return false;
                s_->items.push_back(std::move(item));
            }
            s_->cv.notify_one();
            return true;
        }
        void reset() noexcept {
            if (!s_) return;
            bool last;
            {
                std::lock_guard<std::mutex> g(s_->mu);
                last = --s_->senders == 0;
            }
            if (last) s_->cv.notify_all();
            s_.reset();
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
            if (!s_) return;
            std::lock_guard<std::mutex> g(s_->mu);
            ++s_->receivers;
        }
        Receiver(const Receiver& o) : Receiver(o.s_) {}
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
        Receiver& operator=(Receiver o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Receiver() { reset(); }
        // The next item, or nothing once the channel is closed, or empty with no sender left.
        std::optional<T> recv() {
            if (!s_) return std::nullopt;
            std::unique_lock<std::mutex> g(s_->mu);
            s_->cv.wait(g, [&] { return s_->closed || !s_->items.empty() || s_->senders == 0; });
            if (s_->closed || s_->items.empty()) return std::nullopt;
            T item = std::move(s_->items.front());
            s_->items.pop_front();
            return item;
        }
        // Ends the channel for every end: queued items are discarded.
        void close() {
            if (!s_) return;
            std::deque<T> dropped;
            {
                std::lock_guard<std::mutex> g(s_->mu);
                s_->closed = true;
                dropped.swap(s_->items);
            }
            s_->cv.notify_all();
        }
        void reset() noexcept {
            if (!s_) return;
            {
                std::lock_guard<std::mutex> g(s_->mu);
                --s_->receivers;
            }
            s_.reset();
        }

    private:
        std::shared_ptr<State> s_;
    };

    // A new channel with one sender and one receiver.
    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace zb::redo_r4
