// The FIFO between two pipeline threads.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "thread_safety.hpp"

namespace vys {

// At most `capacity` elements. A full queue blocks its producer, so nothing is
// dropped while the pipeline runs; closing ends the waits on both sides.
template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue was closed before there was room; the item is dropped.
    bool push(T&& item) EXCLUDES(mutex_) {
        locking::MutexLock lock(mutex_);
        changed_.wait(lock, [&]() REQUIRES(mutex_) { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // The oldest element; empty once the queue is closed and drained.
    std::optional<T> pop() EXCLUDES(mutex_) {
        locking::MutexLock lock(mutex_);
        changed_.wait(lock, [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }

    // No more elements will come; what is queued is still delivered.
    void close() EXCLUDES(mutex_) { shut(false); }
    // Stop: what is queued is discarded.
    void closeAndDiscard() EXCLUDES(mutex_) { shut(true); }

  private:
    void shut(bool discard) EXCLUDES(mutex_) {
        locking::MutexLock lock(mutex_);
        closed_ = true;
        if (discard) items_.clear();
        changed_.notify_all();
    }

    const std::size_t capacity_;
    locking::Mutex mutex_;
    locking::ConditionVariable changed_;
    std::deque<T> items_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace vys
