// Event log throughput, each figure next to a bare SQLite baseline measured in the same run on a
// database with the same settings (synchronous NORMAL, foreign keys on, write-ahead log):
//   1. appends per second, one event per transaction, vs a bare insert of the same row in its own transaction;
//   2. one large batch of events in one transaction, its envelopes kept for the bus, vs the same bare
//      inserts in one transaction, each row made as any caller makes it (a fresh identifier, the time,
//      the payload's text), and the store's appends alone (envelopes not kept) against the same bare
//      figure, each with the memory it held at its peak; also the batch against bare rows all made
//      before the timing starts;
//   3. paging the history (500 newest first) over 1,000,000 rows, at the head and at a deep cursor, vs
//      the bare page query (the same SQL) with the decoding a caller needs: the columns copied out and
//      the payload parsed as JSON.
// Usage: bench_events [history rows (default 1000000)] [single appends (default 20000)]
//        bench_events --loop batch|plain|page [rounds (default 20)]: one loop of the store alone, for a profiler
//        (the 100,000-event batch with envelopes kept, the same without, or the first page over 100,000 rows).

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/core/events/bus.hpp"
#include "zephalt/core/events/store.hpp"
#include "zephalt/core/events/writer.hpp"
#include "zephalt/core/migrations.hpp"

using namespace zephalt::core;
using namespace zephalt::core::events;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kInsert =
    "INSERT INTO events (id, type, version, occurred_at, source, workspace_id, thread_id, mission_id, "
    "provider_id, request_id, payload) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
#define BENCH_EVENT_COLUMNS                                                                                \
  "SELECT seq, id, type, version, occurred_at, source, workspace_id, thread_id, mission_id, provider_id, " \
  "request_id, payload FROM events "
constexpr const char* kFirstPage = BENCH_EVENT_COLUMNS "ORDER BY seq DESC LIMIT ?1";
constexpr const char* kPageBefore = BENCH_EVENT_COLUMNS "WHERE seq < ?1 ORDER BY seq DESC LIMIT ?2";
#undef BENCH_EVENT_COLUMNS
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
  // The same row with what any caller makes for each event first: a fresh identifier, the time,
  // and the payload's text.
  void insert_made() {
    const std::string id = new_id();
    occurred_at = now_timestamp();
    payload.clear();
    payload.append(R"({"name":")").append("zephalt").append(R"(","workspaceId":")").append(kWorkspaceId).append("\"}");
    insert(id);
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

// One row of the bare page as a caller holds it: the texts copied out, the payload parsed.
struct BareRow {
  std::int64_t seq = 0;
  std::int64_t version = 0;
  std::array<std::optional<std::string>, 10> texts;
  nlohmann::json payload;
};

BareRow bare_row(sqlite3_stmt* stmt) {
  BareRow row;
  row.seq = sqlite3_column_int64(stmt, 0);
  row.version = sqlite3_column_int64(stmt, 3);
  std::size_t slot = 0;
  for (int c = 1; c < 11; ++c) {
    if (c == 3) continue;
    if (sqlite3_column_type(stmt, c) != SQLITE_NULL) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      row.texts[slot].emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    }
    ++slot;
  }
  const auto* payload = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 11));
  row.payload = nlohmann::json::parse(
      std::string_view(payload, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 11))), nullptr, false);
  return row;
}

// The process's peak resident memory (VmHWM) in KiB.
long peak_rss_kb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

