#include "zephalt/core/db_error.hpp"

#include <memory>

#include <fmt/format.h>

namespace zephalt::core {

std::string SqliteError::display() const {
  if (extended_code_ == 0) return message_;
  return fmt::format("{} (code {})", message_, extended_code_);
}

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {}, message: {} }}", extended_code_, debug_quoted(message_));
}

ZepError ZepError::from_sqlite(SqliteError error) {
  const int primary = error.primary_code();
  auto cause = std::make_shared<SqliteError>(std::move(error));
  if (primary == 5 /* SQLITE_BUSY */ || primary == 6 /* SQLITE_LOCKED */) {
    return ZepError(ErrorKind::Database, "database_busy", "Zephalt's local database is busy. Try again in a moment.")
        .retryable()
        .with_source(std::move(cause));
  }
  return ZepError(ErrorKind::Database, "database_error", "Zephalt couldn't read or write its local database.")
      .with_source(std::move(cause));
}

ZepError ZepError::from_sqlite(int extended_code, std::string message) {
  return from_sqlite(SqliteError(extended_code, std::move(message)));
}

ZepError ZepError::migration_failed(std::int64_t version, SqliteError error) {
  return ZepError(
             ErrorKind::Database, "migration_failed",
             fmt::format("Zephalt couldn't upgrade its database (step {}). Your data was left unchanged.", version))
      .with_cause(std::move(error));
}

}  // namespace zephalt::core
