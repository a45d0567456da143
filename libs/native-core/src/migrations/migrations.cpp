/*
 * Brings a database up to the newest version in a migration list. run_migrations() checks the
 * list's numbering, creates the bookkeeping table, compares the recorded rows with the list, backs
 * up an existing schema and then applies the pending steps in order. Each step commits in its own
 * transaction, so a failure leaves the earlier steps in place and the next run continues after
 * them. Recorded checksums are SHA-256 over a step's full text, so even a changed space or SQL
 * comment in an applied step stops the run.
 */
#include "zephalt/core/migrations.hpp"

#include <openssl/evp.h>

#include <array>

#include "migration_texts.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"

namespace zephalt::core {
namespace {

constexpr std::string_view kMigrationsLogTarget = "zephalt_core::db";

SqliteError sqlite_cause(const ZepError& error) {
  // An error without a source gives a null pointer here, which dynamic_cast passes through as
  // null, so it takes the fallback below with code 0 and the error's full text.
  if (const auto* cause = dynamic_cast<const SqliteError*>(error.source().get())) return *cause;
  return SqliteError(0, error.full_text());
}

Status apply_step(Connection& conn, const Migration& step) {
  auto tx = Transaction::begin(conn);  // a failure here stays the converted SQLite error
  if (!tx) return fail(std::move(tx).error());
  // The lambda gathers failures of the step's SQL, of its record and of the commit into one
  // Status, so the choice of error below is made in a single place.
  auto applied = [&]() -> Status {
    ZEP_TRY(conn.execute_batch(step.sql));
    // Written in the same transaction as the step's SQL, so the schema change and its record are
    // committed together or not at all.
    ZEP_TRY(conn.execute("INSERT INTO schema_migrations (version, name, checksum, applied_at) VALUES (?1, ?2, ?3, ?4)",
                         {step.version, step.name, migration_checksum(step.sql), now_timestamp()}));
    return tx->commit();
  }();
  if (!applied) {
    // A full or read-only disk says so: freeing space or making the disk writable lets the step run.
    if (is_disk_error(applied.error())) return fail(std::move(applied).error());
    return fail(ZepError::migration_failed(step.version, sqlite_cause(applied.error())));
  }
  log::info(kMigrationsLogTarget, "database.migration_applied", {{"version", step.version}, {"name", step.name}});
  return {};
}

}  // namespace

std::span<const Migration> builtin_migrations() noexcept {
  // The one list. New steps are appended with the next number; no entry is ever changed.
  static const std::array kBuiltin{
      Migration{1, "foundation", migrations::k0001Foundation},
      Migration{2, "workspaces", migrations::k0002Workspaces},
      Migration{3, "threads", migrations::k0003Threads},
      Migration{4, "permissions", migrations::k0004Permissions},
      Migration{5, "thread_cost_baseline", migrations::k0005ThreadCostBaseline},
      Migration{6, "record_order", migrations::k0006RecordOrder},
  };
  // The array has static storage, so the returned span stays valid after the call.
  return kBuiltin;
}

// Runs at every start, hence IF NOT EXISTS. The primary key on version lets a step be recorded
// only once.
Status ensure_migrations_table(Connection& conn) {
  return conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
      "    version INTEGER PRIMARY KEY NOT NULL,\n"
      "    name TEXT NOT NULL,\n"
      "    checksum TEXT NOT NULL,\n"
      "    applied_at TEXT NOT NULL\n"
      ") STRICT;");
}

std::string migration_checksum(std::string_view sql) { return sha256_hex(sql); }

