/*
 * Keeps terminals in two places: database rows for what lasts, and an in-memory registry for live
 * sessions, closing marks and attachments. A row without an end takes its status from the
 * registry, a row with one from its stored reason. Starting a shell spawns it, then marks the row
 * and appends an event; the caller gets the session back. When the shell ends, its exit handler
 * records that under the database lock and tries again with growing pauses after a failure. A
 * generation number per run keeps the late end of an earlier run from touching a newer one.
 */
#include "zephalt/core/terminals.hpp"
#include "zephalt/base/utf8.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/platform/host.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/events/store.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::core {
namespace {

constexpr std::string_view kTerminalsLogTarget = "zephalt_core::workspaces";

// Positions count from 0: without rows MAX is NULL, which becomes -1 and gives 0. Positions 0 and
// 4 give 5, as gaps are not filled.
constexpr std::string_view kNextPositionSql =
    "SELECT COALESCE(MAX(position), -1) + 1 FROM terminals WHERE workspace_id = ?1";
constexpr std::string_view kClearActiveSql =
    "UPDATE workspaces SET active_terminal_id = NULL WHERE active_terminal_id = ?1";
constexpr std::string_view kDeleteTerminalSql = "DELETE FROM terminals WHERE id = ?1";
constexpr std::string_view kTableExistsSql =
    "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'terminals')";
// Rows that were never started have no started_at and stay untouched. No exit code is written,
// because none is known.
constexpr std::string_view kCloseStaleSql =
    "UPDATE terminals SET ended_at = ?1, end_reason = 'app_closed'\n"
    "WHERE started_at IS NOT NULL AND ended_at IS NULL";
// Also clears the previous end, so a restarted terminal reads as an open run again.
constexpr std::string_view kMarkStartedSql =
    "UPDATE terminals SET started_at = ?1, ended_at = NULL, exit_code = NULL, end_reason = NULL\n"
    "WHERE id = ?2";
// Finds nothing once an end is stored, which is how record_run_end keeps a second end from
// overwriting the first.
constexpr std::string_view kOpenRunSql = "SELECT workspace_id FROM terminals WHERE id = ?1 AND ended_at IS NULL";
constexpr std::string_view kRecordExitSql =
    "UPDATE terminals SET ended_at = ?1, exit_code = ?2, end_reason = 'exited'\n"
    "WHERE id = ?3";

// Has to be upper case: is_scrubbed_env_name raises the letters of the name and compares them with
// these as they stand.
constexpr std::array<std::string_view, 4> kScrubbedPrefixes{"ZEPHALT_", "WEBVIEW2_", "COREWEBVIEW2_",
                                                            "WEBKIT_INSPECTOR"};

}  // namespace

// ---------------------------------------------------------------- records

nlohmann::ordered_json TerminalRecord::serialize() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id;
  json["workspaceId"] = workspace_id;
  json["shellId"] = shell_id;
  json["title"] = title;
  json["position"] = position;
  json["status"] = std::string(enum_name(status));
  // Unset values are written as null instead of being left out, so the object has the same members
  // in every state.
  json["startedAt"] = started_at ? nlohmann::ordered_json(*started_at) : nlohmann::ordered_json(nullptr);
  json["endedAt"] = ended_at ? nlohmann::ordered_json(*ended_at) : nlohmann::ordered_json(nullptr);
  json["exitCode"] = exit_code ? nlohmann::ordered_json(*exit_code) : nlohmann::ordered_json(nullptr);
  return json;
}

ZepError terminal_not_found_error() { return not_found_error("terminal"); }

// The clauses follow the table name directly and must bring their own leading space, as in " WHERE
// id = ?1".
std::string terminal_select_sql(std::string_view clauses) {
  std::string sql = "SELECT ";
  sql.append(kTerminalColumns).append(" FROM terminals").append(clauses);
  return sql;
}

