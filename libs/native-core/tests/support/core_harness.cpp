/*
 * Supports tests that run a real core: it starts one on a given folder, seeds rows, reads back
 * events and log records, and winds down the shells. Seeding and reading go straight to SQL or to
 * the log files. Shells end in their own time, so the shutdown helper polls the database through a
 * shared wait loop instead of sleeping for a fixed time. Database file helpers abort the process
 * on an SQLite failure.
 */
#include "support/core_harness.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/platform/host.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/events/store.hpp"
#include "zephalt/core/migrations.hpp"
#include "zephalt/core/setup.hpp"

namespace zephalt::testing {

// The level is set before logging starts. If starting fails, guard_ stays empty and the destructor
// has nothing to release.
LogCapture::LogCapture(const std::filesystem::path& dir) : dir_(dir) {
  ::setenv("ZEPHALT_LOG", "debug", 1);
  auto guard = core::log::init_logging(dir_);
  if (guard) guard_ = std::move(*guard);
}

LogCapture::~LogCapture() {
  if (guard_) guard_->release();
}

// Flushes first so that buffered records reach the files, then reads them in path order. A folder
// that can't be opened gives an empty list, because the error code overload doesn't throw.
std::vector<nlohmann::json> LogCapture::records() const {
  core::log::flush_for_testing();
  std::vector<nlohmann::json> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions off, a broken line becomes a discarded value that is still kept, which is
      // why the filters below test is_object.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
  return out;
}

std::vector<nlohmann::json> LogCapture::named(std::string_view event) const {
  std::vector<nlohmann::json> out;
  for (auto& record : records()) {
    if (record.is_object() && record["fields"].value("event", "") == event) out.push_back(record);
  }
  return out;
}

// Ties the subscription to this object's lifetime. The bus must outlive it, since the destructor
// calls the bus to unsubscribe.
BusSubscription::BusSubscription(core::events::EventBus& bus, core::events::EventCallback callback)
    : bus_(bus), id_(bus.subscribe(std::move(callback))) {}

BusSubscription::~BusSubscription() { (void)bus_.unsubscribe(id_); }

std::vector<nlohmann::json> terminal_records(const std::vector<nlohmann::json>& records, std::string_view event,
                                             std::string_view terminal_id) {
  std::vector<nlohmann::json> out;
  for (const auto& record : records) {
    // Indexing a const JSON object with a missing key is undefined, so the key is checked first.
    if (!record.is_object() || !record.contains("fields")) continue;
    const auto& fields = record["fields"];
    if (fields.value("event", "") == event && fields.value("terminal_id", "") == terminal_id) out.push_back(record);
  }
  return out;
}

// Both lookups answer with nothing, so the result doesn't depend on the environment or account of
// the machine running the tests.
pty::ShellLookup no_shells_lookup() {
  pty::ShellLookup lookup;
  lookup.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  lookup.account_shell = []() -> std::optional<std::string> { return std::nullopt; };
  return lookup;
}

core::Result<std::shared_ptr<core::CoreRuntime>> start_test_core(const std::filesystem::path& data_dir) {
  ZEP_TRY(core::create_data_dir(data_dir));
  return core::start_core(data_dir, "1.4.2-test", core::ReleaseChannel::Beta);
}

// Returns events in seq order. A failed query gives an empty list, the same as an empty table.
std::vector<StoredEvent> all_events(core::Connection& conn) {
  auto rows = conn.query_all("SELECT seq, type, payload, workspace_id FROM events ORDER BY seq", {},
                             [](const core::Row& row) -> core::Result<StoredEvent> {
                               StoredEvent event;
                               event.seq = ZEP_TRY(row.int64(0));
                               event.type = ZEP_TRY(row.text(1));
                               // ordered_json keeps the payload's keys in their stored order, so a
                               // dump can be compared as text.
                               event.payload = nlohmann::ordered_json::parse(ZEP_TRY(row.text(2)));
                               event.workspace_id = ZEP_TRY(row.optional_text(3));
                               return event;
                             });
  return rows ? *rows : std::vector<StoredEvent>{};
}

std::vector<StoredEvent> all_events(core::CoreRuntime& core) {
  core::DbLock db = core.lock_db();
  return all_events(*db);
}

// Copies through SQLite's backup interface rather than copying the file, so committed pages still
// in the write-ahead log are included.
void backup_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  sqlite3* source = nullptr;
  sqlite3* dest = nullptr;
  if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_open_v2(to.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(source, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
  if (backup == nullptr) std::abort();
  // Passing -1 copies all remaining pages in one step. The step result is checked as well as the
  // finish result, because finish can report OK after a step that stopped on a busy database.
  const int stepped = sqlite3_backup_step(backup, -1);
  if (sqlite3_backup_finish(backup) != SQLITE_OK || stepped != SQLITE_DONE) std::abort();
  sqlite3_close(dest);
  sqlite3_close(source);
}

// Leaves the written data in the write-ahead log. Turning off automatic checkpoints keeps commits
// from moving it into the main file, and the setting made before closing keeps the last close from
// doing so.
void write_into_log(const std::filesystem::path& database, std::string_view sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  const std::string text = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; " + std::string(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) std::abort();
  sqlite3_close(db);
}

std::vector<std::string> event_types(const std::vector<StoredEvent>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.type);
  return types;
}

// Creates a workspace row only when no id is passed; root is unused otherwise.
SeededTerminal seed_terminal(core::Connection& conn, const std::filesystem::path& root,
                             std::optional<std::string> workspace_id) {
  SeededTerminal seeded;
  const std::string now = core::now_timestamp();
  if (workspace_id) {
    seeded.workspace_id = *workspace_id;
  } else {
    seeded.workspace_id = core::new_id();
    conn.execute("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES (?1, ?2, ?3, ?4, ?4)",
                 {seeded.workspace_id, root.filename().string(), root.string(), now})
        .value();
  }
  seeded.terminal_id = core::new_id();
  // The subquery puts the terminal last in its workspace: with no rows it gives -1 + 1 = 0, and
  // with positions 0 and 1 it gives 2.
  conn.execute(
          "INSERT INTO terminals (id, workspace_id, shell_id, title, position, created_at, started_at) "
          "VALUES (?1, ?2, 'sh', 'sh', (SELECT COALESCE(MAX(position), -1) + 1 FROM terminals WHERE workspace_id = "
          "?2), "
          "?3, ?3)",
          {seeded.terminal_id, seeded.workspace_id, now})
      .value();
  return seeded;
}

// A missing row counts as ended, while a failed query doesn't. The query yields 1 while ended_at
// is null and 0 once it is set.
bool end_recorded(core::CoreRuntime& core, const std::string& terminal_id) {
  core::DbLock db = core.lock_db();
  auto open = db->query_optional("SELECT ended_at IS NULL FROM terminals WHERE id = ?1", {terminal_id},
                                 [](const core::Row& row) { return row.int64(0); });
  return open && (!*open || **open == 0);
}

// Collects ids under the lock, then releases it before stopping and waiting, since end_recorded
// takes the same lock. The caller must hold the only lasting copy of the pointer, or the final
// wait runs out and the result is false.
bool stop_shells_and_settle(const std::shared_ptr<core::CoreRuntime>& core) {
  std::vector<std::string> running;
  {
    core::DbLock db = core->lock_db();
    auto open = db->query_all("SELECT id FROM terminals WHERE ended_at IS NULL", {},
                              [](const core::Row& row) { return row.text(0); });
    if (open) running = std::move(*open);
  }
  // Only terminals with a session are waited for. A seeded row has no shell whose exit would set
  // its end time.
  std::vector<std::string> stopped;
  for (const auto& id : running) {
    if (core::SessionHandle session = core->terminals().get(id)) {
      session->stop();
      stopped.push_back(id);
    }
  }
  // After shutdown the exit handlers record nothing.
  bool settled = core->shutdown_done() || eventually([&] {
                   return std::all_of(stopped.begin(), stopped.end(),
                                      [&](const std::string& id) { return end_recorded(*core, id); });
                 });
  // The wait stands first so that it runs even when settled is false.
  return eventually([&] { return core.use_count() == 1; }) && settled;
}

// Calls done about every 10 milliseconds for up to 120 seconds, with one last call after the
// deadline. The condition must therefore bear repeated calls.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pty::ShellInfo script_shell(std::string script) {
  pty::ShellInfo shell("sh", "sh", "/bin/sh", {"-c", std::move(script)});
  shell.is_default = true;
  return shell;
}

// Matches the marker against each command line under /proc and skips this process. Arguments there
// are separated by null bytes, so the marker must lie within one argument. A process that exits
// during the scan reads as empty and doesn't match.
std::vector<int> processes_with_marker(std::string_view marker) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string cmdline = text.str();
    if (cmdline.find(marker) == std::string::npos) continue;
    // A zombie waiting for its parent no longer runs anything.
    std::ifstream stat(entry.path() / "stat");
    std::string stat_line;
    std::getline(stat, stat_line);
    // The process name may itself contain spaces or parentheses, so the last one is the anchor. In
    // "42 (sh) Z 1" it sits at index 6 and the state at index 8.
    const auto close = stat_line.rfind(')');
    if (close != std::string::npos && close + 2 < stat_line.size() && stat_line[close + 2] == 'Z') continue;
    found.push_back(pid);
  }
  return found;
}

}  // namespace zephalt::testing
