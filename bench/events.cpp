// Event log throughput, each figure next to a bare SQLite baseline measured in the same run on a
// database with the same settings (synchronous NORMAL, foreign keys on, write-ahead log):
//   1. appends per second, one event per transaction, vs a bare insert of the same row in its own transaction;
//   2. one large batch of events in one transaction, vs the same bare inserts in one transaction, and
//      the store's appends alone (envelopes not kept for publishing) against the same bare figure;
//   3. paging the history (500 newest first) over 1,000,000 rows, at the head and at a deep cursor,
//      vs the bare page query reading the same columns.
// Usage: bench_events [history rows (default 1000000)] [single appends (default 20000)]

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zephalt/core/db.hpp"
#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/events/store.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/ids.hpp"
#include "zephalt/core/migrations.hpp"
#include "zephalt/core/time.hpp"

using namespace zephalt::core;
using namespace zephalt::core::events;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInsert =
    "INSERT INTO events (id, type, version, occurred_at, source, workspace_id, thread_id, mission_id, "
    "provider_id, request_id, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr const char* kPage =
    "SELECT seq, id, type, version, occurred_at, source, workspace_id, thread_id, mission_id, provider_id, "
    "request_id, payload FROM events WHERE (?1 IS NULL OR seq < ?1) ORDER BY seq DESC LIMIT ?2";
constexpr const char* kWorkspaceId = "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b";

void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench_events: %s: %s\n", what, detail.c_str());
  std::exit(1);
}

template <typename T>
T check(Result<T> result, const char* what) {
  if (!result) die(what, result.error().full_text());
  return std::move(*result);
}
void check(Status status, const char* what) {
  if (!status) die(what, status.error().full_text());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Connection open_fresh(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  Connection conn = check(open_database(folder / "zephalt.db"), "open");
  (void)check(run_migrations(conn, folder / "backups"), "migrate");
  check(set_wal_journal(conn), "wal");
  return conn;
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    die(sql, text);
  }
}

