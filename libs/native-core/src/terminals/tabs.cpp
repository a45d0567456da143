#include "zephalt/core/terminals/tabs.hpp"

#include <string>
#include <utility>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/terminals/pick_shell.hpp"
#include "zephalt/core/workspaces.hpp"

namespace zephalt::core {
namespace {

// These operations serve the page's terminal commands and log under their target.
constexpr std::string_view kTabsLogTarget = "zephalt_desktop_lib::commands";

constexpr std::string_view kSetActiveSql =
    "UPDATE workspaces SET active_terminal_id = ?1 WHERE id = ?2\n"
    "AND EXISTS (SELECT 1 FROM terminals WHERE id = ?1 AND workspace_id = ?2)";
constexpr std::string_view kCountSql = "SELECT COUNT(*) FROM terminals WHERE workspace_id = ?1";
constexpr std::string_view kInsertTabSql =
    "INSERT INTO terminals (id, workspace_id, shell_id, title, position, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kMakeActiveSql = "UPDATE workspaces SET active_terminal_id = ?1 WHERE id = ?2";

ZepError invalid_shell_error() { return ZepError(ErrorKind::Validation, "invalid_shell", "Invalid shell."); }

ZepError workspace_folder_gone_error() {
  return ZepError(ErrorKind::Filesystem, "folder_not_found",
                  "This workspace's folder no longer exists. It may have been moved or deleted.");
}

ZepError too_many_terminals_error() {
  return ZepError(ErrorKind::Validation, "too_many_terminals",
                  "A workspace can have up to 12 terminals. Close one to open another.");
}

bool is_valid_shell_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxShellIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::vector<TerminalRecord>> query_records(Connection& conn, const TerminalRegistry& registry,
                                                  std::string_view sql, SqlParams params) {
  return conn.query_all(sql, params, [&](const Row& row) { return terminal_from_row(row, registry); });
}

// The workspace a tab runs in, with its folder still there.
Result<Workspace> usable_workspace(Connection& conn, std::string_view workspace_id) {
  auto workspace = ZEP_TRY(get_workspace(conn, workspace_id));
  if (!workspace) return fail(workspace_not_found_error());
  if (!workspace->available) return fail(workspace_folder_gone_error());
  return std::move(*workspace);
}

// Commits the transaction a shell was started in; stops the new shell when the commit fails.
Status commit_start(Transaction& tx, const TerminalStart& start) {
  if (auto committed = tx.commit(); !committed) {
    start.session->stop();
    return committed;
  }
  return {};
}

Status delete_terminal_row(Connection& conn, std::string_view terminal_id) {
  auto tx = ZEP_TRY(Transaction::begin(conn));
  ZEP_TRY(delete_terminal_record(conn, terminal_id));
  return tx.commit();
}

}  // namespace

Result<std::vector<TerminalRecord>> list_terminals(CoreRuntime& core, std::string_view workspace_id) {
  ZEP_TRY(require_valid_id(workspace_id));
  static const std::string kListSql = terminal_select_sql(" WHERE workspace_id = ?1 ORDER BY position, created_at");
  std::vector<TerminalRecord> records;
  {
    DbLock db = core.lock_db();
    records = ZEP_TRY(query_records(*db, core.terminals(), kListSql, {workspace_id}));
  }
  // A tab closed by the user whose end waits to be recorded is gone for the user already.
  std::erase_if(records, [&](const TerminalRecord& r) { return core.terminals().is_close_deferred(r.id); });
  return records;
}

Result<std::vector<TerminalRecord>> running_terminals(CoreRuntime& core) {
  static const std::string kOpenRunsSql =
      terminal_select_sql("\nWHERE started_at IS NOT NULL AND ended_at IS NULL ORDER BY started_at");
  std::vector<TerminalRecord> records;
  {
    DbLock db = core.lock_db();
    records = ZEP_TRY(query_records(*db, core.terminals(), kOpenRunsSql, {}));
  }
  std::erase_if(records, [](const TerminalRecord& r) { return r.status != TerminalStatus::Running; });
  return records;
}

Status set_active_terminal(CoreRuntime& core, std::string_view workspace_id, std::string_view terminal_id) {
  ZEP_TRY(require_valid_id(workspace_id));
  ZEP_TRY(require_valid_id(terminal_id));
  DbLock db = core.lock_db();
  const auto changed = ZEP_TRY(db->execute(kSetActiveSql, {terminal_id, workspace_id}));
  if (changed == 0) return fail(terminal_not_found_error());
  return {};
}

Result<TerminalRecord> create_terminal(CoreRuntime& core, std::string_view workspace_id,
                                       std::optional<std::string_view> shell_id, std::uint16_t cols,
                                       std::uint16_t rows) {
  ZEP_TRY(require_valid_id(workspace_id));
  if (shell_id && !is_valid_shell_id(*shell_id)) return fail(invalid_shell_error());
  const pty::ShellInfo shell = ZEP_TRY(terminals::pick_shell(core.shells(), shell_id));
  const std::string terminal_id = new_id();

  DbLock db = core.lock_db();
  const Workspace workspace = ZEP_TRY(usable_workspace(*db, workspace_id));
  const auto count = ZEP_TRY(db->query_one(kCountSql, {workspace_id}, [](const Row& row) { return row.int64(0); }));
  if (count >= kMaxTerminalsPerWorkspace) return fail(too_many_terminals_error());

  auto tx = ZEP_TRY(Transaction::begin(*db));
  const auto position = ZEP_TRY(next_terminal_position(*db, workspace_id));
  ZEP_TRY(db->execute(kInsertTabSql, {terminal_id, workspace_id, shell.id, shell.name, position, now_timestamp()}));
  ZEP_TRY(db->execute(kMakeActiveSql, {terminal_id, workspace_id}));
  TerminalStart start =
      ZEP_TRY(start_terminal_session(core, *db, terminal_id, workspace_id, workspace.root_path, shell, cols, rows));
  ZEP_TRY(commit_start(tx, start));
  core.terminals().insert(terminal_id, start.generation, start.session);
  core.events().publish(start.event);
  auto record = ZEP_TRY(get_terminal(*db, core.terminals(), terminal_id));
  db.unlock();
  log::info(kTabsLogTarget, "terminal.created", {{"terminal_id", terminal_id}, {"shell", shell.id}});
  return record;
}

Status close_terminal(CoreRuntime& core, std::string_view terminal_id, std::chrono::milliseconds wait) {
  ZEP_TRY(require_valid_id(terminal_id));
  TerminalRegistry& registry = core.terminals();
  DbLock db = core.lock_db();
  const TerminalRecord record = ZEP_TRY(get_terminal(*db, registry, terminal_id));
  SessionHandle session = registry.get(terminal_id);
  if (!session || !registry.mark_closing_unless_exited(std::string(terminal_id), record.workspace_id, *session)) {
    // No live shell: the row goes at once and no event is recorded.
    ZEP_TRY(delete_terminal_row(*db, terminal_id));
    db.unlock();
    registry.take(terminal_id);
    return {};
  }
  db.unlock();

  // The exit recording deletes the row, records the end as closed by the user and takes the mark.
  session->stop();
  if (!registry.wait_until_not_closing(terminal_id, std::chrono::steady_clock::now() + wait)) {
    // The shell did not end in time: the row goes now; the mark and the session entry stay
    // until the shell ends, and its recording then finds the mark.
    log::warn(kTabsLogTarget, "terminal.close_timeout", {{"terminal_id", std::string(terminal_id)}});
    {
      DbLock again = core.lock_db();
      ZEP_TRY(delete_terminal_row(*again, terminal_id));
    }
    registry.detach_all(terminal_id);
    return {};
  }
  // The shell ended; an end that could not be recorded yet is recorded (and the row deleted) by
  // the exit recording once the database takes writes again, and the tab is no longer listed.
  registry.take(terminal_id);
  return {};
}

Result<TerminalRecord> restart_terminal(CoreRuntime& core, std::string_view terminal_id, std::uint16_t cols,
                                        std::uint16_t rows) {
  ZEP_TRY(require_valid_id(terminal_id));
  TerminalRegistry& registry = core.terminals();
  DbLock db = core.lock_db();
  const TerminalRecord current = ZEP_TRY(get_terminal(*db, registry, terminal_id));
  if (current.status == TerminalStatus::Running) return current;
  const Workspace workspace = ZEP_TRY(usable_workspace(*db, current.workspace_id));
  const pty::ShellInfo shell = ZEP_TRY(terminals::pick_shell(core.shells(), current.shell_id));

  auto tx = ZEP_TRY(Transaction::begin(*db));
  // The end of the run before, when the disk could not take it yet, goes in first: once the new
  // run replaces it, that run's own recording gives way and would record nothing.
  std::optional<events::EventEnvelope> ended;
  if (current.status == TerminalStatus::Exited && !current.ended_at) {
    if (SessionHandle previous = registry.get(terminal_id)) {
      ended = ZEP_TRY(record_run_end(*db, terminal_id, previous->exit_state()));
    }
  }
  TerminalStart start = ZEP_TRY(
      start_terminal_session(core, *db, terminal_id, current.workspace_id, workspace.root_path, shell, cols, rows));
  ZEP_TRY(commit_start(tx, start));
  if (SessionHandle previous = registry.take(terminal_id)) previous->stop();
  registry.insert(std::string(terminal_id), start.generation, start.session);
  if (ended) {
    core.events().publish(*ended);
    log::info(kTabsLogTarget, "terminal.exit_recorded_late", {{"terminal_id", std::string(terminal_id)}});
  }
  core.events().publish(start.event);
  auto record = get_terminal(*db, registry, terminal_id);
  db.unlock();
  // A failed read-back is answered although the new run is committed, registered and announced.
  if (record) log::info(kTabsLogTarget, "terminal.restarted", {{"terminal_id", std::string(terminal_id)}});
  return record;
}

Status resize_terminal(TerminalRegistry& registry, std::string_view terminal_id, std::uint16_t cols,
                       std::uint16_t rows) {
  ZEP_TRY(require_valid_id(terminal_id));
  SessionHandle session = registry.get(terminal_id);
  if (!session) return {};
  if (auto resized = session->resize(cols, rows); !resized) {
    return fail(ZepError(ErrorKind::Terminal, "terminal_resize_failed", "The terminal couldn't be resized.")
                    .with_cause(std::move(resized).error()));
  }
  return {};
}

std::optional<std::uint64_t> attach_terminal_output(TerminalRegistry& registry, std::string_view terminal_id,
                                                    pty::PtyOutputCallback on_output, pty::PtySnapshotStep snapshot) {
  SessionHandle session = registry.get(terminal_id);
  if (!session) return std::nullopt;
  const std::uint64_t attachment_id = registry.next_attachment_id();
  const std::uint64_t subscriber_id = session->subscribe(std::move(on_output), std::move(snapshot));
  registry.add_attachment(attachment_id, TerminalAttachment{std::string(terminal_id), session, subscriber_id});
  return attachment_id;
}

}  // namespace zephalt::core
