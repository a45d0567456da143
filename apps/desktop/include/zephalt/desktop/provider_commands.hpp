#pragma once
// The agent providers for the page: their statuses as they are, and a fresh detection.

#include "zephalt/base/error.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/providers/registry.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop {

// No arguments: the JSON array of the providers' statuses as they are. Runs no detection and never
// waits behind a running one.
[[nodiscard]] CommandResult providers_list(const providers::ProviderRegistry& registry, const CommandCall& call);

// No arguments: detects every provider (after any detection already running), records the events
// when the core runs, keeps the thread runtime's provider map in step (when `threads` is given) and
// answers the JSON array of the updated statuses. Worker pool.
[[nodiscard]] CommandResult providers_detect(AppState& state, providers::ProviderRegistry& registry,
                                             threads::ThreadCommandState* threads, const CommandCall& call);

}  // namespace zephalt::desktop
