// What the page reads of approval requests, permission settings and profiles.

export type Decision = "deny" | "approve_once" | "approve_for_thread" | "approve_for_workspace" | "allow_via_rule";
export type PermissionMode = "plan" | "approve" | "auto" | "bypass" | "custom";
export type ApprovalStatus = "pending" | "approved" | "denied" | "expired";

export interface ActionDetail {
  kind: string;
  [field: string]: unknown;
}

export interface NormalizedAction {
  id: string;
  threadId: string;
  workspaceId: string;
  providerId: string;
  action: ActionDetail;
  summary: string;
  requestedAt: string;
}

export interface PolicyDecision {
  effect: string;
  scopes: string[];
  reason: string;
  approvable: boolean;
}

export interface ApprovalContext {
  threadName: string | null;
  workspaceName: string | null;
  providerName: string | null;
}

export interface ApprovalView {
  id: string;
  action: NormalizedAction;
  decision: PolicyDecision;
  permissionMode: string;
  status: ApprovalStatus;
  resolvedDecision: string | null;
  allowedDecisions: string[];
  grantCoverage: string | null;
  context: ApprovalContext | null;
  createdAt: string;
  expireReason: string | null;
}

export interface PermissionSettings {
  defaultMode: PermissionMode;
  defaultProfileId: string | null;
}

export interface PermissionRule {
  scope: string;
  effect: "allow" | "ask" | "deny" | "never";
  matcher: string | null;
}

export interface PermissionProfile {
  id: string;
  name: string;
  mode: string;
  rules: PermissionRule[];
}
