#pragma once
// What the host does once its event loop has ended, after its pools were stopped: stop every
// thread with a live agent session ("Zephalt closed"), shut the core down, then release the log
// writer so its queued lines reach the file. The host ends the process afterwards.

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/setup.hpp"

namespace zephalt::desktop {

void run_exit_steps(AppState& state, SetupServices& services);

}  // namespace zephalt::desktop
