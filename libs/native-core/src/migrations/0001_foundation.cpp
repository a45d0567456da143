/*
 * Holds the SQL that creates the first tables: two key/value tables and an event log with its
 * indexes. The text does nothing by itself; builtin_migrations() lists it as version 1, and
 * apply_step() runs it in one transaction together with its schema_migrations row.
 */
#include "migration_texts.hpp"

namespace zephalt::core::migrations {

// AUTOINCREMENT keeps events.seq from reusing a number even after the highest row is deleted, and
// migration 6 reads that seq as commit order. The partial indexes leave out rows whose id is NULL,
// so they serve queries such as workspace_id = ?, which can't match NULL.
const std::string_view k0001Foundation =
    R"sql(-- Zephalt schema version 1: foundation (app metadata, settings, event log).
-- A released migration is never edited; every later change is a new migration with the next number.

CREATE TABLE app_meta (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL CHECK (json_valid(value)),
    updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE events (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    type TEXT NOT NULL,
    version INTEGER NOT NULL CHECK (version >= 1),
    occurred_at TEXT NOT NULL,
    source TEXT NOT NULL,
    workspace_id TEXT,
    thread_id TEXT,
    mission_id TEXT,
    provider_id TEXT,
    request_id TEXT,
    payload TEXT NOT NULL CHECK (json_valid(payload))
) STRICT;

CREATE INDEX events_type_idx ON events (type);
CREATE INDEX events_occurred_at_idx ON events (occurred_at);
CREATE INDEX events_workspace_id_idx ON events (workspace_id) WHERE workspace_id IS NOT NULL;
CREATE INDEX events_thread_id_idx ON events (thread_id) WHERE thread_id IS NOT NULL;
CREATE INDEX events_mission_id_idx ON events (mission_id) WHERE mission_id IS NOT NULL;
CREATE INDEX events_provider_id_idx ON events (provider_id) WHERE provider_id IS NOT NULL;
)sql";

}  // namespace zephalt::core::migrations
