/*
 * Opens and migrates a database in the object's own temporary folder, and aborts the process when
 * either step fails.
 */
#include "support/test_db.hpp"

#include <cstdlib>

#include "zephalt/core/migrations.hpp"

namespace zephalt::testing {

TestDatabase::TestDatabase() {
  auto conn = zephalt::core::open_database(dir_ / "zephalt.db");
  if (!conn) std::abort();
  conn_ = std::move(conn).value();
  if (!zephalt::core::run_migrations(conn_, dir_ / "backups")) std::abort();
}

}  // namespace zephalt::testing
