#pragma once
// Channels between tasks: a bounded first-in-first-out queue that can be closed, and a wait
// counter.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace goutils::chanx {

/// A queue with room for a fixed number of values. Senders block while it is full; receivers
/// block while it is empty and open. Safe to use from any number of tasks.
template <class T>
class BoundedQueue {
 public:
  /// A capacity of 0 is taken as 1: a sender can always leave one value behind.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  /// Waits for room, then appends `value`. Returns false, dropping the value, when the queue
  /// is closed before or while waiting (sending on a closed queue is a caller's mistake).
  bool Send(T value) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  /// The value at the front, waiting for one while the queue is open. nullopt once the queue
  /// is closed and every value sent before has been received.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  /// No more values are accepted; values already queued can still be received. Wakes every
  /// waiting sender and receiver. Closing twice is harmless.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

/// Counts outstanding tasks: `Add` before starting them, `Done` when each ends, `Wait` until
/// the count is back at zero.
class WaitGroup {
 public:
  void Add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace goutils::chanx
