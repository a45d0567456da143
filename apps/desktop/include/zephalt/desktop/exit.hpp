#pragma once
// The end of the run, once the event loop has stopped dispatching commands: every thread with a
// live agent session is stopped with "Zephalt closed", the core shuts down (recording "app.stopped"
// as the run's last event), and the log writer is released after its queued lines are written.

#include "zephalt/desktop/app_state.hpp"

namespace zephalt::threads {
class ThreadRuntime;
}

namespace zephalt::desktop {

// Runs on the main thread. `threads` is the running thread runtime, or none. Every failure is
// logged and skipped; the log is released also after a failed start. A second call does nothing
// more (no live session is left, the core shuts down once, the log writer is already released).
void exit_app(AppState& state, threads::ThreadRuntime* threads);

}  // namespace zephalt::desktop
