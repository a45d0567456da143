#pragma once
// The permission engine as one shared object: the core (database and event bus), the lookup of a
// workspace's root folder, the access to threads and the clock. The thread runtime holds it as its
// `PermissionGate`; the desktop host registers it for the permission commands.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/file_system.hpp"
#include "zephalt/permissions/gate.hpp"
#include "zephalt/permissions/profiles.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/store.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::core {
class CoreRuntime;
}

namespace zephalt::permissions {

// Turns a workspace id into the workspace's validated root folder.
class WorkspaceLookup {
 public:
  virtual ~WorkspaceLookup() = default;
  // The root folder, or none (unknown id, folder gone or moved, workspaces unreadable).
  [[nodiscard]] virtual std::optional<std::string> workspace(std::string_view workspace_id) = 0;
};

// The lookup over the core's stored workspaces.
class CoreWorkspaceLookup final : public WorkspaceLookup {
 public:
  explicit CoreWorkspaceLookup(std::shared_ptr<core::CoreRuntime> core) : core_(std::move(core)) {}
  [[nodiscard]] std::optional<std::string> workspace(std::string_view workspace_id) override;

 private:
  std::shared_ptr<core::CoreRuntime> core_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; 0 for any earlier time.
  [[nodiscard]] virtual std::int64_t now_ms() = 0;
};

// The system's precise clock (through the core's platform seam).
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t now_ms() override;
};

// The result of deciding one action.
struct Evaluation {
  ActionAssessment assessment;
  PolicyDecision decision;
  // The mode whose evaluation was kept (the caller's, or the thread's stored mode when stricter).
  PermissionMode evaluated_mode = PermissionMode::Approve;
};

// The most approval requests one list gives, newest first.
inline constexpr std::int64_t kApprovalListLimit = 200;
// How long a thread grant and a workspace grant live.
inline constexpr std::int64_t kThreadGrantMs = 86'400'000;
inline constexpr std::int64_t kWorkspaceGrantMs = 2'592'000'000;

class PermissionService final : public PermissionGate {
 public:
  // Assembles the engine and expires every request a previous run left pending
  // ("process_restarted"). A failed expiry is returned and no engine is made.
  [[nodiscard]] static core::Result<std::shared_ptr<PermissionService>> start(
      std::shared_ptr<core::CoreRuntime> core, std::shared_ptr<WorkspaceLookup> workspace_lookup,
      std::shared_ptr<ThreadAccess> thread_access, std::shared_ptr<Clock> clock, PathContext path_context = {});

  PermissionService(std::shared_ptr<core::CoreRuntime> core, std::shared_ptr<WorkspaceLookup> workspace_lookup,
                    std::shared_ptr<ThreadAccess> thread_access, std::shared_ptr<Clock> clock,
                    PathContext path_context = {});

  // ---- PermissionGate ----
  [[nodiscard]] PolicyDecision evaluate(const NormalizedAction& action, PermissionMode mode) override;
  [[nodiscard]] std::expected<ApprovalView, std::string> open_request(NormalizedAction action, PermissionMode mode,
                                                                      PolicyDecision offered) override;
  void thread_stopped(std::string_view thread_id) override;

  // Decides one action under one mode: assessment, live grants, profile in force, one decision
  // per scope, the strictest wins. Never fails; unreadable grants or profiles only leave them out
  // of the picture (an unreadable profile under the custom mode denies). `evaluated_mode` is `mode`.
  [[nodiscard]] Evaluation evaluate_action(const NormalizedAction& action, PermissionMode mode);
  // `evaluate_action` under the caller's mode and, when the thread's stored mode differs, under
  // that one too; the stricter answer is kept.
  [[nodiscard]] Evaluation evaluate_current(const NormalizedAction& action, PermissionMode mode);
  // The same with the thread's stored mode already read.
  [[nodiscard]] Evaluation evaluate_current(const NormalizedAction& action, PermissionMode mode,
                                            PermissionMode stored_mode);

  // A profile by id: built-in ones without touching the database, else the stored Custom ones.
  [[nodiscard]] core::Result<std::optional<PermissionProfile>> find_profile(std::string_view id);
  // The permission preferences (defaults when none are stored).
  [[nodiscard]] core::Result<PermissionSettings> settings();

  // Expires the pending requests of one thread (of every thread when none is given) and, for one
  // thread, revokes its live thread grants; all in one transaction. Answers how many requests
  // expired.
  [[nodiscard]] core::Result<std::size_t> expire_for_thread(std::optional<std::string_view> thread_id,
                                                            ExpireReason reason);

  // The stored requests, newest first (at most kApprovalListLimit), of one status or of all. A row
  // that does not decode is left out with one WARN naming it: rows can't be removed, so one bad row
  // must not make the list fail for good.
  [[nodiscard]] core::Result<std::vector<ApprovalView>> list_approvals(std::optional<ApprovalStatus> status);
  // The user's answer to a pending request: resolves it, writes the grant the answer asks for, the
  // audit entries and the event in one transaction, and answers the request as it now stands.
  [[nodiscard]] core::Result<ApprovalView> decide(std::string_view request_id, ApprovalDecision decision);

  // Changes a thread's permission mode (and Custom profile). The thread's row, the expiry of its
  // pending requests, the audit entries and the event commit together. Answers the thread's view
  // after the change (the view before it when nothing changes).
  [[nodiscard]] core::Result<ThreadView> set_thread_mode(std::string_view thread_id, PermissionMode mode,
                                                         bool confirm_bypass,
                                                         std::optional<std::string_view> profile_id);
  // Changes the default mode (and profile) for new threads and answers the settings now in force.
  [[nodiscard]] core::Result<PermissionSettings> set_default_mode(PermissionMode mode,
                                                                  std::optional<std::string_view> profile_id,
                                                                  bool confirm_bypass);
  // Succeeds unless the mode is bypass without confirmation; that refusal is audited first.
  [[nodiscard]] core::Status confirm_bypass(PermissionMode mode, bool confirmed,
                                            std::optional<std::string_view> thread_id);
  // The Custom profile id to store for the mode: none for every mode but custom; for custom, the id
  // of an existing profile whose base mode is custom.
  [[nodiscard]] core::Result<std::optional<std::string>> check_custom_profile(
      PermissionMode mode, std::optional<std::string_view> profile_id);

  [[nodiscard]] core::CoreRuntime& core() const noexcept { return *core_; }
  [[nodiscard]] const std::shared_ptr<ThreadAccess>& thread_access() const noexcept { return thread_access_; }
  [[nodiscard]] const std::shared_ptr<WorkspaceLookup>& workspace_lookup() const noexcept { return workspace_lookup_; }
  [[nodiscard]] const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }

 private:
  std::shared_ptr<core::CoreRuntime> core_;
  std::shared_ptr<WorkspaceLookup> workspace_lookup_;
  std::shared_ptr<ThreadAccess> thread_access_;
  std::shared_ptr<Clock> clock_;
  PathContext path_context_;
};

}  // namespace zephalt::permissions
