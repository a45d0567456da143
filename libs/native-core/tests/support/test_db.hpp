#pragma once
// A real database file in a temporary folder, opened with its settings and migrated.

#include "support/temp_dir.hpp"
#include "zephalt/core/db.hpp"

namespace zephalt::testing {

class TestDatabase {
 public:
  TestDatabase();
  [[nodiscard]] zephalt::core::Connection& conn() noexcept { return conn_; }
  [[nodiscard]] const TempDir& dir() const noexcept { return dir_; }

 private:
  TempDir dir_;
  zephalt::core::Connection conn_;
};

}  // namespace zephalt::testing
