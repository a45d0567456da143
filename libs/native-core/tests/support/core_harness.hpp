#pragma once
// Helpers for tests that run a whole core: a started core on a fresh data folder, the log records
// written so far, the recorded events, terminal rows, and waiting for something to happen.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/log.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/pty/shells.hpp"

namespace zephalt::testing {

// Sets ZEPHALT_LOG=debug and installs the log in `dir` for the lifetime of the value.
class LogCapture {
 public:
  explicit LogCapture(const std::filesystem::path& dir);
  ~LogCapture();
  // Every record written so far (waits for the writer first).
  [[nodiscard]] std::vector<nlohmann::json> records() const;
  // The records with this "event" field.
  [[nodiscard]] std::vector<nlohmann::json> named(std::string_view event) const;

 private:
  std::filesystem::path dir_;
  std::optional<core::log::LogWriterGuard> guard_;
};

// A subscription to an event bus for the life of the value (which the bus outlives). The bus calls
// its subscribers under its lock, so once the value is gone no callback runs: the callback may hold
// references to what the test owns even while shells of the test are still ending on other threads.
class BusSubscription {
 public:
  BusSubscription(core::events::EventBus& bus, core::events::EventCallback callback);
  ~BusSubscription();
  BusSubscription(const BusSubscription&) = delete;
  BusSubscription& operator=(const BusSubscription&) = delete;

 private:
  core::events::EventBus& bus_;
  std::uint64_t id_;
};

// The log records naming this terminal: those with this "event" field whose "terminal_id" field
// is the terminal's. The log is process-wide, so a shell of an earlier test may still log here.
[[nodiscard]] std::vector<nlohmann::json> terminal_records(const std::vector<nlohmann::json>& records,
                                                           std::string_view event, std::string_view terminal_id);

// A ShellLookup that finds nothing.
[[nodiscard]] pty::ShellLookup no_shells_lookup();

// Opens, migrates and starts a core on the data folder (taking its lock).
[[nodiscard]] core::Result<std::shared_ptr<core::CoreRuntime>> start_test_core(const std::filesystem::path& data_dir);

// Every event in the log, oldest first, as (type, payload JSON object in page order).
struct StoredEvent {
  std::int64_t seq;
  std::string type;
  nlohmann::ordered_json payload;
  std::optional<std::string> workspace_id;
};
[[nodiscard]] std::vector<StoredEvent> all_events(core::Connection& conn);
[[nodiscard]] std::vector<StoredEvent> all_events(core::CoreRuntime& core);
[[nodiscard]] std::vector<std::string> event_types(const std::vector<StoredEvent>& events);

// A consistent copy of a database file that may be in use, made as a backup tool makes one
// (SQLite's online backup): the copy holds every committed change and no write-ahead log.
void backup_database(const std::filesystem::path& from, const std::filesystem::path& to);
// Runs `sql` on the database file through a connection of its own, then closes that connection
// without the checkpoint of a last close: the change stays in the file's write-ahead log beside it,
// as a process that ended before its checkpoint leaves it.
void write_into_log(const std::filesystem::path& database, std::string_view sql);

// Inserts a workspace row for `root` and a terminal row (started, open run) of it; gives the ids.
struct SeededTerminal {
  std::string workspace_id;
  std::string terminal_id;
};
[[nodiscard]] SeededTerminal seed_terminal(core::Connection& conn, const std::filesystem::path& root,
                                           std::optional<std::string> workspace_id = std::nullopt);

// Whether the end of the terminal's last run is in the database: its row has an end or is gone.
// A shell's end is handled after its process is gone, on the session's wait thread.
[[nodiscard]] bool end_recorded(core::CoreRuntime& core, const std::string& terminal_id);

// Stops every shell the core still runs and waits until the end of each is recorded and every
// exit handler has let go of the core, so that nothing of a test's shells runs on into the state
// the test is tearing down or into the next test. False when that did not happen in time.
bool stop_shells_and_settle(const std::shared_ptr<core::CoreRuntime>& core);

// Polls until `done` holds or 20 seconds passed; gives the last answer.
bool eventually(const std::function<bool()>& done);

// A shell that runs `script` with /bin/sh -c.
[[nodiscard]] pty::ShellInfo script_shell(std::string script);

// The process ids whose command line contains `marker` (this process excluded).
[[nodiscard]] std::vector<int> processes_with_marker(std::string_view marker);

}  // namespace zephalt::testing
