#pragma once
// The database connection: opening "zephalt.db" with its settings, statements with positional
// parameters and typed column reads, batches, the transaction guard and the checkpoint.
//
// One connection serves the whole process; whoever holds it serialises every use (the core
// runtime's connection lock). Every SQLite failure comes back as ZepError::from_sqlite:
// "database_busy" (retryable) for SQLITE_BUSY / SQLITE_LOCKED, "disk_full" / "disk_read_only"
// (retryable) for a disk without space or one that takes no writes, "database_error" otherwise,
// including what this layer detects itself (no row where one was required, a column of the wrong
// type, a wrong number of parameters, a second statement in a one-statement text).
//
// Write pattern of every changing operation:
//   auto tx = ZEP_TRY(Transaction::begin(conn));   // "BEGIN DEFERRED"
//   ZEP_TRY(conn.execute("INSERT ...", {a, b}));
//   ZEP_TRY(tx.commit());                           // "COMMIT"
// Leaving the scope without a successful commit rolls back.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zephalt::core {

// One positional parameter: a text, a 64-bit integer or null (an absent optional value).
class SqlParam {
 public:
  SqlParam(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  SqlParam(std::nullopt_t) noexcept {}  // NOLINT
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) SqlParam(I value)
  noexcept : value_(static_cast<std::int64_t>(value)) {}                          // NOLINT
  SqlParam(std::string_view text) noexcept : value_(text) {}                      // NOLINT
  SqlParam(const char* text) noexcept : value_(std::string_view(text)) {}         // NOLINT
  SqlParam(const std::string& text) noexcept : value_(std::string_view(text)) {}  // NOLINT
  SqlParam(const std::optional<std::string>& text) noexcept {                     // NOLINT
    if (text) value_ = std::string_view(*text);
  }
  SqlParam(std::optional<std::string_view> text) noexcept {  // NOLINT
    if (text) value_ = *text;
  }
  template <std::integral I>
  requires(!std::same_as<I, bool>) SqlParam(std::optional<I> value)
  noexcept {  // NOLINT
    if (value) value_ = static_cast<std::int64_t>(*value);
  }

  using Value = std::variant<std::monostate, std::int64_t, std::string_view>;
  [[nodiscard]] const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};

using SqlParams = std::initializer_list<SqlParam>;

