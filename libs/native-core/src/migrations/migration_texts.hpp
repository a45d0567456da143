#pragma once
// The SQL texts of the built-in migrations, one file each. A released text is never edited (its
// checksum is recorded in every database it was applied to); a change is a new migration.

#include <string_view>

namespace zephalt::core::migrations {

extern const std::string_view k0001Foundation;
extern const std::string_view k0002Workspaces;
extern const std::string_view k0003Threads;
extern const std::string_view k0004Permissions;
extern const std::string_view k0005ThreadCostBaseline;
extern const std::string_view k0006RecordOrder;

}  // namespace zephalt::core::migrations
