#pragma once
// An engine on a real core for the approval and mode-change tests: a workspace folder, threads kept
// as rows of the real `threads` table (so a mode change rolls back with its transaction), a fixed
// clock, and helpers to read what the tables and the event log hold.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/core_harness.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/store.hpp"
#include "zephalt/permissions/testing/fakes.hpp"

namespace zephalt::permissions::test_engine {

constexpr std::int64_t kNow = 1'700'000'000'000;

// Threads as rows of the `threads` table.
class RowThreadAccess final : public ThreadAccess {
 public:
  explicit RowThreadAccess(std::shared_ptr<core::CoreRuntime> core) : core_(std::move(core)) {}

  void add(const std::string& id, const std::string& workspace_id, PermissionMode mode,
           std::optional<std::string> profile = std::nullopt, std::string name = "Thread one") {
    auto db = core_->lock_db();
    EXPECT_TRUE(
        db->execute("INSERT INTO threads (id, name, provider_id, provider_name, workspace_id, workspace_name, cwd, "
                    "permission_mode, permission_profile_id, status, created_at, last_activity_at) "
                    "VALUES (?1, ?2, 'claude-code', 'Claude Code', ?3, 'Project', '/w', ?4, ?5, 'active', 't', 't')",
                    {id, name, workspace_id, enum_name(mode), profile}));
  }
  void remove(const std::string& id) {
    auto db = core_->lock_db();
    EXPECT_TRUE(db->execute("DELETE FROM threads WHERE id = ?1", {id}));
  }
  std::atomic<bool> failing{false};

  core::Result<std::optional<ThreadView>> thread(std::string_view thread_id) override {
    if (failing) return core::fail(core::threads_unavailable_error());
    auto db = core_->lock_db();
    return db->query_optional(
        "SELECT id, name, provider_id, provider_name, workspace_id, workspace_name, permission_mode FROM threads "
        "WHERE id = ?1",
        {thread_id}, [](const core::Row& row) -> core::Result<ThreadView> {
          ThreadView view{ZEP_TRY(row.text(0)), ZEP_TRY(row.text(1)), ZEP_TRY(row.text(2)),    ZEP_TRY(row.text(3)),
                          ZEP_TRY(row.text(4)), ZEP_TRY(row.text(5)), PermissionMode::Approve, nullptr};
          view.permission_mode = *enum_from_name<PermissionMode>(ZEP_TRY(row.text(6)));
          view.shown = nlohmann::ordered_json{{"id", view.id}, {"permissionMode", enum_name(view.permission_mode)}};
          return view;
        });
  }
  core::Status set_mode(core::Connection& conn, std::string_view thread_id, PermissionMode mode,
                        std::optional<std::string_view> profile_id) override {
    if (failing) return core::fail(core::threads_unavailable_error());
    const auto changed =
        ZEP_TRY(conn.execute("UPDATE threads SET permission_mode = ?2, permission_profile_id = ?3 WHERE id = ?1",
                             {thread_id, enum_name(mode), mode == PermissionMode::Custom ? profile_id : std::nullopt}));
    if (changed == 0) return core::fail(core::not_found_error("thread"));
    return {};
  }
  core::Result<std::optional<std::string>> profile_id(std::string_view thread_id) override {
    if (failing) return core::fail(core::threads_unavailable_error());
    auto db = core_->lock_db();
    auto row = ZEP_TRY(db->query_optional("SELECT permission_profile_id FROM threads WHERE id = ?1", {thread_id},
                                          [](const core::Row& r) { return r.optional_text(0); }));
    if (!row) return core::fail(core::not_found_error("thread"));
    return std::move(*row);
  }

 private:
  std::shared_ptr<core::CoreRuntime> core_;
};

// A workspace folder holding src/main.rs under `dir`; its resolved path.
inline std::string make_workspace(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "ws" / "src");
  std::ofstream(dir / "ws" / "src" / "main.rs") << "fn main() {}\n";
  return std::filesystem::canonical(dir / "ws").string();
}

