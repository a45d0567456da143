/*
 * Holds the SQL for the permission tables, run as version 4, and puts the life cycle of their rows
 * into the schema itself. An approval starts as pending and can be resolved once; a grant names
 * the approval it came from and can be revoked once; audit rows accept inserts only. CHECK
 * constraints decide which column combinations are valid, and triggers stop changes to rows that
 * are already settled. RAISE(ABORT) undoes the offending statement but leaves the surrounding
 * transaction open, so the caller still has to end it.
 */
#include "migration_texts.hpp"

namespace zephalt::core::migrations {

// Resolving an approval must set status, resolved_at and the decision columns in one UPDATE,
// because the next UPDATE meets a row no longer pending and aborts; revoking a grant likewise sets
// revoked_at and revoke_reason together. The CHECKs compare with IS because NULL would pass: a
// decision without $.effect gives NULL = 'ask', which is NULL, while NULL IS 'ask' is false. JSON
// true extracts as 1. The quotes around resolved_decision make instr match a whole JSON string.
// Pending requests without a thread may share an action_id, as a unique index treats NULLs as
// distinct.
const std::string_view k0004Permissions =
    R"sql(-- Zephalt schema version 4: permissions (Custom profiles, preferences, approval requests,
-- standing grants and the audit trail).
-- A released migration is never edited; every later change is a new migration with the next number.
--
-- Approval requests, grants and audit entries are history. Triggers refuse every update that would
-- rewrite them and every deletion; the BEFORE INSERT triggers refuse an insert that would collide
-- with an existing row, so a REPLACE (which deletes the old row without firing delete triggers)
-- cannot slip past them.

CREATE TABLE permission_profiles (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
    base_mode TEXT NOT NULL CHECK (base_mode IN ('plan', 'approve', 'auto', 'bypass', 'custom')),
    rules TEXT NOT NULL CHECK (json_valid(rules)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE permission_settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL CHECK (json_valid(value)),
    updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE approvals (
    id TEXT PRIMARY KEY NOT NULL,
    origin_kind TEXT NOT NULL CHECK (origin_kind IN ('user', 'system', 'thread', 'tobrenix', 'agent',
        'delegation', 'automation', 'doctor', 'continuity', 'utility', 'remote')),
    origin_id TEXT,
    thread_id TEXT,
    workspace_id TEXT,
    provider_id TEXT,
    action_id TEXT NOT NULL,
    request TEXT NOT NULL CHECK (json_valid(request)),
    decision TEXT NOT NULL CHECK (json_valid(decision)),
    allowed_decisions TEXT NOT NULL CHECK (json_valid(allowed_decisions)),
    context TEXT CHECK (context IS NULL OR json_valid(context)),
    fingerprint TEXT NOT NULL,
    grant_matcher TEXT,
    grant_coverage TEXT NOT NULL,
    permission_mode TEXT NOT NULL CHECK (permission_mode IN ('plan', 'approve', 'auto', 'bypass', 'custom')),
    status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'denied', 'expired')),
    resolved_decision TEXT CHECK (resolved_decision IS NULL OR resolved_decision IN ('deny', 'approve_once',
        'approve_for_thread', 'approve_for_workspace', 'allow_via_rule')),
    resolved_at TEXT,
    resolved_by TEXT CHECK (resolved_by IS NULL OR resolved_by IN ('user', 'system')),
    expire_reason TEXT CHECK (expire_reason IS NULL OR expire_reason IN ('thread_stopped', 'superseded',
        'mode_changed', 'process_restarted', 'answered_in_provider')),
    created_at TEXT NOT NULL,
    CHECK (origin_kind <> 'thread'
        OR (thread_id IS NOT NULL AND workspace_id IS NOT NULL AND provider_id IS NOT NULL)),
    CHECK (json_valid(decision) AND json_extract(decision, '$.effect') IS 'ask'),
    CHECK ((status = 'pending') = (resolved_at IS NULL)),
    CHECK (status <> 'approved' OR (
        json_valid(decision) AND json_extract(decision, '$.approvable') IS 1
        AND resolved_decision IN ('approve_once', 'approve_for_thread', 'approve_for_workspace', 'allow_via_rule')
        AND resolved_by IS 'user'
        AND instr(allowed_decisions, '"' || resolved_decision || '"') > 0)),
    CHECK (status <> 'denied' OR resolved_decision IS 'deny'),
    CHECK (status <> 'expired' OR resolved_decision IS NULL)
) STRICT;

CREATE INDEX approvals_status_idx ON approvals (status, created_at);
CREATE INDEX approvals_thread_idx ON approvals (thread_id, status);
CREATE UNIQUE INDEX approvals_pending_action_idx ON approvals (thread_id, action_id) WHERE status = 'pending';

CREATE TRIGGER approvals_content_immutable
BEFORE UPDATE OF id, origin_kind, origin_id, thread_id, workspace_id, provider_id, action_id, request, decision,
    allowed_decisions, context, fingerprint, grant_matcher, grant_coverage, permission_mode, created_at
ON approvals
BEGIN
    SELECT RAISE(ABORT, 'approval requests are immutable');
END;