std::string sha256_hex(std::string_view bytes) {
  // The digest is looked up in the provider once: EVP_sha256() asks for it afresh at every call,
  // which cost as much again as hashing a short text (a command's grant fingerprint, at every
  // permission evaluation).
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // If the fetch failed, EVP_sha256() serves as the fallback. A failed digest sets size to 0, and
  // the function then returns an empty string.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, kSha256 != nullptr ? kSha256 : EVP_sha256(),
                 nullptr) != 1) {
    size = 0;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(std::size_t{size} * 2, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xa7 gives 10, 'a', and then 7, '7'. The 32 digest
    // bytes become 64 lower-case characters.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

std::vector<Migration> pending_migrations(std::span<const Migration> list, std::int64_t current_version) {
  std::vector<Migration> pending;
  for (const Migration& step : list) {
    // Keeps the list's order. With current version 4 and steps 1 to 6, steps 5 and 6 are returned.
    if (step.version > current_version) pending.push_back(step);
  }
  return pending;
}

Result<MigrationReport> run_migrations(Connection& conn, const std::filesystem::path& backups_dir) {
  return run_migrations(conn, backups_dir, builtin_migrations());
}

Result<MigrationReport> run_migrations(Connection& conn, const std::filesystem::path& backups_dir,
                                       std::span<const Migration> list, const BackupOptions& backup_options) {
  // Versions start at 1 and only increase; a number may be left out while a step is still unreleased.
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Versions 1, 2, 4 pass; 1, 3, 3 and a list starting at 2 are refused. The strict increase is
    // what lets back() below stand for the highest version.
    if (i == 0 ? list[i].version != 1 : list[i].version <= list[i - 1].version) {
      return fail(ZepError(ErrorKind::Internal, "migration_sequence_invalid",
                           "Zephalt's database migrations are misnumbered."));
    }
  }
  const std::int64_t latest = list.empty() ? 0 : list.back().version;

  ZEP_TRY(ensure_migrations_table(conn));
  // The ORDER BY matters: the last row is taken as the current version.
  auto applied = ZEP_TRY(conn.query_all("SELECT version, checksum FROM schema_migrations ORDER BY version", {},
                                        [](const Row& row) -> Result<AppliedMigration> {
                                          std::int64_t version = ZEP_TRY(row.int64(0));
                                          std::string checksum = ZEP_TRY(row.text(1));
                                          return AppliedMigration{version, std::move(checksum)};
                                        }));
  const std::int64_t current = applied.empty() ? 0 : applied.back().version;

  // Checked before the rows are matched, so a database from a newer build gets this message rather
  // than the one for an unknown migration.
  if (current > latest) {
    return fail(ZepError(ErrorKind::Database, "schema_too_new",
                         "Your Zephalt data was created by a newer version of Zephalt. Update Zephalt to open it "
                         "\u2014 your data has not been changed."));
  }
  // Every recorded step must be in the list with an unchanged text before anything is backed up or
  // applied.
  for (const AppliedMigration& row : applied) {
    const Migration* step = nullptr;
    for (const Migration& candidate : list) {
      if (candidate.version == row.version) step = &candidate;
    }
    if (step == nullptr) {
      return fail(ZepError(ErrorKind::Database, "migration_unknown",
                           "Zephalt found an unrecognized database change and stopped to protect your data."));
    }
    if (migration_checksum(step->sql) != row.checksum) {
      return fail(ZepError(ErrorKind::Database, "migration_checksum_mismatch",
                           "Zephalt's database history doesn't match this build. Zephalt stopped to protect your "
                           "data."));
    }
  }

  // Both versions start at the current one, so with nothing pending the report shows no change and
  // no backup.
  MigrationReport report{current, current, std::nullopt};
  const std::vector<Migration> pending = pending_migrations(list, current);
  if (pending.empty()) return report;

  // Version 0 means no step has been recorded yet, so there is no earlier schema to back up. A
  // failed backup returns here, before the first step runs.
  if (current >= 1) {
    report.backup = ZEP_TRY(backup_before_upgrade(conn, backups_dir, pending.front().version, backup_options));
  }
  for (const Migration& step : pending) {
    ZEP_TRY(apply_step(conn, step));
    // Moved on only after the step has committed. If a later step fails, the caller gets the error
    // instead of this report, while the committed steps remain.
    report.to_version = step.version;
  }
  return report;
}

}  // namespace zephalt::core
