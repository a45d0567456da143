#pragma once
// The permission engine's start: a request left pending by the previous run can no longer be
// answered by the agent that asked, so every one of them expires with the reason
// "process_restarted" before anything new is asked.

#include "zephalt/core/error.hpp"

namespace zephalt::core {
class CoreRuntime;
}

namespace zephalt::permissions {

// Expires every pending approval in one transaction: each gets its audit entry and its
// "approval.expired" event, published after the commit. On failure nothing changed.
[[nodiscard]] core::Status expire_left_pending(core::CoreRuntime& core);

}  // namespace zephalt::permissions
