#include "zephalt/core/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zephalt/base/log.hpp"
#include "zephalt/base/platform/fs.hpp"

namespace zephalt::core {
namespace {

constexpr std::string_view kNoRowDetail = "Query returned no rows";

// Why a connection writes nothing more.
enum class WriteStop : std::uint8_t { Damaged, Moved };

constexpr std::string_view kDbLogTarget = "zephalt_core::db";

// The files of a connection in write-ahead-log mode as it opened them: the database file, its
// write-ahead log ("-wal") and the log's index ("-shm"). SQLite holds the log and the index open
// from the first read in that mode until the connection closes, so while it is open no other
// file can have the device and inode noted for them.
struct OwnFiles {
  platform::FileInfo database;
  std::optional<platform::FileInfo> log;
  std::optional<platform::FileInfo> index;
};

// What the database code keeps per connection beside SQLite: whether it stopped writing, when it
// next asks whether its file was moved, and the files it opened. Connections that stopped writing
// are counted so that the common case skips the lock.
struct ConnectionWatch {
  sqlite3* db;
  std::optional<WriteStop> stopped;
  std::chrono::steady_clock::time_point next_move_check{};  // the first commit asks at once
  std::optional<OwnFiles> files;
};
std::mutex g_watch_mutex;
std::vector<ConnectionWatch> g_watches;
std::atomic<std::size_t> g_stopped_count{0};

// How often, at most, a commit asks whether the database file is still where it was opened.
constexpr auto kMoveCheckInterval = std::chrono::seconds(1);

ConnectionWatch& watch_locked(sqlite3* db) {
  auto found = std::ranges::find(g_watches, db, &ConnectionWatch::db);
  if (found != g_watches.end()) return *found;
  return g_watches.emplace_back(ConnectionWatch{db, std::nullopt, {}, std::nullopt});
}

std::filesystem::path main_file(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

std::filesystem::path beside(const std::filesystem::path& database, std::string_view suffix) {
  return database.string() + std::string(suffix);
}

// Once the file at the database's path is another (a copy renamed over it) or none, the log and
// index the connection opened must not stay under the path: at the next open SQLite would apply
// the old file's log to whatever file is there, and another program opening that file now would
// read through them. Each is removed only while it is still the connection's own (a log that came
// with the new file is left alone), and nothing is touched while the path may still hold the
// connection's own file (its status cannot be read). The log is first copied into the old file
// (a checkpoint writes through the connection's own handle of it, never by the path), so that a
// file moved elsewhere keeps every change acknowledged in it; outside a transaction only.
void remove_moved_files(sqlite3* db, const OwnFiles& files) {
  const std::filesystem::path database = main_file(db);
  if (database.empty()) return;
  if (auto now = platform::file_info(database); now ? now->same_file(files.database) : now.error().errnum() != ENOENT) {
    return;
  }
  int frames = -1, copied = -1;
  if (sqlite3_get_autocommit(db) != 0) {
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  }
  std::vector<std::string> removed, kept;
  for (const auto& [suffix, own] : {std::pair{"-wal", files.log}, std::pair{"-shm", files.index}}) {
    if (!own) continue;
    const std::filesystem::path path = beside(database, suffix);
    auto gone = platform::remove_if_same_file(path, *own);
    if (!gone) {
      log::error(kDbLogTarget, "database.moved_files_remove_failed", {{"error", gone.error().display()}});
    } else {
      (*gone ? removed : kept).push_back(path.filename().string());
    }
  }
  log::warn(kDbLogTarget, "database.moved",
            {{"log_copied_to_old_file", frames >= 0 && frames == copied}, {"removed", removed}, {"left", kept}});
}

void note_stop(sqlite3* db, WriteStop why) {
  if (db == nullptr) return;
  std::optional<OwnFiles> files;
  {
    std::lock_guard lock(g_watch_mutex);
    ConnectionWatch& watch = watch_locked(db);
    if (watch.stopped) return;
    watch.stopped = why;
    g_stopped_count.fetch_add(1, std::memory_order_release);
    if (why == WriteStop::Moved) files = watch.files;
  }
  if (files) remove_moved_files(db, *files);
}

std::optional<WriteStop> write_stop(sqlite3* db) noexcept {
  if (db == nullptr || g_stopped_count.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(g_watch_mutex);
  auto found = std::ranges::find(g_watches, db, &ConnectionWatch::db);
  return found != g_watches.end() ? found->stopped : std::nullopt;
}

void forget_watch(sqlite3* db) noexcept {
  std::lock_guard lock(g_watch_mutex);
  auto found = std::ranges::find(g_watches, db, &ConnectionWatch::db);
  if (found == g_watches.end()) return;
  if (found->stopped) g_stopped_count.fetch_sub(1, std::memory_order_release);
  g_watches.erase(found);
}

// The failures that show the file itself is gone bad (SQLITE_CORRUPT or SQLITE_NOTADB, in any
// extended form) or was moved away under the connection (SQLite's own finding, in rollback mode).
void note_failure(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) note_stop(db, WriteStop::Damaged);
  if (rc == SQLITE_READONLY_DBMOVED) note_stop(db, WriteStop::Moved);
}

// Asks SQLite whether the main database file was renamed, replaced or deleted since it was
// opened (one stat of its path); when it was, the connection stops writing.
bool file_moved(sqlite3* db) noexcept {
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) return false;
  note_stop(db, WriteStop::Moved);
  return true;
}

// The same, at most once a second per connection.
bool file_moved_throttled(sqlite3* db) noexcept {
  {
    std::lock_guard lock(g_watch_mutex);
    ConnectionWatch& watch = watch_locked(db);
    const auto now = std::chrono::steady_clock::now();
    if (now < watch.next_move_check) return false;
    watch.next_move_check = now + kMoveCheckInterval;
  }
  return file_moved(db);
}

ZepError stop_error(WriteStop why) {
  return why == WriteStop::Moved ? database_moved_error() : database_damaged_error();
}

bool refuses_write(sqlite3* db, sqlite3_stmt* stmt) noexcept {
  return connection_damaged(db) && sqlite3_stmt_readonly(stmt) == 0;
}

// The refusal of a statement that would write on a connection that stopped writing.
ZepError refusal(sqlite3* db) { return stop_error(write_stop(db).value_or(WriteStop::Damaged)); }

// After a statement ran to its end: when it ended a transaction or wrote in autocommit (a
// commit, acknowledged to the caller from here on), ask whether the file moved away, so the
// writes a sync or restore tool took with the old file are not acknowledged for long.
Status check_after_commit(sqlite3* db, sqlite3_stmt* stmt, bool was_in_transaction) {
  if (sqlite3_get_autocommit(db) == 0) return {};
  if (!was_in_transaction && sqlite3_stmt_readonly(stmt) != 0) return {};
  if (file_moved_throttled(db)) return fail(database_moved_error());
  return {};
}

// The system's error behind an input/output failure. SQLite keeps it in three places, none sure:
// the connection's (errno when the failure was reported, which later calls may have changed) and
// the last error of the database file and of its journal or write-ahead log. An error that tells
// of the disk (no space, a size limit, a read-only medium) wins; otherwise the first found.
int system_errno_of(sqlite3* db) noexcept {
  std::array<int, 3> found{sqlite3_system_errno(db), 0, 0};
  (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &found[1]);
  sqlite3_file* journal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &journal) == SQLITE_OK && journal != nullptr &&
      journal->pMethods != nullptr) {
    (void)journal->pMethods->xFileControl(journal, SQLITE_FCNTL_LAST_ERRNO, &found[2]);
  }
  for (int errnum : found) {
    if (errnum == ENOSPC || errnum == EDQUOT || errnum == EFBIG || errnum == EROFS) return errnum;
  }
  for (int errnum : found) {
    if (errnum != 0) return errnum;
  }
  return 0;
}

