#pragma once
// The time left until a deadline, as poll(2) takes it.

#include <chrono>
#include <climits>

namespace zephalt::providers::platform {

// Milliseconds to the deadline rounded up (so a wait never ends just before it), 0 once it has
// passed, and at most INT_MAX.
inline int poll_timeout_ms(std::chrono::steady_clock::time_point deadline) noexcept {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace zephalt::providers::platform
