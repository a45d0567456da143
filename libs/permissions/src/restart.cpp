/*
 * Expires every approval that is still pending, giving a process restart as the reason: one write
 * transaction marks the rows, adds an audit entry for each and appends the matching events to its
 * batch.
 */
#include "zephalt/permissions/restart.hpp"

#include <optional>
#include <utility>

#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/permissions/store.hpp"

namespace zephalt::permissions {

core::Status expire_left_pending(core::CoreRuntime& core) {
  core::DbLock db = core.lock_db();
  return core::events::write_transaction(*db, core.events(), [](core::events::EventBatch& batch) -> core::Status {
    constexpr ExpireReason kReason = ExpireReason::ProcessRestarted;
    // Both filters are empty, so pending rows match whatever their thread or action.
    auto expired = ZEP_TRY(expire_pending(batch.connection(), std::nullopt, std::nullopt, kReason));
    for (const ExpiredApproval& row : expired) {
      core::events::NewEvent event = ZEP_TRY(audit_expired(batch.connection(), row, kReason));
      ZEP_TRY(batch.append(std::move(event)));
    }
    return {};
  });
}

}  // namespace zephalt::permissions