ZepError error_of(sqlite3* db, int rc) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = rc & 0xff;
  const int system_errno =
      db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) ? system_errno_of(db) : 0;
  // The step's own code is the failure; the connection's message explains it. Both are read
  // before a stop is noted, which may run a checkpoint of its own (see remove_moved_files).
  ZepError error =
      ZepError::from_sqlite(SqliteError(rc, message != nullptr ? message : sqlite3_errstr(rc), system_errno));
  note_failure(db, rc);
  return error;
}

// The error of a failed step. Every failed statement asks whether the file moved away (a write
// into a replaced or deleted file can fail in many ways); then the move is the answer.
ZepError step_error(sqlite3* db, int rc) {
  ZepError error = error_of(db, rc);
  if (db != nullptr && file_moved(db)) return database_moved_error();
  return error;
}

bool only_blanks_and_comments(sqlite3* db, const char* tail) {
  // Preparing the rest of the text yields no statement exactly when it holds only blanks and comments.
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, -1, &extra, &next);
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return false;
    }
    if (rc != SQLITE_OK || next == tail) return false;
    tail = next;
  }
  return true;
}

}  // namespace

// Statements prepared on one connection, kept by their text for reuse. Shared by the connection
// and the statements it lent, so that a statement given back after its connection closed is
// still finalised.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  // An idle statement for the text, now in use; null when there is none.
  sqlite3_stmt* borrow(std::string_view sql) {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      if (!slot.in_use && slot.sql == sql) {
        slot.in_use = true;
        slot.last_used = ++clock_;
        return slot.stmt;
      }
    }
    return nullptr;
  }

  // Keeps a freshly prepared statement, in use, making room by finalising the idle statement used
  // longest ago. False (nothing kept) when every slot is in use or the cache is closed.
  bool adopt(std::string_view sql, sqlite3_stmt* stmt) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (slots_.size() >= kCapacity) {
      Slot* oldest = nullptr;
      for (Slot& slot : slots_) {
        if (!slot.in_use && (oldest == nullptr || slot.last_used < oldest->last_used)) oldest = &slot;
      }
      if (oldest == nullptr) return false;
      sqlite3_finalize(oldest->stmt);
      *oldest = Slot{std::string(sql), stmt, true, ++clock_};
      return true;
    }
    slots_.push_back(Slot{std::string(sql), stmt, true, ++clock_});
    return true;
  }

  // Resets the statement and clears its parameters for the next borrower; finalises it once the
  // cache is closed.
  void give_back(sqlite3_stmt* stmt) noexcept {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->stmt != stmt) continue;
      if (closed_) {
        sqlite3_finalize(stmt);
        slots_.erase(it);
        return;
      }
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      it->in_use = false;
      return;
    }
    sqlite3_finalize(stmt);  // not ours (cannot happen): never leak it
  }

  // Finalises the idle statements now and those in use when they are given back.
  void close() noexcept {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::erase_if(slots_, [](const Slot& slot) {
      if (slot.in_use) return false;
      sqlite3_finalize(slot.stmt);
      return true;
    });
  }

 private:
  struct Slot {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
    std::uint64_t last_used;
  };
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::uint64_t clock_ = 0;
  bool closed_ = false;
};