// Reads columns by index, so kTerminalColumns and these numbers must change together. The end and
// its reason are read first because they decide where the status and the exit code come from.
Result<TerminalRecord> terminal_from_row(const Row& row, const TerminalRegistry& registry) {
  TerminalRecord record;
  record.id = ZEP_TRY(row.text(0));
  record.ended_at = ZEP_TRY(row.optional_text(6));
  const std::optional<std::string> end_reason = ZEP_TRY(row.optional_text(8));
  if (!record.ended_at) {
    record.status = registry.run_state(record.id);
    // A shell that ended while its end could not be recorded yet shows the code it ended with.
    if (record.status == TerminalStatus::Exited) record.exit_code = registry.exit_code(record.id);
  } else {
    // Any other reason, 'app_closed' or none at all, counts as ended by the application.
    record.status = end_reason == "exited" ? TerminalStatus::Exited : TerminalStatus::EndedByApp;
  }
  record.workspace_id = ZEP_TRY(row.text(1));
  record.shell_id = ZEP_TRY(row.text(2));
  record.title = ZEP_TRY(row.text(3));
  record.position = ZEP_TRY(row.int64(4));
  record.started_at = ZEP_TRY(row.optional_text(5));
  // For an open run the code came from the registry above and must not be replaced by the column.
  if (record.ended_at) record.exit_code = ZEP_TRY(row.optional_int64(7));
  return record;
}

Result<TerminalRecord> get_terminal(Connection& conn, const TerminalRegistry& registry, std::string_view id) {
  static const std::string kSelectByIdSql = terminal_select_sql(" WHERE id = ?1");
  auto found = ZEP_TRY(
      conn.query_optional(kSelectByIdSql, {id}, [&](const Row& row) { return terminal_from_row(row, registry); }));
  if (!found) return fail(terminal_not_found_error());
  return std::move(*found);
}

Result<std::int64_t> next_terminal_position(Connection& conn, std::string_view workspace_id) {
  return conn.query_one(kNextPositionSql, {workspace_id}, [](const Row& row) { return row.int64(0); });
}

// Clears the workspace's reference first, so that it does not point at a deleted row. Opens no
// transaction: a caller who needs both statements to hold together brings one, as record_exit_once
// does.
Status delete_terminal_record(Connection& conn, std::string_view id) {
  ZEP_TRY(conn.execute(kClearActiveSql, {id}));
  ZEP_TRY(conn.execute(kDeleteTerminalSql, {id}));
  return {};
}

// Returns the number of rows closed. It serves both ends of a session: preflight closes runs left
// open by an earlier one, and shutdown closes those still running.
Result<std::int64_t> close_stale_terminals(Connection& conn) {
  // The update would fail on a schema without this table, so that case is answered with 0.
  const std::int64_t exists = ZEP_TRY(conn.query_one(kTableExistsSql, {}, [](const Row& row) { return row.int64(0); }));
  if (exists == 0) return std::int64_t{0};
  return conn.execute(kCloseStaleSql, {now_timestamp()});
}

// ---------------------------------------------------------------- registry

TerminalRegistry::~TerminalRegistry() {
  // Set before any session is stopped, so that an exit handler set off by a stop finds the flag
  // and records nothing.
  shutting_down_.store(true);
  // The map is swapped out under the lock and the sessions are stopped after it is released, so a
  // stop does not run with the mutex held.
  Map<Entry> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [id, entry] : sessions) {
    if (entry.session) entry.session->stop();
  }
}

// fetch_add returns the old value, so adding 1 gives the number just reached; concurrent callers
// get different numbers.
std::uint64_t TerminalRegistry::next_generation() noexcept { return generation_counter_.fetch_add(1) + 1; }

SessionHandle TerminalRegistry::get(std::string_view terminal_id) const {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(terminal_id);
  return found == sessions_.end() ? nullptr : found->second.session;
}