CREATE TRIGGER approvals_resolved_immutable
BEFORE UPDATE ON approvals
WHEN OLD.status <> 'pending'
BEGIN
    SELECT RAISE(ABORT, 'resolved approvals are immutable');
END;

CREATE TRIGGER approvals_never_deleted
BEFORE DELETE ON approvals
BEGIN
    SELECT RAISE(ABORT, 'approvals are never deleted');
END;

CREATE TRIGGER approvals_never_replaced
BEFORE INSERT ON approvals
WHEN EXISTS (SELECT 1 FROM approvals WHERE id = NEW.id)
    OR (NEW.status = 'pending' AND EXISTS (SELECT 1 FROM approvals
        WHERE status = 'pending' AND thread_id IS NEW.thread_id AND action_id = NEW.action_id
        AND NEW.thread_id IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'approvals are never deleted');
END;

CREATE TABLE permission_grants (
    id TEXT PRIMARY KEY NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('thread', 'workspace', 'rule')),
    thread_id TEXT,
    workspace_id TEXT,
    scopes TEXT NOT NULL CHECK (json_valid(scopes) AND json_type(scopes) = 'array'
        AND json_array_length(scopes) >= 1),
    fingerprint TEXT NOT NULL,
    matcher TEXT,
    source_request_id TEXT NOT NULL REFERENCES approvals (id),
    created_at TEXT NOT NULL,
    expires_at_ms INTEGER,
    revoked_at TEXT,
    revoke_reason TEXT,
    CHECK (kind <> 'thread' OR (thread_id IS NOT NULL AND workspace_id IS NOT NULL AND expires_at_ms IS NOT NULL)),
    CHECK (kind <> 'workspace' OR (workspace_id IS NOT NULL AND expires_at_ms IS NOT NULL)),
    CHECK (kind <> 'rule' OR matcher IS NOT NULL),
    CHECK ((revoked_at IS NULL) = (revoke_reason IS NULL))
) STRICT;

CREATE INDEX permission_grants_thread_idx ON permission_grants (thread_id) WHERE revoked_at IS NULL;
CREATE INDEX permission_grants_workspace_idx ON permission_grants (workspace_id) WHERE revoked_at IS NULL;
-- The grant load reads the workspace grants of one workspace and every rule grant; by kind first,
-- neither has to pass over the thread grants.
CREATE INDEX permission_grants_kind_idx ON permission_grants (kind, workspace_id) WHERE revoked_at IS NULL;

CREATE TRIGGER permission_grants_content_immutable
BEFORE UPDATE OF id, kind, thread_id, workspace_id, scopes, fingerprint, matcher, source_request_id, created_at,
    expires_at_ms
ON permission_grants
BEGIN
    SELECT RAISE(ABORT, 'grants are immutable');
END;

CREATE TRIGGER permission_grants_revoked_immutable
BEFORE UPDATE ON permission_grants
WHEN OLD.revoked_at IS NOT NULL
BEGIN
    SELECT RAISE(ABORT, 'revoked grants are immutable');
END;

CREATE TRIGGER permission_grants_never_deleted
BEFORE DELETE ON permission_grants
BEGIN
    SELECT RAISE(ABORT, 'grants are never deleted');
END;

CREATE TRIGGER permission_grants_never_replaced
BEFORE INSERT ON permission_grants
WHEN EXISTS (SELECT 1 FROM permission_grants WHERE id = NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'grants are never deleted');
END;

CREATE TABLE permission_audit (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    occurred_at TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('approval.requested', 'approval.approved', 'approval.denied',
        'approval.expired', 'grant.created', 'grant.revoked', 'permission.mode_changed',
        'permission.default_mode_changed', 'permission.bypass_enabled', 'permission.bypass_refused',
        'trust.action_blocked', 'trust.ceiling_applied', 'trust.invariant_enforced', 'grant.ceiling_clamped')),
    actor TEXT NOT NULL CHECK (actor IN ('user', 'system', 'agent', 'tobrenix', 'automation')),
    thread_id TEXT,
    workspace_id TEXT,
    request_id TEXT,
    detail TEXT NOT NULL CHECK (json_valid(detail))
) STRICT;

CREATE INDEX permission_audit_thread_idx ON permission_audit (thread_id) WHERE thread_id IS NOT NULL;
CREATE INDEX permission_audit_request_idx ON permission_audit (request_id) WHERE request_id IS NOT NULL;

CREATE TRIGGER permission_audit_no_update
BEFORE UPDATE ON permission_audit
BEGIN
    SELECT RAISE(ABORT, 'the permission audit log is append-only');
END;

CREATE TRIGGER permission_audit_no_delete
BEFORE DELETE ON permission_audit
BEGIN
    SELECT RAISE(ABORT, 'the permission audit log is append-only');
END;

CREATE TRIGGER permission_audit_never_replaced
BEFORE INSERT ON permission_audit
WHEN EXISTS (SELECT 1 FROM permission_audit WHERE id = NEW.id OR seq = NEW.seq)
BEGIN
    SELECT RAISE(ABORT, 'the permission audit log is append-only');
END;
)sql";

}  // namespace zephalt::core::migrations
