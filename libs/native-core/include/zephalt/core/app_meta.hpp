#pragma once
// A few facts about the installation kept in the app_meta table. Every operation runs on a
// connection the caller has already locked, inside the caller's transaction if any.

#include <optional>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"

namespace zephalt::core {

// The keys in use (no other key is written).
inline constexpr std::string_view kMetaFirstRunAt = "first_run_at";
inline constexpr std::string_view kMetaLastVersion = "last_version";
inline constexpr std::string_view kMetaActiveWorkspaceId = "active_workspace_id";

// The key's value, or nothing when it was never written.
[[nodiscard]] Result<std::optional<std::string>> app_meta_get(Connection& conn, std::string_view key);

// Inserts the key or overwrites its value, with updated_at set to now.
[[nodiscard]] Status app_meta_set(Connection& conn, std::string_view key, std::string_view value);

// Deletes the key (nothing happens when it is absent).
[[nodiscard]] Status app_meta_delete(Connection& conn, std::string_view key);

}  // namespace zephalt::core