bool connection_damaged(sqlite3* db) noexcept { return write_stop(db).has_value(); }

bool Connection::check_moved() noexcept { return db_ != nullptr && (damaged() || file_moved(db_)); }

std::optional<ZepError> connection_stop_error(sqlite3* db) {
  if (auto why = write_stop(db)) return stop_error(*why);
  return std::nullopt;
}

ZepError database_error(std::string_view detail) { return ZepError::from_sqlite(SqliteError(0, std::string(detail))); }

ZepError database_damaged_error() {
  return ZepError::from_sqlite(
      SqliteError(SQLITE_CORRUPT, "the database file is damaged; writing stopped when the damage was found"));
}

ZepError database_moved_error() {
  return ZepError::from_sqlite(SqliteError(
      SQLITE_READONLY_DBMOVED,
      "the database file was moved, replaced or deleted while in use; writing stopped when that was found"));
}

bool is_no_row_error(const ZepError& error) noexcept {
  const auto* cause = dynamic_cast<const SqliteError*>(error.source().get());
  return error.code() == "database_error" && cause != nullptr && cause->extended_code() == 0 &&
         cause->message() == kNoRowDetail;
}

// ---- Row ----

int Row::column_count() const noexcept { return sqlite3_column_count(stmt_); }

bool Row::is_null(int column) const noexcept { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

namespace {
Status check_column(sqlite3_stmt* stmt, int column) {
  if (column < 0 || column >= sqlite3_column_count(stmt)) {
    return fail(database_error("Column index " + std::to_string(column) + " out of range"));
  }
  return {};
}
ZepError wrong_type(sqlite3_stmt* stmt, int column, std::string_view wanted) {
  const char* name = sqlite3_column_name(stmt, column);
  return database_error("Column " + std::string(name != nullptr ? name : "?") + " is not " + std::string(wanted));
}
}  // namespace

Result<std::int64_t> Row::int64(int column) const {
  ZEP_TRY(check_column(stmt_, column));
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return fail(wrong_type(stmt_, column, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Row::optional_int64(int column) const {
  ZEP_TRY(check_column(stmt_, column));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::int64_t>();
  std::int64_t value = ZEP_TRY(int64(column));
  return std::optional<std::int64_t>(value);
}

Result<std::string> Row::text(int column) const {
  ZEP_TRY(check_column(stmt_, column));
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(wrong_type(stmt_, column, "text"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Row::optional_text(int column) const {
  ZEP_TRY(check_column(stmt_, column));
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  std::string value = ZEP_TRY(text(column));
  return std::optional<std::string>(std::move(value));
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    lender_ = std::move(other.lender_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (lender_) {
    lender_->give_back(stmt_);
    lender_.reset();
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

Status Statement::bind_texts(SqlParams params, bool copy) {
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    return fail(database_error("Statement takes " + std::to_string(expected) + " parameters, " +
                               std::to_string(params.size()) + " given"));
  }
  int index = 1;
  for (const SqlParam& param : params) {
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&param.value())) {
      rc = sqlite3_bind_int64(stmt_, index, *number);
    } else if (const auto* text = std::get_if<std::string_view>(&param.value())) {
      // SQLite binds a null pointer as NULL; an empty view that points nowhere is still the empty text.
      rc = sqlite3_bind_text64(stmt_, index, text->data() != nullptr ? text->data() : "", text->size(),
                               copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt_, index);
    }
    if (rc != SQLITE_OK) return fail(error_of(db_, rc));
    ++index;
  }
  return {};
}

Result<bool> Statement::step() {
  if (refuses_write(db_, stmt_)) return fail(refusal(db_));
  const bool was_in_transaction = sqlite3_get_autocommit(db_) == 0;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    ZEP_TRY(check_after_commit(db_, stmt_, was_in_transaction));
    return false;
  }
  ZepError error = step_error(db_, rc);
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

void Statement::reset() noexcept { sqlite3_reset(stmt_); }

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    busy_timeout_ms_ = other.busy_timeout_ms_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  if (cache_) {
    cache_->close();
    cache_.reset();
  }
  if (db_ != nullptr) {
    // A connection that stopped writing writes nothing at its close either: no checkpoint of its
    // log into the file. Whether the file moved is asked first, so that a move found only now
    // still takes the connection's log and index away from the path.
    if (check_moved()) (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    forget_watch(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    ZepError error = error_of(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
    if (db != nullptr) forget_watch(db);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  conn.set_busy_timeout(busy_timeout_ms);
  return conn;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (cache_) {
    if (sqlite3_stmt* cached = cache_->borrow(sql)) return Statement(db_, cached, cache_);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache_ ? SQLITE_PREPARE_PERSISTENT : 0u,
                              &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_, rc));
  }
  if (stmt == nullptr) return fail(database_error("No statement in the text"));
  // The tail must hold nothing but blanks and comments. Copy it so it ends with a NUL.
  std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blanks_and_comments(db_, rest.c_str())) {
    sqlite3_finalize(stmt);
    return fail(database_error("More than one statement in the text"));
  }
  if (cache_ && cache_->adopt(sql, stmt)) return Statement(db_, stmt, cache_);
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_bound(std::string_view sql, SqlParams params) {
  Statement stmt = ZEP_TRY(prepare(sql));
  ZEP_TRY(stmt.bind_texts(params, false));
  return stmt;
}

Result<std::int64_t> Connection::execute(std::string_view sql, SqlParams params) {
  Statement stmt = ZEP_TRY(prepare_bound(sql, params));
  bool has_row = ZEP_TRY(stmt.step());
  if (has_row) return fail(database_error("Statement returned rows"));
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Status Connection::execute_batch(std::string_view sql) {
  std::string text(sql);  // NUL-terminated for the tail walk
  const char* cursor = text.c_str();
  while (*cursor != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, -1, &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(error_of(db_, rc));
    }
    if (raw == nullptr) break;  // only blanks or comments remain
    Statement stmt(db_, raw);
    if (refuses_write(db_, raw)) return fail(refusal(db_));
    const bool was_in_transaction = sqlite3_get_autocommit(db_) == 0;
    rc = sqlite3_step(raw);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(step_error(db_, rc));
    ZEP_TRY(check_after_commit(db_, raw, was_in_transaction));
    cursor = tail;
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

void Connection::set_busy_timeout(int milliseconds) noexcept {
  sqlite3_busy_timeout(db_, milliseconds);
  busy_timeout_ms_ = milliseconds;
}

ZepError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  ZEP_TRY(conn.execute("BEGIN DEFERRED"));
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (conn_ == nullptr || done_) return fail(database_error("Transaction already ended"));
  ZEP_TRY(conn_->execute("COMMIT"));
  done_ = true;
  return {};
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr || done_) return;
  done_ = true;
  // SQLite may already have ended the transaction by itself (after some errors); then there is
  // nothing to roll back.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

// ---- opening ----

Result<Connection> open_database(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::create_dir_all(folder); !made) {
      return fail(ZepError(ErrorKind::Filesystem, "data_dir_unavailable", "Zephalt couldn't create its data folder.")
                      .with_cause(made.error()));
    }
  }
  if (sqlite3_threadsafe() == 0) return fail(database_error("The SQLite library is not thread-safe"));
  // Create the file ourselves so it is owner-only; SQLite gives its journal and write-ahead-log
  // files the database file's permissions.
  if (auto created = platform::open_file(path, {.read = true, .write = true, .create = true}); created) {
    created->close();
  }
  Connection conn =
      ZEP_TRY(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs));
  ZEP_TRY(conn.execute_batch("PRAGMA synchronous='NORMAL'"));
  ZEP_TRY(conn.execute_batch("PRAGMA foreign_keys='ON'"));
  std::int64_t foreign_keys =
      ZEP_TRY(conn.query_one("PRAGMA foreign_keys", {}, [](const Row& row) { return row.int64(0); }));
  if (foreign_keys != 1) {
    return fail(
        ZepError(ErrorKind::Database, "foreign_keys_unavailable", "Zephalt's database engine is misconfigured."));
  }
  return conn;
}

namespace {

// Notes the files a connection in write-ahead-log mode opened (see OwnFiles), right after a read
// made SQLite open its log and index; nothing when it is in another mode or its file already
// moved.
void note_own_files(Connection& conn) {
  sqlite3* db = conn.raw();
  auto mode = conn.query_one("PRAGMA journal_mode", {}, [](const Row& row) { return row.text(0); });
  if (!mode || *mode != "wal" || !conn.execute_batch("SELECT 1 FROM sqlite_schema LIMIT 1")) return;
  const std::filesystem::path database = main_file(db);
  if (database.empty()) return;
  auto file = platform::file_info(database);
  if (!file || file_moved(db)) return;
  OwnFiles files{*file, std::nullopt, std::nullopt};
  if (auto log = platform::file_info(beside(database, "-wal")); log) files.log = *log;
  if (auto index = platform::file_info(beside(database, "-shm")); index) files.index = *index;
  std::lock_guard lock(g_watch_mutex);
  watch_locked(db).files = files;
}

}  // namespace

Status set_wal_journal(Connection& conn) {
  ZEP_TRY(conn.execute_batch("PRAGMA journal_mode='WAL'"));
  note_own_files(conn);
  return {};
}

bool has_log_to_replay(const std::filesystem::path& database) {
  auto log = platform::file_info(beside(database, "-wal"));
  return log && log->size > kWalHeaderBytes;
}

Status check_intact(Connection& conn) {
  auto finding = conn.query_one("PRAGMA quick_check", {}, [](const Row& row) { return row.text(0); });
  if (finding && *finding == "ok") return {};
  if (!finding && !conn.damaged()) return fail(std::move(finding).error());
  note_stop(conn.raw(), WriteStop::Damaged);
  std::string detail;
  if (finding) {
    // The first problem found, without the line that names the schema ("*** in database main ***").
    std::string_view text = *finding;
    while (text.starts_with("***") && text.find('\n') != std::string_view::npos)
      text.remove_prefix(text.find('\n') + 1);
    detail = text.substr(0, text.find('\n'));
  } else {
    const ErrorCause* cause = finding.error().cause();
    detail = cause != nullptr ? cause->display() : finding.error().message();
  }
  return fail(ZepError::from_sqlite(SqliteError(SQLITE_CORRUPT, "the database file is damaged: " + detail)));
}

Status checkpoint(Connection& conn) { return conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); }

}  // namespace zephalt::core
