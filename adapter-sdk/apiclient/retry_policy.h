#pragma once
// Retry policies: after every attempt of a request the policy decides whether to send it again
// and after how long.

#include <chrono>
#include <utility>

#include "adapter-sdk/apiclient/http.h"
#include "goutils/errors/errors.h"

namespace apiclient {

class RetryStrategy {
 public:
  virtual ~RetryStrategy() = default;
  /// Whether to send the request again after attempt number `attempt` (0 for the first) that
  /// ended with `response` and/or `error` (either may be null), and the delay before it.
  /// `delay` holds the delay the previous call returned (zero before the first call). A policy
  /// may be called from several requests at once.
  virtual std::pair<bool, std::chrono::nanoseconds> Retry(std::chrono::nanoseconds& delay,
                                                          int attempt, const Response* response,
                                                          const goutils::Error* error) = 0;
  /// Whether attempt number `attempt` should be retried at all, and after how long.
  virtual std::pair<bool, std::chrono::nanoseconds> ShouldRetry(int attempt) = 0;
};

/// Never retries; holds no state.
class NeverRetryPolicy final : public RetryStrategy {
 public:
  std::pair<bool, std::chrono::nanoseconds> Retry(std::chrono::nanoseconds& delay, int attempt,
                                                  const Response* response,
                                                  const goutils::Error* error) override;
  std::pair<bool, std::chrono::nanoseconds> ShouldRetry(int attempt) override;
};

}  // namespace apiclient