// An action of a thread with the given kind ({"kind": ..., ...}).
inline NormalizedAction thread_action(std::string id, std::string thread_id, std::string workspace_id,
                                      const nlohmann::json& kind, std::string summary) {
  NormalizedAction a;
  a.id = std::move(id);
  a.thread_id = std::move(thread_id);
  a.workspace_id = std::move(workspace_id);
  a.provider_id = "claude-code";
  a.action = from_json<ActionKind>(kind.dump()).value();
  a.summary = std::move(summary);
  a.requested_at = "t";
  return a;
}

struct Engine {
  zephalt::testing::TempDir dir;
  std::shared_ptr<core::CoreRuntime> core = zephalt::testing::start_test_core(dir / "data").value();
  std::string root;
  std::string thread_id = core::new_id();
  std::string workspace_id = core::new_id();
  std::shared_ptr<RowThreadAccess> threads = std::make_shared<RowThreadAccess>(core);
  std::shared_ptr<testing::FixedWorkspaces> workspaces = std::make_shared<testing::FixedWorkspaces>();
  std::shared_ptr<testing::FixedClock> clock = std::make_shared<testing::FixedClock>(kNow);
  std::shared_ptr<PermissionService> service = std::make_shared<PermissionService>(core, workspaces, threads, clock);

  Engine() {
    root = make_workspace(dir.path());
    workspaces->put(workspace_id, root);
    threads->add(thread_id, workspace_id, PermissionMode::Approve);
  }

  [[nodiscard]] NormalizedAction action(const nlohmann::json& kind, std::string action_id = "action-1") const {
    return thread_action(std::move(action_id), thread_id, workspace_id, kind, "Write src/a.rs");
  }
  [[nodiscard]] static nlohmann::json write_kind(std::string path = "src/a.rs") {
    return {{"kind", "file_write"}, {"path", std::move(path)}};
  }
  [[nodiscard]] static PolicyDecision asked() {
    return PolicyDecision{Effect::Ask, {Scope::FilesystemWrite}, "r", true};
  }

  // A pending request of the engine's thread, opened the way the thread runtime opens one.
  [[nodiscard]] ApprovalView open(std::string action_id = "action-1") {
    auto view = service->open_request(action(write_kind(), std::move(action_id)), PermissionMode::Approve, asked());
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return view ? *view : ApprovalView{};
  }

  [[nodiscard]] std::int64_t count(std::string_view sql, core::SqlParams params = {}) {
    auto db = core->lock_db();
    return db->query_one(sql, params, [](const core::Row& row) { return row.int64(0); }).value();
  }
  [[nodiscard]] std::string text(std::string_view sql, core::SqlParams params = {}) {
    auto db = core->lock_db();
    return db->query_one(sql, params, [](const core::Row& row) { return row.text(0); }).value();
  }
  // The audit rows in write order, as "kind detail".
  [[nodiscard]] std::vector<std::string> audit() {
    auto db = core->lock_db();
    return db
        ->query_all("SELECT kind || ' ' || detail FROM permission_audit ORDER BY rowid", {},
                    [](const core::Row& row) { return row.text(0); })
        .value();
  }
  // The events the engine recorded (the core's own start-up events left out).
  [[nodiscard]] std::vector<zephalt::testing::StoredEvent> events() {
    std::vector<zephalt::testing::StoredEvent> out;
    for (auto& event : zephalt::testing::all_events(*core)) {
      if (event.type.starts_with("approval.") || event.type.starts_with("permission.")) out.push_back(std::move(event));
    }
    return out;
  }
  [[nodiscard]] std::vector<std::string> event_types() { return zephalt::testing::event_types(events()); }
  // How many rows each table the engine writes holds, and every request's status, for comparing
  // before and after a failed call.
  [[nodiscard]] std::string snapshot() {
    return std::to_string(count("SELECT count(*) FROM approvals")) + "/" +
           std::to_string(count("SELECT count(*) FROM approvals WHERE status = 'pending'")) + "/" +
           std::to_string(count("SELECT count(*) FROM permission_grants")) + "/" +
           std::to_string(count("SELECT count(*) FROM permission_grants WHERE revoked_at IS NULL")) + "/" +
           std::to_string(count("SELECT count(*) FROM permission_audit")) + "/" + std::to_string(events().size()) +
           "/" +
           text("SELECT permission_mode || coalesce(permission_profile_id, '') FROM threads WHERE id = ?1",
                {thread_id});
  }
};

}  // namespace zephalt::permissions::test_engine
