#pragma once
// What the diagnostics view reads from the database: the schema versions, the size of the files,
// the number of events, the journal mode and the outcome of the last credential-store check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zephalt/base/error.hpp"
#include "zephalt/core/runtime.hpp"

namespace zephalt::core {

struct DatabaseSummary {
  std::int64_t schema_version = 0;         // the highest applied migration, 0 when none
  std::int64_t latest_schema_version = 0;  // the highest built-in migration
  std::uint64_t size_bytes = 0;            // the database file plus its "-wal" file
  std::int64_t event_count = 0;
  std::string journal_mode;
};

// From the newest "secure_store.checked" event; all empty when there is none.
struct SecureStoreSummary {
  std::optional<std::string> last_checked_at;
  std::optional<bool> last_check_ok;
  std::optional<std::string> backend;
};

struct DiagnosticsReading {
  DatabaseSummary database;
  SecureStoreSummary secure_store;
};

// Reads both summaries; the connection lock is held for the reads only. A stored payload that is
// not JSON fails with "serialization_failed"; JSON without the expected members gives empty values.
[[nodiscard]] Result<DiagnosticsReading> read_diagnostics(CoreRuntime& core);

// The size of the database file plus that of the same path followed by "-wal"; a file that cannot
// be measured counts 0. Only measures: creates nothing.
[[nodiscard]] std::uint64_t database_size_bytes(const std::filesystem::path& database);

}  // namespace zephalt::core
