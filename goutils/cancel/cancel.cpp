#include "goutils/cancel/cancel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace goutils::cancel {
namespace {

// A signal handler may only touch the lock-free flag; sleepers poll it on a short tick so that a
// request made from a handler (which cannot notify a condition variable) still wakes them soon.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::mutex& sleepMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& sleepCondition() {
  static std::condition_variable c;
  return c;
}

constexpr std::chrono::milliseconds kTick{50};

thread_local bool inCleanup = false;
thread_local std::chrono::steady_clock::time_point cleanupDeadline;

}  // namespace

void Request() noexcept { requested.store(true, std::memory_order_release); }

bool Requested() noexcept { return requested.load(std::memory_order_acquire); }

void Reset() noexcept { requested.store(false, std::memory_order_release); }

bool ShouldStop() noexcept {
  if (!Requested()) return false;
  return !inCleanup || std::chrono::steady_clock::now() >= cleanupDeadline;
}

CleanupScope::CleanupScope(std::chrono::steady_clock::time_point deadline) noexcept {
  inCleanup = true;
  cleanupDeadline = deadline;
}

CleanupScope::~CleanupScope() { inCleanup = false; }

bool SleepFor(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(sleepMutex());
  while (!ShouldStop()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    sleepCondition().wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, kTick));
  }
  return false;
}

}  // namespace goutils::cancel
