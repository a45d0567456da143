#pragma once
// Terminal tabs: the rows of the `terminals` table with the record every terminal command answers,
// the registry of the live shell sessions of this process, keyboard input into a live shell, the
// choice of a shell, the start of a tab's shell and the recording of its end.
//
// A row outlives the shell that runs in it; the status a record shows is derived at every read
// from the row and, while the row's run is open, from the registry. Every start of a shell takes
// a new generation from the registry, and the recording of an exit compares it under the
// connection lock, so the exit of a run that a restart replaced is ignored.
//
// Lock order: the core runtime's connection lock first, then one registry map at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/events/envelope.hpp"
#include "zephalt/core/terminals/pick_shell.hpp"
#include "zephalt/core/vocabulary.hpp"
#include "zephalt/pty/session.hpp"
#include "zephalt/pty/shells.hpp"

namespace zephalt::core {

class CoreRuntime;

enum class TerminalStatus : std::uint8_t { Running, Exited, EndedByApp };

ZEP_ENUM_NAMES(TerminalStatus, "running", "exited", "ended_by_app");

// The columns every query that builds records selects, in this order.
inline constexpr std::string_view kTerminalColumns =
    "id, workspace_id, shell_id, title, position, started_at, ended_at, exit_code, end_reason";

struct TerminalRecord {
  std::string id;
  std::string workspace_id;
  std::string shell_id;
  std::string title;
  std::int64_t position = 0;
  TerminalStatus status = TerminalStatus::EndedByApp;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::int64_t> exit_code;

  // {"id", "workspaceId", "shellId", "title", "position", "status", "startedAt", "endedAt",
  // "exitCode"}; absent values are null.
  [[nodiscard]] nlohmann::ordered_json serialize() const;

  friend bool operator==(const TerminalRecord&, const TerminalRecord&) = default;
};

using SessionHandle = std::shared_ptr<pty::PtySession>;

// One registered output attachment of a page to a session.
struct TerminalAttachment {
  std::string terminal_id;
  SessionHandle session;
  std::uint64_t subscriber_id = 0;
};

// The live sessions of this process, the terminals being closed by the user and the output
// attachments. One per core runtime; every operation may be called from any thread.
class TerminalRegistry {
 public:
  TerminalRegistry() = default;
  // Sets the shutting-down flag, stops every session still registered, and drops the closing
  // and attachment maps without unsubscribing anything.
  ~TerminalRegistry();
  TerminalRegistry(const TerminalRegistry&) = delete;
  TerminalRegistry& operator=(const TerminalRegistry&) = delete;

  // 1 for the first call, then one more each time.
  [[nodiscard]] std::uint64_t next_generation() noexcept;

  [[nodiscard]] SessionHandle get(std::string_view terminal_id) const;
  // The generation the terminal's entry carries, or nothing when it has none.
  [[nodiscard]] std::optional<std::uint64_t> generation(std::string_view terminal_id) const;
  // Stores the pair, replacing (releasing, not stopping) an existing entry.
  void insert(std::string terminal_id, std::uint64_t generation, SessionHandle session);
  // Detaches the terminal's attachments, then removes and gives its session (the caller decides
  // whether to stop it).
  SessionHandle take(std::string_view terminal_id);
  // Removes the entry only when it still carries this generation; gives what was removed.
  SessionHandle take_generation(std::string_view terminal_id, std::uint64_t generation);
  // EndedByApp without an entry, Exited when the entry's shell has ended, else Running.
  [[nodiscard]] TerminalStatus run_state(std::string_view terminal_id) const;
  // The exit code of the entry's shell once it has ended; nothing while it runs or without an entry.
  [[nodiscard]] std::optional<std::int64_t> exit_code(std::string_view terminal_id) const;

