/*
 * Gathers a snapshot of the local database and the latest secure-store check. The SQL reads run in
 * turn on one connection under a single lock, and an error from one of them ends the whole
 * reading. File sizes are taken after that lock is released and cannot fail the reading.
 */
#include "zephalt/core/diagnostics.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "zephalt/base/json_read.hpp"
#include "zephalt/core/migrations.hpp"

namespace zephalt::core {

namespace {

std::uint64_t size_or_zero(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload does not throw for a missing file, so an absent write-ahead log simply
  // adds 0.
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Result<SecureStoreSummary> secure_store_summary(Connection& conn) {
  auto row = ZEP_TRY(conn.query_optional(
      "SELECT occurred_at, payload FROM events WHERE type = 'secure_store.checked' ORDER BY seq DESC LIMIT 1", {},
      [](const Row& r) -> Result<std::pair<std::string, std::string>> {
        return std::pair{ZEP_TRY(r.text(0)), ZEP_TRY(r.text(1))};
      }));
  SecureStoreSummary out;
  // No recorded check is a normal state, not an error: the summary keeps its defaults.
  if (!row) return out;
  auto read = read_json(row->second, kMaxStoredJsonDepth);
  if (!read) {
    return std::unexpected(
        ZepError::serialization(JsonError("payload " + json_fault_text(read.error(), kMaxStoredJsonDepth))));
  }
  const nlohmann::json& payload = *read;
  out.last_checked_at = std::move(row->first);
  // Unparsable JSON fails above, but a missing or mistyped field only leaves its default.
  if (payload.is_object()) {
    if (auto ok = payload.find("ok"); ok != payload.end() && ok->is_boolean()) out.last_check_ok = ok->get<bool>();
    if (auto backend = payload.find("backend"); backend != payload.end() && backend->is_string()) {
      out.backend = backend->get<std::string>();
    }
  }
  return out;
}

}  // namespace

std::uint64_t database_size_bytes(const std::filesystem::path& database) {
  std::filesystem::path wal = database;
  // += adds no separator: data.db becomes data.db-wal, where /= would give data.db/-wal.
  wal += "-wal";
  return size_or_zero(database) + size_or_zero(wal);
}

Result<DiagnosticsReading> read_diagnostics(CoreRuntime& core) {
  DiagnosticsReading out;
  {
    DbLock db = core.lock_db();
    ZEP_TRY(ensure_migrations_table(*db));
    // MAX over an empty table is NULL, which COALESCE turns into version 0.
    out.database.schema_version = ZEP_TRY(db->query_one("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {},
                                                        [](const Row& r) { return r.int64(0); }));
    out.database.event_count =
        ZEP_TRY(db->query_one("SELECT COUNT(*) FROM events", {}, [](const Row& r) { return r.int64(0); }));
    out.database.journal_mode =
        ZEP_TRY(db->query_one("PRAGMA journal_mode", {}, [](const Row& r) { return r.text(0); }));
    out.secure_store = ZEP_TRY(secure_store_summary(*db));
  }
  out.database.latest_schema_version = core.latest_schema_version();
  out.database.size_bytes = database_size_bytes(core.config().database_path);
  return out;
}

}  // namespace zephalt::core
