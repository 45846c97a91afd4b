/*
 * Both decisions answer false with a zero delay, whatever the attempt, response or error, and
 * Retry leaves the caller's delay as it was.
 */
#include "adapter-sdk/apiclient/retry_policy.h"

namespace apiclient {

std::pair<bool, std::chrono::nanoseconds> NeverRetryPolicy::Retry(std::chrono::nanoseconds&, int,
                                                                  const Response*,
                                                                  const goutils::Error*) {
  return {false, std::chrono::nanoseconds::zero()};
}

std::pair<bool, std::chrono::nanoseconds> NeverRetryPolicy::ShouldRetry(int) {
  return {false, std::chrono::nanoseconds::zero()};
}

}  // namespace apiclient