// The row the store writes for a "workspace.opened" event, with a fresh identifier each time.
struct BareInserter {
  sqlite3* db;
  sqlite3_stmt* stmt = nullptr;
  std::string occurred_at = now_timestamp();
  std::string payload = R"({"name":"zephalt","workspaceId":")" + std::string(kWorkspaceId) + "\"}";

  explicit BareInserter(sqlite3* handle) : db(handle) {
    if (sqlite3_prepare_v2(db, kInsert, -1, &stmt, nullptr) != SQLITE_OK) die("prepare", sqlite3_errmsg(db));
  }
  ~BareInserter() { sqlite3_finalize(stmt); }
  void insert(const std::string& id) {
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "workspace.opened", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 3, 1);
    sqlite3_bind_text(stmt, 4, occurred_at.data(), static_cast<int>(occurred_at.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, "core", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, kWorkspaceId, -1, SQLITE_STATIC);
    for (int i = 7; i <= 10; ++i) sqlite3_bind_null(stmt, i);
    sqlite3_bind_text(stmt, 11, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) die("insert", sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
};

std::vector<std::string> fresh_ids(std::size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ids.push_back(new_id());
  return ids;
}

void report(const char* name, double store_rate, double bare_rate, const char* unit) {
  std::printf("%-44s store %12.0f %s   bare %12.0f %s   ratio %.3f\n", name, store_rate, unit, bare_rate, unit,
              store_rate / bare_rate);
}

// Mean time of one call: at least 3 calls, then more until about a second has passed (at most 200).
template <typename F>
double mean_seconds(F&& call) {
  const auto start = Clock::now();
  int rounds = 0;
  while (rounds < 3 || (rounds < 200 && seconds_since(start) < 1.0)) {
    call();
    ++rounds;
  }
  return seconds_since(start) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t history_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::size_t single_appends = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20'000;
  const std::size_t batch_size = 100'000;

  const auto root = std::filesystem::temp_directory_path() /
                    ("zephalt-bench-events-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::printf("event log benchmark in %s\n", root.c_str());

  EventBus bus;
  std::size_t published = 0;
  (void)bus.subscribe([&published](const EventEnvelope&) {
    ++published;
    return true;
  });

  // 1. One event per transaction.
  {
    Connection store_conn = open_fresh(root / "single-store");
    const auto start = Clock::now();
    for (std::size_t i = 0; i < single_appends; ++i) {
      check(write_transaction(
                store_conn, bus,
                [](EventBatch& batch) -> Status {
                  ZEP_TRY(batch.append_for_workspace(kWorkspaceId, WorkspaceOpened{kWorkspaceId, "zephalt"}));
                  return {};
                }),
            "append");
    }
    const double store_rate = static_cast<double>(single_appends) / seconds_since(start);

    Connection bare_conn = open_fresh(root / "single-bare");
    const auto ids = fresh_ids(single_appends);
    BareInserter bare(bare_conn.raw());
    const auto bare_start = Clock::now();
    for (const auto& id : ids) {
      exec(bare_conn.raw(), "BEGIN DEFERRED");
      bare.insert(id);
      exec(bare_conn.raw(), "COMMIT");
    }
    const double bare_rate = static_cast<double>(single_appends) / seconds_since(bare_start);
    report("appends, one event per transaction", store_rate, bare_rate, "ev/s");
  }

  // 2. One large batch in one transaction.
  {
    Connection store_conn = open_fresh(root / "batch-store");
    const auto start = Clock::now();
    check(write_transaction(
              store_conn, bus,
              [&](EventBatch& batch) -> Status {
                for (std::size_t i = 0; i < batch_size; ++i) {
                  ZEP_TRY(batch.append_for_workspace(kWorkspaceId, WorkspaceOpened{kWorkspaceId, "zephalt"}));
                }
                return {};
              }),
          "batch");
    const double store_rate = static_cast<double>(batch_size) / seconds_since(start);

    Connection bare_conn = open_fresh(root / "batch-bare");
    const auto ids = fresh_ids(batch_size);
    BareInserter bare(bare_conn.raw());
    const auto bare_start = Clock::now();
    exec(bare_conn.raw(), "BEGIN DEFERRED");
    for (const auto& id : ids) bare.insert(id);
    exec(bare_conn.raw(), "COMMIT");
    const double bare_rate = static_cast<double>(batch_size) / seconds_since(bare_start);
    report("appends, 100000 events in one transaction", store_rate, bare_rate, "ev/s");

    // Where the gap of the batch goes: the store's own appends without keeping the envelopes for
    // publication, against the same bare figure. What remains between the two lines is holding
    // 100,000 envelopes in memory until the commit.
    Connection plain_conn = open_fresh(root / "batch-plain");
    auto tx = check(Transaction::begin(plain_conn), "begin");
    const auto plain_start = Clock::now();
    for (std::size_t i = 0; i < batch_size; ++i) {
      (void)check(EventStore::append_for_workspace(plain_conn, kWorkspaceId, WorkspaceOpened{kWorkspaceId, "zephalt"}),
                  "append");
    }
    check(tx.commit(), "commit");
    const double plain_rate = static_cast<double>(batch_size) / seconds_since(plain_start);
    report("  the same, envelopes not kept", plain_rate, bare_rate, "ev/s");
  }

  // 3. Paging over a long history.
  {
    Connection conn = open_fresh(root / "history");
    {
      const auto ids = fresh_ids(history_rows);
      BareInserter bare(conn.raw());
      const auto fill_start = Clock::now();
      exec(conn.raw(), "BEGIN DEFERRED");
      for (const auto& id : ids) bare.insert(id);
      exec(conn.raw(), "COMMIT");
      std::printf("history of %zu rows written in %.2f s\n", history_rows, seconds_since(fill_start));
    }
    sqlite3_stmt* page = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), kPage, -1, &page, nullptr) != SQLITE_OK)
      die("prepare", sqlite3_errmsg(conn.raw()));
    std::size_t sink = 0;
    const auto bare_page = [&](std::optional<std::int64_t> before) {
      if (before) {
        sqlite3_bind_int64(page, 1, *before);
      } else {
        sqlite3_bind_null(page, 1);
      }
      sqlite3_bind_int64(page, 2, 500);
      while (sqlite3_step(page) == SQLITE_ROW) {
        for (int c = 0; c < 12; ++c) sink += static_cast<std::size_t>(sqlite3_column_bytes(page, c));
      }
      sqlite3_reset(page);
    };
    const auto store_page = [&](std::optional<std::int64_t> before) {
      sink += check(EventStore::recent(conn, 500, before), "recent").size();
    };

    const std::int64_t deep = static_cast<std::int64_t>(history_rows / 10);
    for (const auto& [label, cursor] : {std::pair<const char*, std::optional<std::int64_t>>{"first page", std::nullopt},
                                        {"deep cursor (10% from the oldest)", deep}}) {
      store_page(cursor);  // warm the cache
      const double store_s = mean_seconds([&] { store_page(cursor); });
      const double bare_s = mean_seconds([&] { bare_page(cursor); });
      std::printf("%-44s store %9.1f us/page   bare %9.1f us/page   ratio %.3f (bare time / store time)\n",
                  (std::string("recent 500, ") + label).c_str(), store_s * 1e6, bare_s * 1e6, bare_s / store_s);
    }
    sqlite3_finalize(page);
    if (sink == 0) std::printf("(nothing read)\n");
  }

  std::printf("events published to the bus: %zu\n", published);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
