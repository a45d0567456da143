/*
 * Holds the SQL for threads and the three tables that hang off them, run as version 3. Messages,
 * tool calls and changed files refer to their thread and go with it when it is deleted, given that
 * foreign keys are enforced on the connection. Messages and tool calls each get an AUTOINCREMENT
 * seq, and threads.last_read_seq is compared with the message one; migration 6 later renumbers
 * both and moves the read mark along.
 */
#include "migration_texts.hpp"

namespace zephalt::core::migrations {

// A last_read_seq of 0 lies below every generated seq, as those start at 1. The profile CHECK
// works one way: a profile id demands mode 'custom', but 'custom' may stand without a profile id.
// Costs are whole millionths of a dollar, so 1250000 means 1.25 USD and sums stay exact.
// thread_files has one row per thread and path, so a second change to the same path has to update
// or replace that row. A new status, role or change word needs a migration, since the CHECK lists
// refuse unknown ones.
const std::string_view k0003Threads =
    R"sql(-- Zephalt schema version 3: threads (threads, their messages, tool calls and changed files).
-- A released migration is never edited; every later change is a new migration with the next number.
-- threads.workspace_id has no foreign key: a thread's history outlives its workspace.

CREATE TABLE threads (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 200),
    provider_id TEXT NOT NULL,
    provider_name TEXT NOT NULL,
    model TEXT,
    account_label TEXT,
    workspace_id TEXT NOT NULL,
    workspace_name TEXT NOT NULL,
    cwd TEXT NOT NULL,
    permission_mode TEXT NOT NULL CHECK (permission_mode IN ('plan', 'approve', 'auto', 'bypass', 'custom')),
    permission_profile_id TEXT CHECK (permission_profile_id IS NULL OR permission_mode = 'custom'),
    status TEXT NOT NULL CHECK (status IN ('starting', 'active', 'thinking', 'running_tool', 'running_command',
        'editing', 'testing', 'reviewing', 'idle', 'waiting_for_permission', 'waiting_for_user',
        'waiting_for_dependency', 'paused', 'completed', 'failed', 'interrupted', 'recovering', 'offline')),
    current_activity TEXT,
    provider_session_id TEXT,
    created_at TEXT NOT NULL,
    last_activity_at TEXT NOT NULL,
    last_read_seq INTEGER NOT NULL DEFAULT 0,
    pending_approvals INTEGER NOT NULL DEFAULT 0 CHECK (pending_approvals >= 0),
    archived_at TEXT,
    error_code TEXT,
    error_message TEXT,
    input_tokens INTEGER NOT NULL DEFAULT 0 CHECK (input_tokens >= 0),
    output_tokens INTEGER NOT NULL DEFAULT 0 CHECK (output_tokens >= 0),
    cost_usd_micros INTEGER NOT NULL DEFAULT 0 CHECK (cost_usd_micros >= 0)
) STRICT;

CREATE INDEX threads_workspace_id_idx ON threads (workspace_id);
CREATE INDEX threads_last_activity_at_idx ON threads (last_activity_at);
CREATE INDEX threads_open_status_idx ON threads (status) WHERE archived_at IS NULL;

CREATE TABLE thread_messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    thread_id TEXT NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system')),
    content TEXT NOT NULL,
    provider_message_id TEXT,
    created_at TEXT NOT NULL
) STRICT;

CREATE INDEX thread_messages_thread_idx ON thread_messages (thread_id, seq);

CREATE TABLE tool_calls (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    thread_id TEXT NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
    provider_call_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    summary TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('requested', 'running', 'completed', 'failed', 'cancelled')),
    result_summary TEXT,
    requested_at TEXT NOT NULL,
    started_at TEXT,
    completed_at TEXT
) STRICT;

CREATE INDEX tool_calls_thread_idx ON tool_calls (thread_id, seq);
CREATE INDEX tool_calls_provider_idx ON tool_calls (thread_id, provider_call_id);

CREATE TABLE thread_files (
    thread_id TEXT NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    change TEXT NOT NULL CHECK (change IN ('created', 'modified', 'deleted')),
    changed_at TEXT NOT NULL,
    PRIMARY KEY (thread_id, path)
) STRICT;
)sql";

}  // namespace zephalt::core::migrations
