#include "zephalt/desktop/terminal_commands.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_access.hpp"
#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/ids.hpp"
#include "zephalt/core/log.hpp"
#include "zephalt/core/terminals.hpp"
#include "zephalt/core/terminals/pick_shell.hpp"
#include "zephalt/core/time.hpp"
#include "zephalt/core/workspaces.hpp"

namespace zephalt::desktop {

namespace {

constexpr std::string_view kLogTarget = "zephalt_desktop_lib::commands";

using core::Connection;
using core::CoreRuntime;
using core::ErrorKind;
using core::Result;
using core::Status;
using core::ZepError;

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

Result<std::vector<core::TerminalRecord>> query_records(Connection& conn, const core::TerminalRegistry& registry,
                                                        std::string_view sql, core::SqlParams params) {
  return conn.query_all(sql, params, [&](const core::Row& row) { return core::terminal_from_row(row, registry); });
}

nlohmann::ordered_json records_json(const std::vector<core::TerminalRecord>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(record.serialize());
  return out;
}

// The workspace a tab runs in, with its folder still there.
Result<core::Workspace> usable_workspace(Connection& conn, std::string_view workspace_id) {
  auto workspace = ZEP_TRY(core::get_workspace(conn, workspace_id));
  if (!workspace) return core::fail(core::workspace_not_found_error());
  if (!workspace->available) return core::fail(workspace_folder_gone_error());
  return std::move(*workspace);
}

// Commits the transaction a shell was started in; stops the new shell when the commit fails.
Status commit_start(core::Transaction& tx, const core::TerminalStart& start) {
  if (auto committed = tx.commit(); !committed) {
    start.session->stop();
    return committed;
  }
  return {};
}

struct Failure {
  std::string_view command;
  CommandError operator()(ZepError error) const { return log_command_failure(command, std::move(error)); }
};

}  // namespace

std::expected<std::pair<std::uint16_t, std::uint16_t>, core::IpcError> check_terminal_size(std::uint16_t cols,
                                                                                          std::uint16_t rows) {
  auto in_range = [](std::uint16_t n) { return n >= kMinTerminalSize && n <= kMaxTerminalSize; };
  if (!in_range(cols) || !in_range(rows)) {
    return std::unexpected(unlogged(ZepError(ErrorKind::Validation, "invalid_size",
                                             "Terminal size must be between 2 and 1000 columns and rows.")));
  }
  return std::pair{cols, rows};
}

namespace {

// "cols" and "rows" of a command that starts a shell, read and then checked.
ArgResult<std::pair<std::uint16_t, std::uint16_t>> shell_size_args(const CommandCall& call, std::string_view command) {
  auto cols = command_arg_value<std::uint16_t>(call, command, "cols");
  if (!cols) return std::unexpected(std::move(cols).error());
  auto rows = command_arg_value<std::uint16_t>(call, command, "rows");
  if (!rows) return std::unexpected(std::move(rows).error());
  auto size = check_terminal_size(*cols, *rows);
  if (!size) return std::unexpected(CommandError(std::move(size).error()));
  return *size;
}

}  // namespace

Status set_active_terminal(CoreRuntime& core, std::string_view workspace_id, std::string_view terminal_id) {
  ZEP_TRY(core::require_valid_id(workspace_id));
  ZEP_TRY(core::require_valid_id(terminal_id));
  auto db = core.lock_db();
  const auto changed = ZEP_TRY(db->execute(
      "UPDATE workspaces SET active_terminal_id = ?1 WHERE id = ?2\n"
      "AND EXISTS (SELECT 1 FROM terminals WHERE id = ?1 AND workspace_id = ?2)",
      {terminal_id, workspace_id}));
  if (changed == 0) return core::fail(core::terminal_not_found_error());
  return {};
}

CommandResult shells_list(AppState& state, const CommandCall& /*call*/) {
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& shell : (*core)->shells()) {
    nlohmann::ordered_json item;
    to_json(item, shell);
    out.push_back(std::move(item));
  }
  return out;
}

CommandResult terminal_list(AppState& state, const CommandCall& call) {
  const Failure failure{"terminal_list"};
  auto workspace_id = string_command_arg(call, failure.command, "workspaceId");
  if (!workspace_id) return std::unexpected(std::move(workspace_id).error());
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  if (auto valid = core::require_valid_id(*workspace_id); !valid) return std::unexpected(failure(valid.error()));
  CoreRuntime& runtime = **core;
  auto records = with_connection(runtime, [&](Connection& conn) {
    return query_records(conn, runtime.terminals(),
                         std::string("SELECT ") + std::string(core::kTerminalColumns) +
                             " FROM terminals WHERE workspace_id = ?1 ORDER BY position, created_at",
                         {*workspace_id});
  });
  if (!records) return std::unexpected(failure(std::move(records).error()));
  return records_json(*records);
}