// Gives freed memory back and starts a new peak at the present resident memory, which it returns.
long reset_peak_rss_kb() {
  malloc_trim(0);
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
  return peak_rss_kb();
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

// The store's batch: `count` events in one transaction, their envelopes kept for the bus.
void store_batch(Connection& conn, EventBus& bus, std::size_t count) {
  check(
      write_transaction(conn, bus,
                        [&](EventBatch& batch) -> Status {
                          for (std::size_t i = 0; i < count; ++i) {
                            ZEP_TRY(batch.append_for_workspace(kWorkspaceId, WorkspaceOpened{kWorkspaceId, "zephalt"}));
                          }
                          return {};
                        }),
      "batch");
}

// The store's appends alone in one transaction, nothing kept.
void plain_batch(Connection& conn, std::size_t count) {
  auto tx = check(Transaction::begin(conn), "begin");
  for (std::size_t i = 0; i < count; ++i) {
    (void)check(EventStore::append_for_workspace(conn, kWorkspaceId, WorkspaceOpened{kWorkspaceId, "zephalt"}),
                "append");
  }
  check(tx.commit(), "commit");
}

void fill_history(Connection& conn, std::size_t rows) {
  const auto ids = fresh_ids(rows);
  BareInserter bare(conn.raw());
  exec(conn.raw(), "BEGIN DEFERRED");
  for (const auto& id : ids) bare.insert(id);
  exec(conn.raw(), "COMMIT");
}

// One loop of the store, `rounds` times, with nothing else around it.
int profile_loop(std::string_view loop, int rounds, const std::filesystem::path& root, EventBus& bus) {
  Connection conn = open_fresh(root / "profile");
  std::size_t sink = 0;
  if (loop == "page") fill_history(conn, 100'000);
  for (int round = 0; round < rounds; ++round) {
    if (loop == "batch") {
      store_batch(conn, bus, 100'000);
    } else if (loop == "plain") {
      plain_batch(conn, 100'000);
    } else if (loop == "page") {
      for (int page = 0; page < 50; ++page) sink += check(EventStore::recent(conn, 500, std::nullopt), "recent").size();
    } else {
      std::fprintf(stderr, "bench_events: no loop named %.*s\n", static_cast<int>(loop.size()), loop.data());
      return 2;
    }
  }
  std::printf("%s: %d rounds, %zu events read\n", std::string(loop).c_str(), rounds, sink);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--loop") {
    const auto root = std::filesystem::temp_directory_path() /
                      ("zephalt-bench-events-" + std::to_string(Clock::now().time_since_epoch().count()));
    EventBus bus;
    (void)bus.subscribe([](const EventEnvelope&) { return true; });
    const int status = profile_loop(argv[2], argc > 3 ? std::atoi(argv[3]) : 20, root, bus);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
  }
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

  // 2. One large batch in one transaction, three rounds of each side in turn (the best of each kept,
  // so a busy moment of the machine does not decide the ratio), with the memory each side held at
  // its peak above what the process held before it.
  {
    double store_s = 1e9, plain_s = 1e9, bare_s = 1e9, ready_s = 1e9;
    long store_kb = 0, plain_kb = 0;
    for (int round = 0; round < 3; ++round) {
      const std::string n = std::to_string(round);
      {
        Connection conn = open_fresh(root / ("batch-store-" + n));
        const long before = reset_peak_rss_kb();
        const auto start = Clock::now();
        store_batch(conn, bus, batch_size);
        store_s = std::min(store_s, seconds_since(start));
        store_kb = std::max(store_kb, peak_rss_kb() - before);
      }
      {
        Connection conn = open_fresh(root / ("batch-bare-" + n));
        BareInserter bare(conn.raw());
        const auto start = Clock::now();
        exec(conn.raw(), "BEGIN DEFERRED");
        for (std::size_t i = 0; i < batch_size; ++i) bare.insert_made();
        exec(conn.raw(), "COMMIT");
        bare_s = std::min(bare_s, seconds_since(start));
      }
      {
        Connection conn = open_fresh(root / ("batch-ready-" + n));
        const auto ids = fresh_ids(batch_size);
        BareInserter bare(conn.raw());
        const auto start = Clock::now();
        exec(conn.raw(), "BEGIN DEFERRED");
        for (const auto& id : ids) bare.insert(id);
        exec(conn.raw(), "COMMIT");
        ready_s = std::min(ready_s, seconds_since(start));
      }
      // Where the gap of the batch goes: the store's own appends without keeping the envelopes for
      // publication, against the same bare figure.
      {
        Connection conn = open_fresh(root / ("batch-plain-" + n));
        const long before = reset_peak_rss_kb();
        const auto start = Clock::now();
        plain_batch(conn, batch_size);
        plain_s = std::min(plain_s, seconds_since(start));
        plain_kb = std::max(plain_kb, peak_rss_kb() - before);
      }
    }
    const double n = static_cast<double>(batch_size);
    report("appends, 100000 events in one transaction", n / store_s, n / bare_s, "ev/s");
    std::printf("%-44s aim: ratio at least 0.80; peak memory held %.1f MB\n", "", store_kb / 1024.0);
    report("  the same, envelopes not kept", n / plain_s, n / bare_s, "ev/s");
    std::printf("%-44s peak memory held %.1f MB; envelopes kept / not kept %.3f\n", "", plain_kb / 1024.0,
                plain_s / store_s);
    report("  envelopes kept, bare rows made beforehand", n / store_s, n / ready_s, "ev/s");
  }

  // 3. Paging over a long history: the store's page next to the bare page query (the same SQL texts
  // as the store's) with the decoding any caller needs: every column copied out of the row and the
  // payload parsed as JSON.
  {
    Connection conn = open_fresh(root / "history");
    {
      const auto fill_start = Clock::now();
      fill_history(conn, history_rows);
      std::printf("history of %zu rows written in %.2f s\n", history_rows, seconds_since(fill_start));
    }
    sqlite3_stmt* first_page = nullptr;
    sqlite3_stmt* page_before = nullptr;
    if (sqlite3_prepare_v2(conn.raw(), kFirstPage, -1, &first_page, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(conn.raw(), kPageBefore, -1, &page_before, nullptr) != SQLITE_OK)
      die("prepare", sqlite3_errmsg(conn.raw()));
    std::size_t sink = 0;
    const auto bare_page = [&](std::optional<std::int64_t> before) {
      sqlite3_stmt* page = before ? page_before : first_page;
      if (before) {
        sqlite3_bind_int64(page, 1, *before);
        sqlite3_bind_int64(page, 2, 500);
      } else {
        sqlite3_bind_int64(page, 1, 500);
      }
      std::vector<BareRow> rows;
      rows.reserve(500);
      while (sqlite3_step(page) == SQLITE_ROW) rows.push_back(bare_row(page));
      sqlite3_reset(page);
      sink += rows.size();
    };
    const auto store_page = [&](std::optional<std::int64_t> before) {
      sink += check(EventStore::recent(conn, 500, before), "recent").size();
    };

    const std::int64_t deep = static_cast<std::int64_t>(history_rows / 10);
    for (const auto& [label, cursor] : {std::pair<const char*, std::optional<std::int64_t>>{"first page", std::nullopt},
                                        {"deep cursor (10% from the oldest)", deep}}) {
      store_page(cursor);  // warm the cache
      bare_page(cursor);
      const long before = reset_peak_rss_kb();
      const double store_s = mean_seconds([&] { store_page(cursor); });
      const long store_kb = peak_rss_kb() - before;
      const double bare_s = mean_seconds([&] { bare_page(cursor); });
      std::printf("%-44s store %9.1f us/page   bare %9.1f us/page   ratio %.3f (bare time / store time)\n",
                  (std::string("recent 500, ") + label).c_str(), store_s * 1e6, bare_s * 1e6, bare_s / store_s);
      std::printf("%-44s aim: ratio at least 0.50; peak memory held %.1f MB\n", "", store_kb / 1024.0);
    }
    sqlite3_finalize(first_page);
    sqlite3_finalize(page_before);
    if (sink == 0) std::printf("(nothing read)\n");
  }

  std::printf("events published to the bus: %zu\n", published);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
