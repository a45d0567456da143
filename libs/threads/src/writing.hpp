#pragma once
// The writing pattern of the thread runtime: connection lock, one transaction for the rows and the
// events, commit, publish in append order, release.

#include <utility>
#include <vector>

#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::threads::detail {

template <typename F>
auto write(core::CoreRuntime& core, F&& body) {
  auto db = core.lock_db();
  return core::events::write_transaction(*db, core.events(), std::forward<F>(body));
}

inline core::Status append_all(core::events::EventBatch& batch, std::vector<core::events::NewEvent> events) {
  for (auto& event : events) ZEP_TRY(batch.append(std::move(event)));
  return {};
}

}  // namespace zephalt::threads::detail
