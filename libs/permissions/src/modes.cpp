// Permission mode changes: a thread's mode and Custom profile, the default for new threads, the
// confirmation bypass needs and the check of a Custom profile.

#include "zephalt/base/ids.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/permissions/service.hpp"

namespace zephalt::permissions {
namespace {

using core::ErrorKind;
using core::ZepError;

// A missing profile becomes JSON null, so the audit detail keeps its "profileId" key in every
// case.
nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

bool same_profile(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// Passes every mode but Bypass, and Bypass once confirmed. Otherwise it records the refusal and
// returns an error, which stops the callers before they change anything.
core::Status PermissionService::confirm_bypass(PermissionMode mode, bool confirmed,
                                               std::optional<std::string_view> thread_id) {
  if (mode != PermissionMode::Bypass || confirmed) return {};
  {
    // The refusal has its own transaction, committed before the error is returned, so the entry
    // outlives the failed request. The block also ends the lock before the return.
    auto db = core_->lock_db();
    auto tx = ZEP_TRY(core::Transaction::begin(*db));
    AuditEntry entry;
    entry.kind = AuditKind::PermissionBypassRefused;
    entry.actor = AuditActor::User;
    // An id of the wrong form is left out of the entry, but the refusal is still recorded.
    if (thread_id && core::is_valid_id(*thread_id)) entry.thread_id = *thread_id;
    entry.detail = nlohmann::json{{"reason", "missing confirmation"}};
    ZEP_TRY(insert_audit(*db, entry));
    ZEP_TRY(tx.commit());
  }
  return core::fail(
      ZepError(ErrorKind::Permission, "bypass_confirmation_required", "Bypass needs your explicit confirmation."));
}

// Returns the id to store with the mode. Modes other than Custom yield none, even if the caller
// passed an id, so callers can read an empty result as "not Custom".
core::Result<std::optional<std::string>> PermissionService::check_custom_profile(
    PermissionMode mode, std::optional<std::string_view> profile_id) {
  if (mode != PermissionMode::Custom) return std::optional<std::string>();
  if (!profile_id) {
    return core::fail(ZepError(ErrorKind::Validation, "profile_required", "Choose a Custom profile for this mode."));
  }
  // Built-in profiles are accepted by name and need not have the form of a generated id.
  if (!builtin_profile(*profile_id) && !core::is_valid_id(*profile_id)) {
    return core::fail(ZepError(ErrorKind::Validation, "invalid_id", "The profile id is invalid."));
  }
  auto found = ZEP_TRY(find_profile(*profile_id));
  // A profile that exists but is based on another mode gets the same answer as a missing one.
  if (!found || found->base_mode != PermissionMode::Custom) {
    return core::fail(ZepError(ErrorKind::Validation, "profile_not_found", "That Custom profile doesn't exist."));
  }
  return std::optional<std::string>(found->id);
}

core::Result<ThreadView> PermissionService::set_thread_mode(std::string_view thread_id, PermissionMode mode,
                                                            bool confirm, std::optional<std::string_view> profile_id) {
  if (!core::is_valid_id(thread_id)) {
    return core::fail(ZepError(ErrorKind::Validation, "invalid_id", "The thread id is invalid."));
  }
  // Runs before the thread is looked up, so an unconfirmed request is recorded even for an unknown
  // thread or one already in Bypass.
  ZEP_TRY(confirm_bypass(mode, confirm, thread_id));
  const std::optional<std::string> new_profile = ZEP_TRY(check_custom_profile(mode, profile_id));
  auto before = ZEP_TRY(thread_access_->thread(thread_id));
  if (!before) return core::fail(ZepError(ErrorKind::Validation, "thread_not_found", "That thread doesn't exist."));
  const PermissionMode from = before->permission_mode;
  // With the mode unchanged, only a different Custom profile is still a change. Otherwise the
  // thread is returned as read, with no audit entry and no event.
  if (from == mode) {
    if (!new_profile) return std::move(*before);
    const std::optional<std::string> old_profile = ZEP_TRY(thread_access_->profile_id(thread_id));
    if (same_profile(old_profile, new_profile)) return std::move(*before);
  }

  // The thread's row, the expiry of its pending requests, the audit entries and the event commit
  // together: the thread never runs in a mode that the audit trail does not show.
  {
    auto db = core_->lock_db();
    auto written =
        core::events::write_transaction(*db, core_->events(), [&](core::events::EventBatch& batch) -> core::Status {
          core::Connection& conn = batch.connection();
          ZEP_TRY(thread_access_->set_mode(conn, thread_id, mode, new_profile));
          // Pending requests were raised under the old settings, so each one is expired with its
          // own audit entry and event. This also happens when only the Custom profile changes.
          for (const ExpiredApproval& expired :
               ZEP_TRY(expire_pending(conn, thread_id, std::nullopt, ExpireReason::ModeChanged))) {
            ZEP_TRY(batch.append(ZEP_TRY(audit_expired(conn, expired, ExpireReason::ModeChanged))));
          }
          AuditEntry changed;
          changed.kind = AuditKind::PermissionModeChanged;
          changed.actor = AuditActor::User;
          changed.thread_id = thread_id;
          changed.workspace_id = before->workspace_id;
          // After a change of profile alone, "from" and "to" are equal and only "profileId" shows
          // what is new.
          changed.detail = nlohmann::json{
              {"from", enum_name(from)}, {"profileId", optional_json(new_profile)}, {"to", enum_name(mode)}};
          ZEP_TRY(insert_audit(conn, changed));
          // The old mode can't be Bypass here, since that case returned early, so this entry marks
          // a real switch. "confirmed" may be a fixed true because confirm_bypass has already
          // stopped unconfirmed requests.
          if (mode == PermissionMode::Bypass) {
            AuditEntry bypass;
            bypass.kind = AuditKind::PermissionBypassEnabled;
            bypass.actor = AuditActor::User;
            bypass.thread_id = thread_id;
            bypass.workspace_id = before->workspace_id;
            bypass.detail = nlohmann::json{{"confirmed", true}, {"from", enum_name(from)}};
            ZEP_TRY(insert_audit(conn, bypass));
          }
          core::events::EventCorrelation correlation;
          correlation.workspace_id = before->workspace_id;
          correlation.thread_id = std::string(thread_id);
          correlation.provider_id = before->provider_id;
          return batch.append(core::events::NewEvent{
              std::move(correlation), core::events::PermissionModeChanged{std::string(thread_id), from, mode},
              core::events::EventSource::Ui});
        });
    ZEP_TRY(std::move(written));
  }

  // The view read earlier still holds the old mode, so the thread is read again. If it is gone by
  // now, the caller gets an error although the change was written.
  auto after = ZEP_TRY(thread_access_->thread(thread_id));
  if (!after) return core::fail(ZepError(ErrorKind::Validation, "thread_not_found", "That thread doesn't exist."));
  return std::move(*after);
}

// Writes only the settings: no thread changes its mode and no pending request expires. The current
// settings are read inside the transaction, so the comparison and the write see the same state.
core::Result<PermissionSettings> PermissionService::set_default_mode(PermissionMode mode,
                                                                     std::optional<std::string_view> profile_id,
                                                                     bool confirm) {
  ZEP_TRY(confirm_bypass(mode, confirm, std::nullopt));
  const std::optional<std::string> new_profile = ZEP_TRY(check_custom_profile(mode, profile_id));
  // Taken only now because confirm_bypass takes the database lock itself.
  auto db = core_->lock_db();
  return core::events::write_transaction(
      *db, core_->events(), [&](core::events::EventBatch& batch) -> core::Result<PermissionSettings> {
        core::Connection& conn = batch.connection();
        const PermissionSettings current = ZEP_TRY(load_settings(conn));
        if (current.default_mode == mode && same_profile(current.default_profile_id, new_profile)) return current;
        const PermissionSettings next{mode, new_profile};
        ZEP_TRY(save_settings(conn, next));
        AuditEntry changed;
        changed.kind = AuditKind::PermissionDefaultModeChanged;
        changed.actor = AuditActor::User;
        changed.detail = nlohmann::json{{"from", enum_name(current.default_mode)},
                                        {"profileId", optional_json(new_profile)},
                                        {"to", enum_name(mode)}};
        ZEP_TRY(insert_audit(conn, changed));
        // The mode may already be Bypass here if the stored settings still carry a profile id;
        // that is not a new switch to Bypass and gets no second entry.
        if (mode == PermissionMode::Bypass && current.default_mode != PermissionMode::Bypass) {
          AuditEntry bypass;
          bypass.kind = AuditKind::PermissionBypassEnabled;
          bypass.actor = AuditActor::User;
          bypass.detail = nlohmann::json{{"confirmed", true}, {"scope", "default_for_new_threads"}};
          ZEP_TRY(insert_audit(conn, bypass));
        }
        // Moving from one Custom profile to another is saved and audited but sends no event. The
        // empty thread id marks the event as being about the default.
        if (current.default_mode != mode) {
          ZEP_TRY(batch.append(
              core::events::NewEvent{{},
                                     core::events::PermissionModeChanged{std::nullopt, current.default_mode, mode},
                                     core::events::EventSource::Ui}));
        }
        return next;
      });
}

}  // namespace zephalt::permissions