// The current row of a stepping statement; valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  [[nodiscard]] int column_count() const noexcept;
  [[nodiscard]] bool is_null(int column) const noexcept;
  [[nodiscard]] Result<std::int64_t> int64(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_int64(int column) const;
  [[nodiscard]] Result<std::string> text(int column) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class StatementCache;

// A prepared statement: finalised with the value, or, when it was lent by its connection's cache,
// reset, its parameters cleared and given back to the cache.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> lender) noexcept
      : db_(db), stmt_(stmt), lender_(std::move(lender)) {}
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        stmt_(std::exchange(other.stmt_, nullptr)),
        lender_(std::move(other.lender_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1..?N (texts copied); the number given must equal the statement's parameter count.
  [[nodiscard]] Status bind(SqlParams params) { return bind_texts(params, true); }
  // One step: true when a row is available (read it with row()), false when done.
  [[nodiscard]] Result<bool> step();
  [[nodiscard]] Row row() const noexcept { return Row(stmt_); }
  // Back to the start, parameters kept.
  void reset() noexcept;
  [[nodiscard]] int parameter_count() const noexcept;
  [[nodiscard]] sqlite3_stmt* raw() const noexcept { return stmt_; }

 private:
  friend class Connection;
  // Without copying, the texts must outlive every step until the statement is released; the
  // connection's one-call helpers bind so, as their parameters live for the whole call.
  [[nodiscard]] Status bind_texts(SqlParams params, bool copy);
  void release() noexcept;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> lender_;
};

// True once the connection found its database file unsafe to write: a statement met damage in it
// (SQLITE_CORRUPT or SQLITE_NOTADB), or the file was moved, replaced or deleted under it (a sync
// or restore tool renaming a copy over it). From then on the connection writes nothing: a
// statement that would change the file fails with "database_error" before it runs; reads and
// ROLLBACK still run; its close checkpoints nothing. Safe from any thread without the
// connection's lock. (A file found moved gets its write-ahead log copied into it once, through the
// connection's own handle of that file and never by the path: see set_wal_journal.)
//
// Whether the file moved is asked of SQLite (SQLITE_FCNTL_HAS_MOVED, one stat of the path) when a
// statement fails, and after a commit (a COMMIT, or a write in autocommit) at most once a second
// per connection; the commit that finds the move answers "database_error" rather than success.
[[nodiscard]] bool connection_damaged(sqlite3* db) noexcept;
// The error every write of such a connection answers (what start-up would give for that file);
// nothing while the connection writes.
[[nodiscard]] std::optional<ZepError> connection_stop_error(sqlite3* db);

// The "database_error" for a failure the database code detects itself (no SQLite result code).
[[nodiscard]] ZepError database_error(std::string_view detail);
// The "database_error" of a connection that met a damaged file: what every later write answers.
[[nodiscard]] ZepError database_damaged_error();
// The "database_error" of a connection whose file was moved, replaced or deleted under it.
[[nodiscard]] ZepError database_moved_error();
// True for the error of a one-row read that found no row (so a caller can give its own "not found").
[[nodiscard]] bool is_no_row_error(const ZepError& error) noexcept;

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db);
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)),
        cache_(std::move(other.cache_)),
        busy_timeout_ms_(other.busy_timeout_ms_) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens a file with the given SQLite open flags, extended result codes on and the busy
  // time-out set. No pragmas run here (open_database adds them).
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags, int busy_timeout_ms);

  [[nodiscard]] bool is_open() const noexcept { return db_ != nullptr; }
  // See connection_damaged.
  [[nodiscard]] bool damaged() const noexcept { return connection_damaged(db_); }
  // Asks now whether the file was moved, replaced or deleted under the connection (one stat of its
  // path); when it was, the connection stops writing as a commit that found it would. For a
  // connection left idle, whose commits never ask. The caller holds the connection's lock.
  [[nodiscard]] bool check_moved() noexcept;
  [[nodiscard]] sqlite3* raw() const noexcept { return db_; }
  // Closes the connection (statements still alive are finalised by their owners).
  void close() noexcept;

  // Prepares exactly one statement; a text holding a second statement is refused. The statement
  // comes from the connection's cache of recently used texts when it holds an idle one, and goes
  // back there when released (a text already in use is prepared afresh).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // Runs a statement that returns no rows; gives the number of rows it changed.
  [[nodiscard]] Result<std::int64_t> execute(std::string_view sql, SqlParams params = {});
  // Prepares and steps every statement of the text once, in order (rows are not read).
  [[nodiscard]] Status execute_batch(std::string_view sql);

  // Exactly one row, mapped; no row is "database_error" (see is_no_row_error).
  template <typename F>
  [[nodiscard]] auto query_one(std::string_view sql, SqlParams params, F&& map)
      -> Result<typename std::invoke_result_t<F&, const Row&>::value_type>;
  // The first row, mapped, or nothing when there is none.
  template <typename F>
  [[nodiscard]] auto query_optional(std::string_view sql, SqlParams params, F&& map)
      -> Result<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>>;
  // Every row, mapped, in order.
  template <typename F>
  [[nodiscard]] auto query_all(std::string_view sql, SqlParams params, F&& map)
      -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>>;

  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  // True while an explicit transaction is open (sqlite3_get_autocommit gives 0).
  [[nodiscard]] bool in_transaction() const noexcept;
  void set_busy_timeout(int milliseconds) noexcept;
  // The wait the last set_busy_timeout (or the open) gave.
  [[nodiscard]] int busy_timeout() const noexcept { return busy_timeout_ms_; }
  // The connection's current error as a ZepError (from_sqlite of its extended code and message).
  [[nodiscard]] ZepError last_error() const;

 private:
  [[nodiscard]] Result<Statement> prepare_bound(std::string_view sql, SqlParams params);
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  int busy_timeout_ms_ = 0;
};

