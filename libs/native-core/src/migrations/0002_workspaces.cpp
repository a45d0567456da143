/*
 * Holds the SQL that adds workspaces and the terminals belonging to them, run as version 2 by the
 * migration list.
 */
#include "migration_texts.hpp"

namespace zephalt::core::migrations {

// The cascade from workspaces to terminals works only on a connection with SQLite's foreign_keys
// setting on. active_terminal_id carries no reference, so the schema doesn't tie it to a terminals
// row. A NULL end_reason passes its CHECK, because SQLite rejects a row only when the expression
// is false.
const std::string_view k0002Workspaces = R"sql(-- Zephalt schema version 2: workspaces (workspaces and their terminals).
-- A released migration is never edited; every later change is a new migration with the next number.

CREATE TABLE workspaces (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    root_path TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    last_opened_at TEXT NOT NULL,
    active_terminal_id TEXT
) STRICT;

CREATE INDEX workspaces_last_opened_idx ON workspaces (last_opened_at DESC);

CREATE TABLE terminals (
    id TEXT PRIMARY KEY NOT NULL,
    workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE CASCADE,
    shell_id TEXT NOT NULL,
    title TEXT NOT NULL,
    position INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    started_at TEXT,
    ended_at TEXT,
    exit_code INTEGER,
    end_reason TEXT CHECK (end_reason IN ('exited', 'app_closed'))
) STRICT;

CREATE INDEX terminals_workspace_idx ON terminals (workspace_id, position);
)sql";

}  // namespace zephalt::core::migrations