CommandResult terminals_running(AppState& state, const CommandCall& /*call*/) {
  const Failure failure{"terminals_running"};
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  CoreRuntime& runtime = **core;
  auto records = with_connection(runtime, [&](Connection& conn) {
    return query_records(conn, runtime.terminals(),
                         std::string("SELECT ") + std::string(core::kTerminalColumns) +
                             " FROM terminals\nWHERE started_at IS NOT NULL AND ended_at IS NULL ORDER BY started_at",
                         {});
  });
  if (!records) return std::unexpected(failure(std::move(records).error()));
  std::erase_if(*records, [](const core::TerminalRecord& r) { return r.status != core::TerminalStatus::Running; });
  return records_json(*records);
}

CommandResult terminal_set_active(AppState& state, const CommandCall& call) {
  const Failure failure{"terminal_set_active"};
  auto workspace_id = string_command_arg(call, failure.command, "workspaceId");
  if (!workspace_id) return std::unexpected(std::move(workspace_id).error());
  auto terminal_id = string_command_arg(call, failure.command, "terminalId");
  if (!terminal_id) return std::unexpected(std::move(terminal_id).error());
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  if (auto set = set_active_terminal(**core, *workspace_id, *terminal_id); !set) {
    return std::unexpected(failure(std::move(set).error()));
  }
  return nlohmann::ordered_json(nullptr);
}

