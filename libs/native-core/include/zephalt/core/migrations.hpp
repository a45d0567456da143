#pragma once
// The schema is built and upgraded only by one fixed, numbered list of migrations compiled into
// the program. run_migrations checks the history recorded in the file, copies the file aside
// before upgrading an existing schema, applies each missing step in its own transaction and
// reports what it did.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/core/backup.hpp"
#include "zephalt/core/db.hpp"

namespace zephalt::core {

// One built-in step. The SQL text (comments included) is frozen once released: its checksum is
// recorded in every database it was applied to.
struct Migration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;
};

// One recorded row of schema_migrations, as read back.
struct AppliedMigration {
  std::int64_t version;
  std::string checksum;
};

struct MigrationReport {
  std::int64_t from_version = 0;                // highest recorded version before the run (0 for a new file)
  std::int64_t to_version = 0;                  // highest recorded version after it
  std::optional<std::filesystem::path> backup;  // the pre-upgrade copy, when one was made
};

// The built-in list, in version order: versions start at 1 and increase.
[[nodiscard]] std::span<const Migration> builtin_migrations() noexcept;

// CREATE TABLE IF NOT EXISTS schema_migrations (...) STRICT, as one batch.
[[nodiscard]] Status ensure_migrations_table(Connection& conn);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The checksum recorded for a migration: sha256_hex of its text.
[[nodiscard]] std::string migration_checksum(std::string_view sql);

// The steps of the list whose version is greater than the current version, in list order.
[[nodiscard]] std::vector<Migration> pending_migrations(std::span<const Migration> list, std::int64_t current_version);

// Checks the history and applies the missing built-in steps; a pre-upgrade copy goes to the
// backups folder when an existing schema is upgraded.
[[nodiscard]] Result<MigrationReport> run_migrations(Connection& conn, const std::filesystem::path& backups_dir);

// The same over a given list (and backup options); the built-in form calls this.
[[nodiscard]] Result<MigrationReport> run_migrations(Connection& conn, const std::filesystem::path& backups_dir,
                                                     std::span<const Migration> list,
                                                     const BackupOptions& backup_options = {});

}  // namespace zephalt::core