  // ---- closing by the user ----
  // A close waits for the exit recording while the mark is pending. When recording the end
  // fails, the mark stays but turns into a deferred one: the waiting close ends (the shell is gone)
  // and the tab is no longer listed, while the recording is tried again until it deletes the row
  // and takes the mark.
  void mark_closing(std::string terminal_id, std::string workspace_id);
  // Under the closing map's lock: marks the terminal when its session's shell has not exited yet.
  // True when it was marked.
  bool mark_closing_unless_exited(std::string terminal_id, std::string workspace_id, const pty::PtySession& session);
  // Removes the mark (pending or deferred); gives the workspace id it kept.
  std::optional<std::string> unmark_closing(std::string_view terminal_id);
  // True while a mark is pending (not once its recording was deferred).
  [[nodiscard]] bool is_closing(std::string_view terminal_id) const;
  // True while the shell of a closed tab has ended and its end waits to be recorded.
  [[nodiscard]] bool is_close_deferred(std::string_view terminal_id) const;
  // The workspace id of a mark, pending or deferred.
  [[nodiscard]] std::optional<std::string> closing_workspace(std::string_view terminal_id) const;
  // Turns a pending mark into a deferred one (nothing happens without a mark).
  void defer_closing(std::string_view terminal_id);
  // Blocks until the terminal has no pending mark (the exit recording took it away or deferred
  // it) or the deadline passes; true when no mark is pending. Woken by unmark_closing and
  // defer_closing; holds the closing map's lock only between wake-ups.
  bool wait_until_not_closing(std::string_view terminal_id, std::chrono::steady_clock::time_point deadline);

  // ---- ends not yet recorded ----
  // Counts the shell ends whose first recording failed; a watcher that sees the count move tells
  // the window, which reads the terminals again (no event can tell it then). Needs no lock.
  void note_unrecorded_end() noexcept { unrecorded_ends_.fetch_add(1, std::memory_order_release); }
  [[nodiscard]] std::uint64_t unrecorded_ends() const noexcept {
    return unrecorded_ends_.load(std::memory_order_acquire);
  }

  // ---- output attachments ----
  [[nodiscard]] std::uint64_t next_attachment_id() noexcept;
  void add_attachment(std::uint64_t attachment_id, TerminalAttachment attachment);
  // Removes the attachment and, after the map's lock is released, unsubscribes it.
  bool detach(std::uint64_t attachment_id);
  // Unsubscribes and removes every attachment of the terminal, under the map's lock.
  void detach_all(std::string_view terminal_id);

  void begin_shutdown() noexcept { shutting_down_.store(true); }
  [[nodiscard]] bool is_shutting_down() const noexcept { return shutting_down_.load(); }
  // Empties the attachments (nothing unsubscribed) and the sessions, giving every session handle.
  [[nodiscard]] std::vector<SessionHandle> drain();