std::optional<std::uint64_t> TerminalRegistry::generation(std::string_view terminal_id) const {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(terminal_id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.generation;
}

void TerminalRegistry::insert(std::string terminal_id, std::uint64_t generation, SessionHandle session) {
  // Declared before the lock and therefore destroyed after it: if this was the last handle to the
  // old session, that session is torn down with the mutex already free.
  SessionHandle replaced;
  std::lock_guard lock(sessions_mutex_);
  // try_emplace leaves an existing entry alone, so the two assignments below serve both a new
  // terminal and a restarted one.
  auto [it, inserted] = sessions_.try_emplace(std::move(terminal_id), Entry{generation, nullptr});
  replaced = std::exchange(it->second.session, std::move(session));
  it->second.generation = generation;
}

// Ends the attachments before the session leaves the map. detach_all releases its own mutex before
// the next one is locked, so the two are not held together.
SessionHandle TerminalRegistry::take(std::string_view terminal_id) {
  detach_all(terminal_id);
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(terminal_id);
  if (found == sessions_.end()) return nullptr;
  SessionHandle session = std::move(found->second.session);
  sessions_.erase(found);
  return session;
}

// Removes the session only if it still belongs to the given run; a newer one stays in place.
// Unlike take, it leaves the attachments alone.
SessionHandle TerminalRegistry::take_generation(std::string_view terminal_id, std::uint64_t generation) {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(terminal_id);
  if (found == sessions_.end() || found->second.generation != generation) return nullptr;
  SessionHandle session = std::move(found->second.session);
  sessions_.erase(found);
  return session;
}

// Meant for a row without a recorded end. If no session is registered for it, its shell is not
// running under this registry, and it shows as ended by the application.
TerminalStatus TerminalRegistry::run_state(std::string_view terminal_id) const {
  SessionHandle session = get(terminal_id);
  if (!session) return TerminalStatus::EndedByApp;
  return session->exit_state().exited ? TerminalStatus::Exited : TerminalStatus::Running;
}

// Empty while the shell runs and for an unknown terminal, so a code is given only for a shell that
// has ended.
std::optional<std::int64_t> TerminalRegistry::exit_code(std::string_view terminal_id) const {
  SessionHandle session = get(terminal_id);
  if (!session) return std::nullopt;
  const pty::PtyExitState exit = session->exit_state();
  if (!exit.exited) return std::nullopt;
  return static_cast<std::int64_t>(exit.code);
}

void TerminalRegistry::mark_closing(std::string terminal_id, std::string workspace_id) {
  std::lock_guard lock(closing_mutex_);
  closing_.insert_or_assign(std::move(terminal_id), ClosingMark{std::move(workspace_id), false});
}

// The exit check and the mark share one hold of the mutex that closing_workspace also takes, so an
// exit handler can't read the marks between the two. On false no mark was set, and the caller is
// dealing with a shell that has already ended.
bool TerminalRegistry::mark_closing_unless_exited(std::string terminal_id, std::string workspace_id,
                                                  const pty::PtySession& session) {
  std::lock_guard lock(closing_mutex_);
  if (session.exit_state().exited) return false;
  closing_.insert_or_assign(std::move(terminal_id), ClosingMark{std::move(workspace_id), false});
  return true;
}

// Gives back the workspace stored with the mark, or nothing if there was no mark. Waiters are told
// after the mutex is released, so a woken one does not run straight into it.
std::optional<std::string> TerminalRegistry::unmark_closing(std::string_view terminal_id) {
  std::string workspace_id;
  {
    std::lock_guard lock(closing_mutex_);
    auto found = closing_.find(terminal_id);
    if (found == closing_.end()) return std::nullopt;
    // Moved out first, since the erase destroys the mark.
    workspace_id = std::move(found->second.workspace_id);
    closing_.erase(found);
  }
  closing_changed_.notify_all();
  return workspace_id;
}

// A deferred mark does not count as closing, although it is still in the map.
bool TerminalRegistry::is_closing(std::string_view terminal_id) const {
  std::lock_guard lock(closing_mutex_);
  auto found = closing_.find(terminal_id);
  return found != closing_.end() && !found->second.deferred;
}

bool TerminalRegistry::is_close_deferred(std::string_view terminal_id) const {
  std::lock_guard lock(closing_mutex_);
  auto found = closing_.find(terminal_id);
  return found != closing_.end() && found->second.deferred;
}

// Also answers for a deferred mark, which is how a later recording attempt still learns that the
// row is to be deleted.
std::optional<std::string> TerminalRegistry::closing_workspace(std::string_view terminal_id) const {
  std::lock_guard lock(closing_mutex_);
  auto found = closing_.find(terminal_id);
  if (found == closing_.end()) return std::nullopt;
  return found->second.workspace_id;
}

// Ends the wait without removing the mark: wait_until_not_closing returns, while closing_workspace
// still finds the entry.
void TerminalRegistry::defer_closing(std::string_view terminal_id) {
  {
    std::lock_guard lock(closing_mutex_);
    auto found = closing_.find(terminal_id);
    if (found == closing_.end()) return;
    found->second.deferred = true;
  }
  closing_changed_.notify_all();
}

// True once the mark is gone or deferred, at once if there was none; false if the deadline passes
// first. The condition is checked on each wake because the notification is shared by all
// terminals. Don't wait while holding the database lock: the exit handler needs it before it can
// lift the mark.
bool TerminalRegistry::wait_until_not_closing(std::string_view terminal_id,
                                              std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(closing_mutex_);
  return closing_changed_.wait_until(lock, deadline, [&] {
    auto found = closing_.find(terminal_id);
    return found == closing_.end() || found->second.deferred;
  });
}

std::uint64_t TerminalRegistry::next_attachment_id() noexcept { return attachment_counter_.fetch_add(1) + 1; }

void TerminalRegistry::add_attachment(std::uint64_t attachment_id, TerminalAttachment attachment) {
  // Destroyed after the lock for the same reason as in insert.
  TerminalAttachment replaced;
  std::lock_guard lock(attachments_mutex_);
  auto [it, inserted] = attachments_.try_emplace(attachment_id);
  replaced = std::exchange(it->second, std::move(attachment));
}

// Takes the attachment out under the lock and unsubscribes after releasing it. False means the id
// is unknown, for instance on a second detach.
bool TerminalRegistry::detach(std::uint64_t attachment_id) {
  TerminalAttachment removed;
  {
    std::lock_guard lock(attachments_mutex_);
    auto found = attachments_.find(attachment_id);
    if (found == attachments_.end()) return false;
    removed = std::move(found->second);
    attachments_.erase(found);
  }
  if (removed.session) removed.session->unsubscribe(removed.subscriber_id);
  return true;
}

void TerminalRegistry::detach_all(std::string_view terminal_id) {
  // erase returns the next position, so the loop steps forward by itself only when it keeps an
  // entry.
  std::lock_guard lock(attachments_mutex_);
  for (auto it = attachments_.begin(); it != attachments_.end();) {
    if (it->second.terminal_id == terminal_id) {
      if (it->second.session) it->second.session->unsubscribe(it->second.subscriber_id);
      it = attachments_.erase(it);
    } else {
      ++it;
    }
  }
}

// Empties the registry and hands the sessions over without stopping them; that is left to the
// caller, as shutdown does. A handle in the result may be null.
std::vector<SessionHandle> TerminalRegistry::drain() {
  {
    // Outlives the lock, so the attachments are destroyed after the mutex is free.
    std::unordered_map<std::uint64_t, TerminalAttachment> dropped;
    std::lock_guard lock(attachments_mutex_);
    dropped.swap(attachments_);
  }
  std::vector<SessionHandle> sessions;
  std::lock_guard lock(sessions_mutex_);
  sessions.reserve(sessions_.size());
  for (auto& [id, entry] : sessions_) sessions.push_back(std::move(entry.session));
  sessions_.clear();
  return sessions;
}

// ---------------------------------------------------------------- input and shells

Status write_terminal_input(TerminalRegistry& registry, std::string_view terminal_id, std::string_view bytes) {
  ZEP_TRY(require_valid_id(terminal_id));
  // Input of exactly the limit still passes. The size is checked before the session is looked up,
  // so oversized input gets this error even for an ended terminal.
  if (bytes.size() > kMaxTerminalInput) {
    return fail(ZepError(ErrorKind::Validation, "input_too_large", "That input is too large to send to the terminal."));
  }
  const ZepError not_running(ErrorKind::Terminal, "terminal_not_running",
                             "This terminal has ended. Restart it to continue.");
  SessionHandle session = registry.get(terminal_id);
  if (!session) return fail(not_running);
  auto written = session->write(bytes);
  if (written) return {};
  // Busy is the one write failure worth repeating. The others are reported like a missing session,
  // as a terminal that has ended.
  if (written.error().kind() == pty::PtyError::Kind::Busy) {
    return fail(ZepError(ErrorKind::Terminal, "terminal_busy",
                         "The terminal isn't reading input right now. Try again in a moment.")
                    .retryable());
  }
  return fail(not_running);
}

bool is_scrubbed_env_name(std::string_view name) noexcept {
  if (!is_valid_utf8(name)) return false;
  for (std::string_view prefix : kScrubbedPrefixes) {
    // A name shorter than the prefix can't start with it, and skipping it keeps the index below in
    // range. A name equal to the prefix matches.
    if (name.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) {
      char c = name[i];
      // Raises ASCII letters only, independent of the locale: "zephalt_x" matches "ZEPHALT_".
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == prefix[i];
    }
    if (same) return true;
  }
  return false;
}

std::vector<std::string> scrubbed_env_names() {
  std::vector<std::string> names = platform::env_names();
  // The condition is negated because erase_if removes what it matches, while the names to scrub
  // are to be kept.
  std::erase_if(names, [](const std::string& name) { return !is_scrubbed_env_name(name); });
  return names;
}

// ---------------------------------------------------------------- starting a shell

Result<TerminalStart> start_terminal_session(CoreRuntime& core, Connection& conn, std::string_view terminal_id,
                                             std::string_view workspace_id, const std::filesystem::path& root,
                                             const pty::ShellInfo& shell, std::uint16_t cols, std::uint16_t rows) {
  // Neither registers the session nor publishes the event; both go back to the caller in
  // TerminalStart. No transaction is opened here either, so a caller who wants the row and its
  // event to succeed or fail together has to hold one.
  pty::PtySpawnSpec launch;
  launch.program = shell.program;
  launch.args = shell.args;
  launch.cwd = root;
  launch.env = {{"TERM", "xterm-256color"},
                {"COLORTERM", "truecolor"},
                {"TERM_PROGRAM", "Zephalt"},
                {"TERM_PROGRAM_VERSION", core.config().app_version}};
  launch.env_remove = scrubbed_env_names();
  launch.cols = cols;
  launch.rows = rows;

  // The handler goes to the session, and the runtime's registry holds sessions; a strong pointer
  // here could keep the runtime alive through its own registry.
  std::weak_ptr<CoreRuntime> weak = core.weak_handle();
  // Taken before the spawn because the handler captures it, and the shell may end before this
  // function returns. The id is copied into a string since the handler outlives the view.
  const std::uint64_t generation = core.terminals().next_generation();
  pty::PtyExitHandler on_exit = [weak = std::move(weak), id = std::string(terminal_id), generation](
                                    pty::PtyExitState exit) { record_terminal_exit(weak, id, generation, exit); };

  auto spawned = pty::PtySession::spawn(std::move(launch), std::move(on_exit));
  if (!spawned) {
    return fail(ZepError(ErrorKind::Terminal, "terminal_start_failed", "Zephalt couldn't start that shell.")
                    .with_cause(std::move(spawned).error()));
  }
  SessionHandle session = std::move(*spawned);

  // The shell is running from here on, so each failure below stops it first; otherwise it would
  // run on without a recorded start.
  if (auto marked = conn.execute(kMarkStartedSql, {now_timestamp(), terminal_id}); !marked) {
    session->stop();
    return fail(std::move(marked).error());
  }
  auto appended = events::EventStore::append_for_workspace(
      conn, workspace_id, events::ShellStarted{std::string(terminal_id), shell.id, shell.name});
  if (!appended) {
    session->stop();
    return fail(std::move(appended).error());
  }
  return TerminalStart{std::move(session), generation, std::move(*appended)};
}

// ---------------------------------------------------------------- recording the end

Result<std::optional<events::EventEnvelope>> record_run_end(Connection& conn, std::string_view terminal_id,
                                                            const pty::PtyExitState& exit) {
  // An empty result is a success: the run already has an end or the row is gone, and there is
  // nothing to publish. The update and the event rely on the caller's transaction to hold
  // together.
  auto open = ZEP_TRY(conn.query_optional(kOpenRunSql, {terminal_id}, [](const Row& row) { return row.text(0); }));
  if (!open) return std::optional<events::EventEnvelope>();
  const auto code = static_cast<std::int64_t>(exit.code);
  ZEP_TRY(conn.execute(kRecordExitSql, {now_timestamp(), code, terminal_id}));
  const std::string id(terminal_id);
  // The event type follows exit.success and not the code itself. The last argument is false here
  // and true where record_exit_once finishes a requested close.
  if (exit.success) {
    return std::optional(
        ZEP_TRY(events::EventStore::append_for_workspace(conn, *open, events::ShellCompleted{id, code, false})));
  }
  return std::optional(ZEP_TRY(events::EventStore::append_for_workspace(conn, *open, events::ShellFailed{id, code})));
}

namespace {

// Done means that no further attempt is needed, which includes ends that are dropped on purpose;
// Failed asks for another attempt.
enum class ExitRecord : std::uint8_t { Done, Failed };

// One attempt at recording the run's end; `first` for the attempt the shell's end itself makes,
// which logs as an end is logged, where a later attempt logs only its success.
ExitRecord record_exit_once(const std::weak_ptr<CoreRuntime>& weak, const std::string& terminal_id,
                            std::uint64_t generation, pty::PtyExitState exit, bool first) {
  // The runtime is held for the length of one attempt. If it is already gone, there is nothing
  // left to record into.
  std::shared_ptr<CoreRuntime> core = weak.lock();
  if (!core || core->terminals().is_shutting_down()) return ExitRecord::Done;
  TerminalRegistry& registry = core->terminals();
  // A database that stopped taking writes for good (moved away, damaged) takes no later attempt;
  // the next start records the open run as ended with the application.
  if (!first && core->database_failure()) return ExitRecord::Done;

  bool failed = false;
  {
    DbLock db = core->lock_db();
    // Checked again under the lock: shutdown sets the flag before it takes the lock to record
    // its stop, so an end that gets the lock after that records nothing.
    if (registry.is_shutting_down()) return ExitRecord::Done;
    // A different generation means that the terminal was started again, and this end must not
    // close the new run. A terminal without an entry passes, since its session may have been taken
    // out of the registry already.
    if (auto current = registry.generation(terminal_id); current && *current != generation) {
      if (first) log::debug(kTerminalsLogTarget, "terminal.stale_exit_ignored", {{"terminal_id", terminal_id}});
      return ExitRecord::Done;
    }

    // A closing mark is read here but taken away only once the end is recorded: a close whose
    // recording fails is deferred, and a later attempt finds the mark again.
    const std::optional<std::string> closing_workspace = registry.closing_workspace(terminal_id);
    const auto code = static_cast<std::int64_t>(exit.code);

    // Filled inside the transaction but published only after the commit, so listeners don't hear
    // of an end that was not stored.
    std::optional<events::EventEnvelope> appended;
    // Inside this lambda ZEP_TRY returns from the lambda alone, so every failure, the commit's
    // included, ends up in recorded and is handled below.
    Status recorded = [&]() -> Status {
      auto tx = ZEP_TRY(Transaction::begin(*db));
      // A requested close deletes the row and counts as completed whatever the exit code, since
      // being stopped is the expected end. Otherwise the row stays and receives its end.
      if (closing_workspace) {
        ZEP_TRY(delete_terminal_record(*db, terminal_id));
        appended = ZEP_TRY(events::EventStore::append_for_workspace(*db, *closing_workspace,
                                                                    events::ShellCompleted{terminal_id, code, true}));
      } else {
        appended = ZEP_TRY(record_run_end(*db, terminal_id, exit));
      }
      return tx.commit();
    }();

    if (recorded) {
      if (closing_workspace) {
        // Removed before the mark is lifted, so a waiter woken by unmark_closing no longer finds
        // the old session.
        SessionHandle released = registry.take_generation(terminal_id, generation);
        registry.unmark_closing(terminal_id);
      }
      if (appended) core->events().publish(*appended);
      if (!first) log::info(kTerminalsLogTarget, "terminal.exit_recorded_late", {{"terminal_id", terminal_id}});
    } else if (first) {
      failed = true;
      log::error(kTerminalsLogTarget, "terminal.exit_record_failed", {{"error", recorded.error().full_text()}});
      // The shell is gone either way: a waiting close ends, and the window hears that an end
      // waits to be recorded.
      if (closing_workspace) registry.defer_closing(terminal_id);
      registry.note_unrecorded_end();
    } else {
      failed = true;
    }
  }
  // Logged for the first attempt whether or not the recording worked, and after the database lock
  // is released.
  if (first) {
    log::info(kTerminalsLogTarget, "terminal.exited",
              {{"terminal_id", terminal_id}, {"code", exit.code}, {"killed", exit.killed}});
  }
  return failed ? ExitRecord::Failed : ExitRecord::Done;
}

}  // namespace

// True means that the end is still unrecorded and the caller has to arrange the later attempts.
bool watch_terminal_exit(const std::weak_ptr<CoreRuntime>& weak, const std::string& terminal_id,
                         std::uint64_t generation, pty::PtyExitState exit) {
  return record_exit_once(weak, terminal_id, generation, exit, true) == ExitRecord::Failed;
}

// Blocks its thread until the end is recorded or dropped. The loop also finishes when the runtime
// is gone or shutting down, when the database has failed for good, or when a newer run has
// replaced this one.
void record_terminal_exit(const std::weak_ptr<CoreRuntime>& weak, const std::string& terminal_id,
                          std::uint64_t generation, pty::PtyExitState exit) {
  if (!watch_terminal_exit(weak, terminal_id, generation, exit)) return;
  std::chrono::milliseconds pause = kExitRecordFirstPause;
  do {
    // Sleeps without a lock and with only the weak handle, so a waiting retry does not hold up
    // shutdown or the runtime's destruction.
    std::this_thread::sleep_for(pause);
    // Doubles up to the limit: a first pause of 100 ms and a limit of 500 ms would give 100, 200,
    // 400, 500, 500.
    pause = std::min(pause * 2, kExitRecordPauseLimit);
  } while (record_exit_once(weak, terminal_id, generation, exit, false) == ExitRecord::Failed);
}

}  // namespace zephalt::core
