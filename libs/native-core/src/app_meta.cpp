/*
 * Reads, writes and deletes text values by key in the app_meta table, each with one statement on
 * the caller's connection.
 */
#include "zephalt/core/app_meta.hpp"

#include "zephalt/base/time.hpp"

namespace zephalt::core {

Result<std::optional<std::string>> app_meta_get(Connection& conn, std::string_view key) {
  return conn.query_optional("SELECT value FROM app_meta WHERE key = ?1", {key},
                             [](const Row& row) { return row.text(0); });
}

Status app_meta_set(Connection& conn, std::string_view key, std::string_view value) {
  const std::string now = now_timestamp();
  // The conflict clause needs a unique key column; setting a key again replaces its value and time
  // in the same row.
  ZEP_TRY(
      conn.execute("INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                   {key, value, now}));
  return {};
}

Status app_meta_delete(Connection& conn, std::string_view key) {
  ZEP_TRY(conn.execute("DELETE FROM app_meta WHERE key = ?1", {key}));
  return {};
}

}  // namespace zephalt::core
