/*
 * These tests pin how errors are built, classified and turned into text. SQLite result codes,
 * together with an optional system errno, go through from_sqlite and come out as a stable code, a
 * retryable flag and a message for the user. Causes and sources are attached to an error and
 * joined by full_text, while display gives the message alone. Two small functions returning Result
 * show how ZEP_TRY passes a failure up through nested calls.
 */
#include "zephalt/base/error.hpp"
#include "zephalt/core/db_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace zephalt::core;

namespace {
// Fails with the code "odd" for an odd value, which gives the propagation test a failure it can
// recognise.
Result<int> half(int value) {
  if (value % 2 != 0) return fail(ZepError(ErrorKind::Validation, "odd", "The value is odd."));
  return value / 2;
}
// Halves twice, so the failure can come from either call: 8 gives 4 and then 2, while 6 gives 3
// and the second call fails with "odd".
Result<int> quarter(int value) {
  int h = ZEP_TRY(half(value));
  return ZEP_TRY(half(h));
}
}  // namespace

// SQLite's code (and, for an input/output failure, the system's error behind it) decides the code.
TEST(ZepError, SqliteFailuresByCodeAndSystemError) {
  // One row of the table; a system_errno of 0 stands for no system error.
  struct Case {
    int code;
    int system_errno;
    std::string_view expected;
    bool retryable;
  };
  // An extended SQLite code keeps its primary code in the low byte: 517 is 5 + 2 * 256, so it is
  // treated as busy. The low byte alone doesn't settle the answer: 1032 and 1288 both end in 8 but
  // differ, and 778 gives three different codes depending on errno.
  for (Case c : {
           Case{5, 0, "database_busy", true},
           Case{6, 0, "database_busy", true},
           Case{517 /* BUSY_SNAPSHOT */, 0, "database_busy", true},
           Case{262 /* LOCKED_SHAREDCACHE */, 0, "database_busy", true},
           Case{2067 /* CONSTRAINT_UNIQUE */, 0, "database_error", false},
           Case{0, 0, "database_error", false},
           Case{11 /* CORRUPT */, 0, "database_error", false},
           Case{13 /* FULL */, 0, "disk_full", true},
           Case{778 /* IOERR_WRITE */, ENOSPC, "disk_full", true},
           Case{1034 /* IOERR_FSYNC */, EDQUOT, "disk_full", true},
           Case{778 /* IOERR_WRITE */, EFBIG, "disk_full", true},
           Case{14 /* CANTOPEN */, ENOSPC, "disk_full", true},
           Case{778 /* IOERR_WRITE */, EIO, "database_error", false},
           Case{10 /* IOERR */, 0, "database_error", false},
           Case{8 /* READONLY */, 0, "disk_read_only", true},
           Case{1288 /* READONLY_CANTINIT */, 0, "disk_read_only", true},
           Case{778 /* IOERR_WRITE */, EROFS, "disk_read_only", true},
           Case{1032 /* READONLY_DBMOVED */, 0, "database_error", false},
       }) {
    ZepError e = ZepError::from_sqlite(SqliteError(c.code, "sqlite says no", c.system_errno));
    EXPECT_EQ(e.code(), c.expected) << c.code << " errno " << c.system_errno;
    EXPECT_EQ(e.is_retryable(), c.retryable) << c.code << " errno " << c.system_errno;
    EXPECT_EQ(e.category(), ErrorKind::Database);
  }
  EXPECT_EQ(ZepError::from_sqlite(13, "database or disk is full").message(),
            "The disk that holds Zephalt's data is full. Free some space, then try again.");
  // The overload without a system error gives the same kind of plain message; SQLite's own words
  // don't appear in it.
  EXPECT_EQ(ZepError::from_sqlite(8, "attempt to write a readonly database").message(),
            "The disk that holds Zephalt's data is read-only. Make it writable, then try again.");
  // The full text does keep the SQLite message, with both numbers, after the arrow.
  EXPECT_EQ(ZepError::from_sqlite(SqliteError(778, "disk I/O error", ENOSPC)).full_text(),
            "Database/disk_full: The disk that holds Zephalt's data is full. Free some space, then try again. <- "
            "disk I/O error (code 778, os error 28)");
}

TEST(ZepError, TextsAndChains) {
  ZepError plain(ErrorKind::Terminal, "terminal_busy", "The terminal is busy.");
  EXPECT_EQ(plain.display(), "The terminal is busy.");
  EXPECT_EQ(plain.full_text(), "Terminal/terminal_busy: The terminal is busy.");

  auto inner =
      std::make_shared<ZepError>(ZepError(ErrorKind::Internal, "inner", "Inner.").with_cause(TextCause("deepest")));
  // The SQLite text given here must not show up in the chain expected below.
  ZepError busy = ZepError::from_sqlite(5, "database is locked");
  ZepError outer = std::move(busy).with_source(inner);
  // with_source replaces the SQLite cause; the chain is nearest first.
  EXPECT_EQ(outer.full_text(),
            "Database/database_busy: Zephalt's local database is busy. Try again in a moment. <- Inner. <- deepest");
  EXPECT_EQ(outer.display(), "Zephalt's local database is busy. Try again in a moment.");
  // Quotes inside the message are escaped in the debug form, so the field's end stays clear.
  EXPECT_EQ(
      ZepError(ErrorKind::SecureStore, "x", "M \"q\"").debug(),
      "ZepError { category: SecureStore, code: \"x\", message: \"M \\\"q\\\"\", retryable: false, source: None }");
}

TEST(ZepError, NamedConstructors) {
  EXPECT_EQ(not_found_error("workspace").message(), "That workspace no longer exists.");
  EXPECT_EQ(not_found_error("terminal").code(), "not_found");
  // The step number reaches the message, but the SQL error text doesn't.
  ZepError m = ZepError::migration_failed(3, SqliteError(1, "near \"x\": syntax error"));
  EXPECT_EQ(m.message(), "Zephalt couldn't upgrade its database (step 3). Your data was left unchanged.");
  EXPECT_EQ(ZepError::serialization(JsonError("bad")).code(), "serialization_failed");
  // The wire name is in snake case, while error_kind_name gives the enumerator's spelling.
  EXPECT_EQ(error_kind_wire_name(ErrorKind::SecureStore), "secure_store");
  EXPECT_EQ(error_kind_name(ErrorKind::Internal), "Internal");
}

TEST(ZepError, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  // 6 passes the first halving, so this error comes from the second call and travels out through
  // quarter.
  EXPECT_EQ(quarter(6).error().code(), "odd");
}
