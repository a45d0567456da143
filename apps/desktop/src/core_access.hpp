#pragma once
// The parts of the core runtime the commands reach.

#include "zephalt/core/runtime.hpp"

namespace zephalt::desktop {

// Runs `body(connection)` with the runtime's connection lock held, releasing it afterwards.
template <typename F>
auto with_connection(core::CoreRuntime& runtime, F&& body) {
  core::DbLock db = runtime.lock_db();
  return body(*db);
}

inline core::events::EventBus& event_bus(core::CoreRuntime& runtime) { return runtime.events(); }
inline core::TerminalRegistry& terminal_registry(core::CoreRuntime& runtime) { return runtime.terminals(); }

}  // namespace zephalt::desktop
