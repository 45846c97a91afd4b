#pragma once
// What the platform handlers share with the rest of the piece.

#include <atomic>

#include "goutils/cancel/cancel.h"

namespace goutils::signals {

/// The signal that came first, 0 before any. Lock-free, so a handler may touch it.
std::atomic<int>& recordedSignal() noexcept;
static_assert(std::atomic<int>::is_always_lock_free);

/// Records `signal` and requests cancellation when it is the first; false when one came before.
/// Async-signal-safe.
bool recordFirst(int signal) noexcept;

}  // namespace goutils::signals
