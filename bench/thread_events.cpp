// Applying an agent's events to its thread: a realistic turn (status, streamed deltas, the
// completed message, a tool call requested, started and completed, a changed file, usage, the
// turn's end) goes through the session's queue and the thread's worker into the database, one
// transaction per event that writes. The baseline writes the same rows and events in the same
// number of transactions with bare SQLite, cached statements, on a database with the same settings.
// Usage: bench_thread_events [turns (default 2000)]

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/threads/commands.hpp"

#include "thread_bed.hpp"

using namespace zephalt;
using Clock = std::chrono::steady_clock;
namespace ev = providers::event;

namespace {

// Both sides depend on this: the worker's run emits this many deltas of 60 characters, and the
// baseline stores one text of the same length, 20 * 60 = 1200.
constexpr int kDeltasPerTurn = 20;
// Must match the number of tx calls in a turn of bare_sqlite; it only scales the printed figures,
// so nothing notices when the two drift apart.
constexpr int kWritesPerTurn = 8;

void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench_thread_events: %s: %s\n", what, detail.c_str());
  std::exit(1);
}

// Takes the value out of a result. die ends the process, so the dereference is reached only when
// there is a value.
template <typename T>
T check(core::Result<T> result, const char* what) {
  if (!result) die(what, result.error().full_text());
  return std::move(*result);
}
void check(core::Status status, const char* what) {
  if (!status) die(what, status.error().full_text());
}

using bench::AllowGate;
using bench::BenchProvider;
using bench::OneWorkspace;

// Both measurements open their database here, which gives them the same schema and settings. The
// folder has to be created before the core starts in it.
std::shared_ptr<core::CoreRuntime> open_core(const std::filesystem::path& folder) {
  check(core::create_data_dir(folder), "data folder");
  return check(core::start_core(folder, "0.0.0-bench", core::ReleaseChannel::Beta), "core");
}

// Gives turns per second from the first emit until the last event has come out at the thread's
// subscriber, so the time covers the applying of the events and not just their queueing.
double through_worker(const std::filesystem::path& folder, int turns) {
  auto core = open_core(folder);
  auto provider = std::make_shared<BenchProvider>();
  auto workspaces = std::make_shared<OneWorkspace>();
  auto providers = std::make_shared<threads::ProviderMap>();
  providers->insert("claude-code", threads::ProviderEntry{std::nullopt, std::nullopt, provider, "Claude Code"});
  auto runtime = threads::ThreadRuntime::make(core, providers, workspaces, std::make_shared<AllowGate>());
  threads::CreateThreadRequest request;
  request.provider_id = "claude-code";
  request.workspace_id = workspaces->workspace.id;
  request.prompt = "Bench";
  const threads::ThreadView thread = check(threads::create_thread(*runtime, request), "create");

  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  (void)runtime->add_stream_subscriber(thread.id, [&](const providers::ThreadEvent& event) {
    // "end" can't be mistaken for a turn's message, whose ids are "m0", "m1" and so on.
    if (auto* m = event.get_if<ev::MessageCompleted>(); m && m->message_id == "end") {
      // The flag changes under the mutex, so the waiting side can't check it, miss the
      // notification and then sleep for good.
      std::lock_guard lock(mutex);
      finished = true;
      done.notify_all();
    }
    return true;
  });

  const std::string delta(60, 'x');
  const auto start = Clock::now();
  for (int turn = 0; turn < turns; ++turn) {
    const std::string n = std::to_string(turn);
    // create_thread has started the session by now, which is what set the sink.
    auto& sink = *provider->sink_;
    sink.emit(ev::Status{core::ThreadStatus::Thinking, "Planning the change"});
    for (int d = 0; d < kDeltasPerTurn; ++d) sink.emit(ev::MessageDelta{"m" + n, delta});
    sink.emit(ev::MessageCompleted{"m" + n, ""});
    sink.emit(ev::ToolRequested{"c" + n, "Bash", "Run npm test"});
    sink.emit(ev::ToolStarted{"c" + n});
    sink.emit(ev::ToolCompleted{"c" + n, true, "42 passed"});
    // The path lies under the bench workspace's root, "/w/bench"; the baseline stores the same
    // file as "src/file0.ts" for turn 0.
    sink.emit(ev::FileChanged{"/w/bench/src/file" + n + ".ts", providers::FileChangeKind::Modified});
    // The last figure is a running total: 0, 1000, 2000 for the first three turns. The baseline's
    // UPDATE adds the 1000 itself.
    sink.emit(ev::Usage{{1200, 340, static_cast<std::uint64_t>(turn) * 1000}});
    sink.emit(ev::TurnCompleted{true});
  }
  // The marker is emitted behind all turns, so its arrival at the subscriber tells that the events
  // before it are through.
  provider->sink_->emit(ev::MessageCompleted{"end", ""});
  std::unique_lock lock(mutex);
  // The condition is checked before sleeping, so a marker that has already arrived doesn't leave
  // this waiting.
  done.wait(lock, [&] { return finished; });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  core->shutdown();
  return turns / seconds;
}