// Transaction guard: begin ("BEGIN DEFERRED"), commit ("COMMIT"); released without a successful
// commit it rolls back when SQLite still has the transaction open (an error of that ROLLBACK is
// ignored).
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), done_(other.done_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] Status commit();
  // Rolls back now (what the destructor would do).
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& conn) noexcept : conn_(&conn) {}
  Connection* conn_;
  bool done_ = false;
};

// Busy time-out of every connection the system opens.
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the database file (creating its folder with parents, owner-only, and the file itself
// owner-only): flags READWRITE | CREATE | NOMUTEX, extended result codes, busy time-out 5000 ms,
// "PRAGMA synchronous='NORMAL'", "PRAGMA foreign_keys='ON'" read back as 1.
// Errors: "data_dir_unavailable" (Filesystem) when the folder cannot be created;
// "foreign_keys_unavailable" (Database); the converted SQLite error otherwise.
[[nodiscard]] Result<Connection> open_database(const std::filesystem::path& path);

// "PRAGMA journal_mode='WAL'", run once after the migrations; the mode it reports is not checked.
// In that mode the connection then notes which files its write-ahead log and index are: once its
// database file is found moved, replaced or deleted (and the path holds another file or none),
// the log is checkpointed into the old file, outside a transaction, and both are removed from
// beside the path while they are still the connection's own, so that neither ever meets the file
// now at the path (a copy renamed over it). A log that came with that file is left alone.
[[nodiscard]] Status set_wal_journal(Connection& conn);

// The size of a write-ahead log's header; a log longer than that holds frames.
inline constexpr std::uint64_t kWalHeaderBytes = 32;
// True when a write-ahead log with frames lies beside the database file: the first read of the
// next connection replays it into the file (after an unclean end, or a log that is not the file's
// own).
[[nodiscard]] bool has_log_to_replay(const std::filesystem::path& database);
// "PRAGMA quick_check": the whole file is read. A damaged file fails with "database_error" whose
// cause names the first finding ("the database file is damaged: ..."); the connection then writes
// nothing more, its close included, so the file and its log stay as they were found.
[[nodiscard]] Status check_intact(Connection& conn);

// "PRAGMA wal_checkpoint(TRUNCATE);" as a batch (run once at shutdown).
[[nodiscard]] Status checkpoint(Connection& conn);

// ---- templates ----

template <typename F>
auto Connection::query_one(std::string_view sql, SqlParams params, F&& map)
    -> Result<typename std::invoke_result_t<F&, const Row&>::value_type> {
  Statement stmt = ZEP_TRY(prepare_bound(sql, params));
  bool has_row = ZEP_TRY(stmt.step());
  if (!has_row) return fail(database_error("Query returned no rows"));
  return map(static_cast<const Row&>(stmt.row()));
}

template <typename F>
auto Connection::query_optional(std::string_view sql, SqlParams params, F&& map)
    -> Result<std::optional<typename std::invoke_result_t<F&, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Row&>::value_type;
  Statement stmt = ZEP_TRY(prepare_bound(sql, params));
  bool has_row = ZEP_TRY(stmt.step());
  if (!has_row) return std::optional<T>();
  const Row row = stmt.row();
  T value = ZEP_TRY(map(row));
  return std::optional<T>(std::move(value));
}

template <typename F>
auto Connection::query_all(std::string_view sql, SqlParams params, F&& map)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<F&, const Row&>::value_type;
  Statement stmt = ZEP_TRY(prepare_bound(sql, params));
  std::vector<T> rows;
  while (ZEP_TRY(stmt.step())) {
    const Row row = stmt.row();
    rows.push_back(ZEP_TRY(map(row)));
  }
  return rows;
}

}  // namespace zephalt::core