 private:
  struct Entry {
    std::uint64_t generation;
    SessionHandle session;
  };
  struct ClosingMark {
    std::string workspace_id;
    bool deferred = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  template <typename V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  mutable std::mutex sessions_mutex_;
  Map<Entry> sessions_;
  std::atomic<std::uint64_t> generation_counter_{0};
  mutable std::mutex closing_mutex_;
  Map<ClosingMark> closing_;
  // Signalled whenever a mark stops being pending.
  std::condition_variable closing_changed_;
  mutable std::mutex attachments_mutex_;
  std::unordered_map<std::uint64_t, TerminalAttachment> attachments_;
  std::atomic<std::uint64_t> attachment_counter_{0};
  std::atomic<bool> shutting_down_{false};
  std::atomic<std::uint64_t> unrecorded_ends_{0};
};

// ---- rows (each on a connection whose lock the caller holds, inside its transaction if any) ----

// "SELECT <kTerminalColumns> FROM terminals" followed by `clauses`: a query whose rows
// terminal_from_row maps.
[[nodiscard]] std::string terminal_select_sql(std::string_view clauses);
// Maps a row of the record column list.
[[nodiscard]] Result<TerminalRecord> terminal_from_row(const Row& row, const TerminalRegistry& registry);
// The record of a row; none: Validation "not_found" "That terminal no longer exists.".
[[nodiscard]] Result<TerminalRecord> get_terminal(Connection& conn, const TerminalRegistry& registry,
                                                  std::string_view id);
// 0 for a workspace without rows, else one past the highest position in use.
[[nodiscard]] Result<std::int64_t> next_terminal_position(Connection& conn, std::string_view workspace_id);
// Clears the workspace's active terminal when it names this one, then deletes the row.
[[nodiscard]] Status delete_terminal_record(Connection& conn, std::string_view id);
// Records every open run as ended by the application; gives the number of rows changed (0 when the
// table does not exist).
[[nodiscard]] Result<std::int64_t> close_stale_terminals(Connection& conn);

// "That terminal no longer exists." (Validation, "not_found").
[[nodiscard]] ZepError terminal_not_found_error();

inline constexpr std::size_t kMaxTerminalInput = 65536;

// Queues keyboard input for a live shell without waiting. Errors: "invalid_id", "input_too_large",
// "terminal_not_running", "terminal_busy" (retryable).
[[nodiscard]] Status write_terminal_input(TerminalRegistry& registry, std::string_view terminal_id,
                                          std::string_view bytes);

// ---- starting a tab's shell ----

// The names of the process environment that a terminal's shell must not see: those that begin,
// after upper-casing their ASCII letters, with "ZEPHALT_", "WEBVIEW2_", "COREWEBVIEW2_" or
// "WEBKIT_INSPECTOR"; spelled as in the environment, in its order. Read afresh on every call.
[[nodiscard]] std::vector<std::string> scrubbed_env_names();
// The same test for one name.
[[nodiscard]] bool is_scrubbed_env_name(std::string_view name) noexcept;

struct TerminalStart {
  SessionHandle session;
  std::uint64_t generation = 0;
  events::EventEnvelope event;  // "shell.started", appended in the caller's transaction, not published
};

// Starts the tab's shell in the workspace's folder under a new generation, with the exit recording
// bound to it, marks the row started and appends "shell.started". Runs inside the caller's open
// transaction while the caller holds the connection lock; the caller commits, registers the session
// under the generation and publishes the event (and stops the session when its commit fails).
// Errors: Terminal "terminal_start_failed" "Zephalt couldn't start that shell." (the PtyError as
// cause); the database or serialization error of the row update or the append, after which the
// shell has been stopped.
[[nodiscard]] Result<TerminalStart> start_terminal_session(CoreRuntime& core, Connection& conn,
                                                           std::string_view terminal_id, std::string_view workspace_id,
                                                           const std::filesystem::path& root,
                                                           const pty::ShellInfo& shell, std::uint16_t cols,
                                                           std::uint16_t rows);

// ---- recording a shell's end ----

// Records the end of the tab's open run (its row has none yet) with the shell's exit: the row's
// end and code, and "shell.completed" (closed by the user: false) or "shell.failed" appended.
// Inside the caller's transaction, under the connection lock; the caller publishes the event.
// None when the row has no open run.
[[nodiscard]] Result<std::optional<events::EventEnvelope>> record_run_end(Connection& conn,
                                                                          std::string_view terminal_id,
                                                                          const pty::PtyExitState& exit);

// One recording of a run's end. Records the end in the row and the log ("shell.completed" /
// "shell.failed"), deletes the row of a tab being closed by the user, ignores the exit of a run that
// a restart replaced, and does nothing once the runtime is gone or shutting down. When recording
// fails, the row and the session entry stay, a pending closing mark is deferred (the waiting close
// ends) and the registry counts an unrecorded end. True when the end is still to be recorded.
bool watch_terminal_exit(const std::weak_ptr<CoreRuntime>& core, const std::string& terminal_id,
                         std::uint64_t generation, pty::PtyExitState exit);

// The exit handler of one run, called once on the session's wait thread: watch_terminal_exit,
// then, while the end is still to be recorded, again after growing pauses (at most
// kExitRecordPauseLimit), holding neither the runtime nor any lock in between, until it is
// recorded or there is nothing left to record it in (the runtime gone or shutting down, the run
// replaced, the database stopped for good).
void record_terminal_exit(const std::weak_ptr<CoreRuntime>& core, const std::string& terminal_id,
                          std::uint64_t generation, pty::PtyExitState exit);

inline constexpr std::chrono::milliseconds kExitRecordFirstPause{250};
inline constexpr std::chrono::milliseconds kExitRecordPauseLimit{2000};

}  // namespace zephalt::core
