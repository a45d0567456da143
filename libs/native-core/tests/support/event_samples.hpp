#pragma once
// Sample payloads for every event kind, made from the kinds' own member lists, and a database
// with the schema applied for store tests.

#include <filesystem>
#include <vector>

#include "zephalt/core/db.hpp"
#include "zephalt/core/events/payload.hpp"

namespace zephalt::testing {

// Two payloads of the kind: the first fills every member (optional texts present, integers at
// their largest, non-empty lists, texts with quotes, escapes and non-ASCII letters); the second
// uses the other extreme (optional texts absent, signed integers at their smallest, empty lists,
// the other variant of a tagged member).
[[nodiscard]] std::vector<core::events::EventPayload> sample_payloads(core::events::EventKind kind);

// A database file in `folder` opened with the system's settings, migrated and in WAL mode.
[[nodiscard]] core::Connection open_migrated_database(const std::filesystem::path& folder);

}  // namespace zephalt::testing