CommandResult terminal_create(AppState& state, const CommandCall& call) {
  const Failure failure{"terminal_create"};
  auto workspace_id = string_command_arg(call, failure.command, "workspaceId");
  if (!workspace_id) return std::unexpected(std::move(workspace_id).error());
  auto shell_id = command_arg_value<std::optional<std::string>>(call, failure.command, "shellId");
  if (!shell_id) return std::unexpected(std::move(shell_id).error());
  auto size = shell_size_args(call, failure.command);
  if (!size) return std::unexpected(std::move(size).error());
  const auto [cols, rows] = *size;
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  CoreRuntime& runtime = **core;

  auto created = [&]() -> Result<core::TerminalRecord> {
    ZEP_TRY(core::require_valid_id(*workspace_id));
    if (*shell_id && !is_valid_shell_id(**shell_id)) return core::fail(invalid_shell_error());
    const pty::ShellInfo shell =
        ZEP_TRY(core::terminals::pick_shell(runtime.shells(), *shell_id ? std::optional<std::string_view>(**shell_id) : std::nullopt));
    const std::string terminal_id = core::new_id();

    core::DbLock db = runtime.lock_db();
    const core::Workspace workspace = ZEP_TRY(usable_workspace(*db, *workspace_id));
    const auto count = ZEP_TRY(db->query_one("SELECT COUNT(*) FROM terminals WHERE workspace_id = ?1",
                                             {*workspace_id}, [](const core::Row& row) { return row.int64(0); }));
    if (count >= kMaxTerminalsPerWorkspace) return core::fail(too_many_terminals_error());

    auto tx = ZEP_TRY(core::Transaction::begin(*db));
    const auto position = ZEP_TRY(core::next_terminal_position(*db, *workspace_id));
    const std::string created_at = core::now_timestamp();
    ZEP_TRY(db->execute(
        "INSERT INTO terminals (id, workspace_id, shell_id, title, position, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {terminal_id, *workspace_id, shell.id, shell.name, position, created_at}));
    ZEP_TRY(db->execute("UPDATE workspaces SET active_terminal_id = ?1 WHERE id = ?2", {terminal_id, *workspace_id}));
    core::TerminalStart start = ZEP_TRY(core::start_terminal_session(
        runtime, *db, terminal_id, *workspace_id, workspace.root_path, shell, cols, rows));
    ZEP_TRY(commit_start(tx, start));
    runtime.terminals().insert(terminal_id, start.generation, start.session);
    runtime.events().publish(start.event);
    auto record = ZEP_TRY(core::get_terminal(*db, runtime.terminals(), terminal_id));
    db.unlock();
    core::log::info(kLogTarget, "terminal.created", {{"terminal_id", terminal_id}, {"shell", shell.id}});
    return record;
  }();
  if (!created) return std::unexpected(failure(std::move(created).error()));
  return created->serialize();
}

CommandResult terminal_close(AppState& state, const CommandCall& call, CloseWait wait) {
  const Failure failure{"terminal_close"};
  auto terminal_id_arg = string_command_arg(call, failure.command, "terminalId");
  if (!terminal_id_arg) return std::unexpected(std::move(terminal_id_arg).error());
  const std::string& terminal_id = *terminal_id_arg;
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  CoreRuntime& runtime = **core;
  core::TerminalRegistry& registry = runtime.terminals();

  auto delete_row = [&](Connection& conn) -> Status {
    auto tx = ZEP_TRY(core::Transaction::begin(conn));
    ZEP_TRY(core::delete_terminal_record(conn, terminal_id));
    return tx.commit();
  };

  auto closed = [&]() -> Status {
    ZEP_TRY(core::require_valid_id(terminal_id));
    core::DbLock db = runtime.lock_db();
    const core::TerminalRecord record = ZEP_TRY(core::get_terminal(*db, registry, terminal_id));
    core::SessionHandle session = registry.get(terminal_id);
    if (!session || !registry.mark_closing_unless_exited(terminal_id, record.workspace_id, *session)) {
      // No live shell: the row goes at once and no event is recorded.
      ZEP_TRY(delete_row(*db));
      db.unlock();
      registry.take(terminal_id);
      return {};
    }
    db.unlock();

    // The exit recording deletes the row and records the end as closed by the user.
    session->stop();
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    while (registry.is_closing(terminal_id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(wait.poll);
    }

    if (registry.is_closing(terminal_id)) {
      // The shell did not end in time: the row goes now; the mark and the session entry stay
      // until the shell ends, and its recording then finds the mark.
      core::log::warn(kLogTarget, "terminal.close_timeout", {{"terminal_id", terminal_id}});
      {
        core::DbLock again = runtime.lock_db();
        ZEP_TRY(delete_row(*again));
      }
      registry.detach_all(terminal_id);
      return {};
    }
    // The shell ended, but its end could not be recorded: the tab is still there.
    if (auto record_failure = registry.take_close_failure(terminal_id)) return core::fail(std::move(*record_failure));
    registry.take(terminal_id);
    return {};
  }();
  if (!closed) return std::unexpected(failure(std::move(closed).error()));
  return nlohmann::ordered_json(nullptr);
}

CommandResult terminal_restart(AppState& state, const CommandCall& call) {
  const Failure failure{"terminal_restart"};
  auto terminal_id_arg = string_command_arg(call, failure.command, "terminalId");
  if (!terminal_id_arg) return std::unexpected(std::move(terminal_id_arg).error());
  const std::string& terminal_id = *terminal_id_arg;
  auto size = shell_size_args(call, failure.command);
  if (!size) return std::unexpected(std::move(size).error());
  const auto [cols, rows] = *size;
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  CoreRuntime& runtime = **core;
  core::TerminalRegistry& registry = runtime.terminals();

  bool restarted = false;
  auto record = [&]() -> Result<core::TerminalRecord> {
    ZEP_TRY(core::require_valid_id(terminal_id));
    core::DbLock db = runtime.lock_db();
    const core::TerminalRecord current = ZEP_TRY(core::get_terminal(*db, registry, terminal_id));
    if (current.status == core::TerminalStatus::Running) return current;
    const core::Workspace workspace = ZEP_TRY(usable_workspace(*db, current.workspace_id));
    const pty::ShellInfo shell = ZEP_TRY(core::terminals::pick_shell(runtime.shells(), current.shell_id));

    auto tx = ZEP_TRY(core::Transaction::begin(*db));
    core::TerminalStart start = ZEP_TRY(core::start_terminal_session(
        runtime, *db, terminal_id, current.workspace_id, workspace.root_path, shell, cols, rows));
    ZEP_TRY(commit_start(tx, start));
    if (core::SessionHandle previous = registry.take(terminal_id)) previous->stop();
    registry.insert(terminal_id, start.generation, start.session);
    runtime.events().publish(start.event);
    restarted = true;
    return core::get_terminal(*db, registry, terminal_id);
  }();
  if (!record) return std::unexpected(failure(std::move(record).error()));
  if (restarted) core::log::info(kLogTarget, "terminal.restarted", {{"terminal_id", terminal_id}});
  return record->serialize();
}

}  // namespace zephalt::desktop
