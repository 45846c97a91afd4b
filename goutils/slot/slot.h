#pragma once
// Replaceable operation slots: process-wide std::function values set to their defaults. A test
// puts another operation in for its scope:
//
//   goutils::ScopedSlot fake(getTestStateFn, [](auto&&...) { return ...; });

#include <utility>

namespace goutils {

/// Puts `replacement` into `slot` and restores the previous value when it goes out of scope.
template <class F>
class ScopedSlot {
 public:
  ScopedSlot(F& slot, F replacement) : slot_(slot), saved_(std::exchange(slot, std::move(replacement))) {}
  ~ScopedSlot() { slot_ = std::move(saved_); }
  ScopedSlot(const ScopedSlot&) = delete;
  ScopedSlot& operator=(const ScopedSlot&) = delete;

 private:
  F& slot_;
  F saved_;
};

template <class F, class R>
ScopedSlot(F&, R) -> ScopedSlot<F>;

}  // namespace goutils