// Prepared statements on a connection that belongs to the core. The list is there so that
// bare_sqlite can finalize them all; nothing here closes the connection.
struct Bare {
  sqlite3* db;
  std::vector<sqlite3_stmt*> statements;
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and used many times.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      die("prepare", sqlite3_errmsg(db));
    }
    statements.push_back(stmt);
    return stmt;
  }
  void run(sqlite3_stmt* stmt, std::initializer_list<std::string> texts) {
    // SQLite numbers parameters from 1, so the first text goes to ?1. SQLITE_TRANSIENT makes
    // SQLite copy it: a binding outlives this call, while the strings in the list don't.
    int i = 1;
    for (const auto& text : texts)
      sqlite3_bind_text(stmt, i++, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    // Rows are read and dropped, so a SELECT costs its full read.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    // Makes the statement ready to run again. The bindings stay, and the next run overwrites them.
    sqlite3_reset(stmt);
  }
};

double bare_sqlite(const std::filesystem::path& folder, int turns) {
  auto core = open_core(folder);
  const std::string thread = core::new_id();
  // The database lock is held until the function returns, so nothing else in this process that
  // takes it can write in between. Declared after the core, it is also released before the core
  // goes.
  auto db = core->lock_db();
  Bare b{db->raw(), {}};
  auto* begin = b.prepare("BEGIN");
  auto* commit = b.prepare("COMMIT");
  auto* insert_thread = b.prepare(
      "INSERT INTO threads (id, name, provider_id, provider_name, workspace_id, workspace_name, cwd, permission_mode, "
      "status, created_at, last_activity_at) VALUES (?1, 'Bench', 'claude-code', 'Claude Code', ?2, 'bench', '/w', "
      "'approve', 'idle', ?3, ?3)");
  // Run before each set_status, so a status change costs a read and a write.
  auto* read_status = b.prepare("SELECT status FROM threads WHERE id = ?1");
  auto* set_status =
      b.prepare("UPDATE threads SET status = ?2, current_activity = ?3, last_activity_at = ?4 WHERE id = ?1");
  auto* touch = b.prepare("UPDATE threads SET last_activity_at = ?2 WHERE id = ?1");
  auto* activity = b.prepare("UPDATE threads SET current_activity = ?2, last_activity_at = ?3 WHERE id = ?1");
  auto* message = b.prepare(
      "INSERT INTO thread_messages (id, thread_id, role, content, provider_message_id, created_at) "
      "VALUES (?1, ?2, 'assistant', ?3, ?4, ?5)");
  auto* tool = b.prepare(
      "INSERT INTO tool_calls (id, thread_id, provider_call_id, tool, summary, status, requested_at) "
      "VALUES (?1, ?2, ?3, 'Bash', 'Run npm test', 'requested', ?4)");
  // COALESCE keeps the first start time if a call is started twice, and the status condition keeps
  // a finished call from going back to running.
  auto* tool_start = b.prepare(
      "UPDATE tool_calls SET status = 'running', started_at = COALESCE(started_at, ?2) WHERE id = ?1 AND status IN "
      "('requested', 'running')");
  auto* tool_done = b.prepare(
      "UPDATE tool_calls SET status = 'completed', result_summary = '42 passed', completed_at = ?2 WHERE id = ?1 AND "
      "status IN ('requested', 'running')");
  // There is one row per thread and path. The turns use different file names, so here the insert
  // is taken and not the update.
  auto* file = b.prepare(
      "INSERT INTO thread_files (thread_id, path, change, changed_at) VALUES (?1, ?2, 'modified', ?3) ON CONFLICT "
      "(thread_id, path) DO UPDATE SET change = excluded.change, changed_at = excluded.changed_at");
  auto* usage = b.prepare(
      "UPDATE threads SET input_tokens = input_tokens + 1200, output_tokens = output_tokens + 340, cost_usd_micros = "
      "cost_usd_micros + 1000 WHERE id = ?1");
  auto* event = b.prepare(
      "INSERT INTO events (id, type, version, occurred_at, source, workspace_id, thread_id, provider_id, payload) "
      "VALUES (?1, ?2, 1, ?3, 'provider', ?4, ?5, 'claude-code', ?6)");
  const std::string workspace = core::new_id();
  // Outside BEGIN and COMMIT, so it commits by itself, before the clock starts. The updates of
  // threads below need this row to exist.
  b.run(insert_thread, {thread, workspace, core::now_timestamp()});
  const std::string text(kDeltasPerTurn * 60, 'x');
  // Adds one event row inside the caller's transaction. The payload is the same for every type, so
  // its "from" and "to" don't follow the status actually set.
  auto record = [&](const char* type, const std::string& now) {
    b.run(event, {core::new_id(), type, now, workspace, thread,
                  R"({"threadId":")" + thread + R"(","from":"idle","to":"thinking","detail":null})"});
  };

  const auto start = Clock::now();
  for (int turn = 0; turn < turns; ++turn) {
    const std::string n = std::to_string(turn);
    // One id per turn links three transactions: the request inserts the row under it, and the
    // start and the completion update that row.
    const std::string tool_id = core::new_id();
    // Runs the body as one transaction. The time is taken once, before BEGIN, so the rows written
    // in it carry the same timestamp.
    auto tx = [&](auto body) {
      const std::string now = core::now_timestamp();
      b.run(begin, {});
      body(now);
      b.run(commit, {});
    };
    tx([&](const std::string& now) {  // status
      b.run(read_status, {thread});
      b.run(set_status, {thread, "thinking", "Planning the change", now});
      record("thread.status_changed", now);
    });
    tx([&](const std::string& now) {  // completed message
      b.run(message, {core::new_id(), thread, text, "m" + n, now});
      b.run(touch, {thread, now});
      record("agent.message", now);
    });
    tx([&](const std::string& now) {  // tool requested
      b.run(tool, {tool_id, thread, "c" + n, now});
      b.run(touch, {thread, now});
      b.run(activity, {thread, "Run npm test", now});
      record("tool.requested", now);
    });
    // A started tool changes two things, the call and the thread's status, so this transaction
    // records two events; the completion below does the same.
    tx([&](const std::string& now) {  // tool started
      b.run(tool_start, {tool_id, now});
      record("tool.started", now);
      b.run(read_status, {thread});
      b.run(set_status, {thread, "running_tool", "Run npm test", now});
      record("thread.status_changed", now);
    });
    tx([&](const std::string& now) {  // tool completed
      b.run(tool_done, {tool_id, now});
      record("tool.completed", now);
      b.run(read_status, {thread});
      // run binds text only, so an absent activity is stored as an empty string here and not as
      // NULL.
      b.run(set_status, {thread, "active", "", now});
      record("thread.status_changed", now);
    });
    tx([&](const std::string& now) {  // file changed
      b.run(file, {thread, "src/file" + n + ".ts", now});
      b.run(touch, {thread, now});
      record("file.modified", now);
    });
    // Usage only raises the counters: it needs no timestamp and records no event, yet it counts as
    // a writing transaction.
    tx([&](const std::string&) { b.run(usage, {thread}); });  // usage
    tx([&](const std::string& now) {                          // turn completed
      b.run(read_status, {thread});
      b.run(set_status, {thread, "idle", "", now});
      record("thread.status_changed", now);
    });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The statements have to go before the core closes its connection, since SQLite won't fully
  // close one that still has prepared statements. The time was taken before this.
  for (auto* stmt : b.statements) sqlite3_finalize(stmt);
  return turns / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 2000;
  // The new id gives each run a folder of its own, so two runs at once don't share a database.
  const auto base = std::filesystem::temp_directory_path() / ("zephalt-bench-threads-" + core::new_id());
  // The two sides run one after the other, each on a fresh database, so they don't compete for the
  // disk.
  const double bare = bare_sqlite(base / "bare", turns);
  const double worker = through_worker(base / "worker", turns);
  std::error_code ec;
  // With an error code given, a failed removal doesn't throw and the results are still printed.
  std::filesystem::remove_all(base, ec);
  const int events = kWritesPerTurn + kDeltasPerTurn + 1;
  std::printf("turns: %d (%d events each, %d of them writing)\n", turns, events, kWritesPerTurn);
  std::printf("bare SQLite:        %9.0f turns/s  %9.0f writing transactions/s\n", bare, bare * kWritesPerTurn);
  std::printf("through the worker: %9.0f turns/s  %9.0f events applied/s\n", worker, worker * events);
  // Both figures are turns per second for the same turns: 700 through the worker against 1000 bare
  // would give 0.70.
  std::printf("ratio worker/bare:  %9.2f (aim: at least 0.70)\n", worker / bare);
  return 0;
}
