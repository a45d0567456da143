import { ShieldAlert, ShieldCheck, ShieldX, TimerOff } from "lucide-react";
import { useId, useState } from "react";
import { formatRelativeTime } from "../lib/events/format";
import { visibleText } from "../lib/text/visible";
import { Button } from "../ui/Button";
import { actionDetail, coverage, DECISION_OPTIONS, modeLabel, scopeChip, statusText, type OptionStyle, type ScopeTone } from "./labels";
import type { ApprovalStatus, ApprovalView } from "./types";
import styles from "./Permissions.module.css";

type HeadingLevel = 2 | 3 | 4;

export interface PromptOption {
  value: string;
  label: string;
  style: OptionStyle;
  description?: string;
}

export interface PermissionPromptProps {
  id: string;
  title: string;
  detail?: string;
  reason: string;
  context: { provider: string; thread: string; workspace: string; mode: string; modeTone: "danger" | "neutral" };
  scopes: { id: string; label: string; tone: ScopeTone }[];
  options: PromptOption[];
  onAnswer(value: string): Promise<unknown>;
  inProgress?: string | null;
  status?: ApprovalStatus;
  statusText: string;
  requestedAt?: string;
  headingLevel?: HeadingLevel;
  className?: string;
}

const STATUS_ICONS = { pending: ShieldAlert, approved: ShieldCheck, denied: ShieldX, expired: TimerOff } as const;

// One request put to the user. Every text from the agent is shown as plain text with hidden
// characters made visible.
export function PermissionPrompt({
  id,
  title,
  detail,
  reason,
  context,
  scopes,
  options,
  onAnswer,
  inProgress: given = null,
  status = "pending",
  statusText: shownStatus,
  requestedAt,
  headingLevel = 3,
  className,
}: PermissionPromptProps) {
  const [busy, setBusy] = useState<string | null>(null);
  const inProgress = busy ?? given;
  const base = useId();
  const Heading = `h${headingLevel}` as const;
  const Icon = STATUS_ICONS[status] ?? ShieldAlert;
  const answer = async (value: string) => {
    setBusy(value);
    try {
      await onAnswer(value);
    } catch {
      // The answer function reports its own failures; the options come back either way.
    } finally {
      setBusy(null);
    }
  };
  return (
    <article
      className={[styles.card, className].filter(Boolean).join(" ")}
      data-status={status}
      data-request={id}
      aria-labelledby={`${base}-title`}
    >
      <p className={styles.statusLine}>
        <Icon className={styles.statusIcon} aria-hidden="true" />
        <span>
          {shownStatus}
          {requestedAt !== undefined && requestedAt !== "" && ` · ${formatRelativeTime(requestedAt)}`}
        </span>
      </p>
      <Heading id={`${base}-title`} className={styles.cardTitle}>
        {visibleText(title)}
      </Heading>
      {detail !== undefined && detail !== "" && (
        <pre className={styles.detail} data-selectable="">
          <code>{visibleText(detail)}</code>
        </pre>
      )}
      {reason !== "" && <p className={styles.reason}>{visibleText(reason)}</p>}
      {scopes.length > 0 && (
        <ul className={styles.chips} aria-label="Permissions this needs">
          {scopes.map((s) => (
            <li key={s.id} className={styles.chip} data-tone={s.tone}>
              {visibleText(s.label)}
            </li>
          ))}
        </ul>
      )}
      <dl className={styles.facts}>
        <div>
          <dt>Provider</dt>
          <dd>{visibleText(context.provider)}</dd>
        </div>
        <div>
          <dt>Thread</dt>
          <dd>{visibleText(context.thread)}</dd>
        </div>
        <div>
          <dt>Workspace</dt>
          <dd>{visibleText(context.workspace)}</dd>
        </div>
        <div>
          <dt>Mode</dt>
          <dd data-tone={context.modeTone}>{context.mode}</dd>
        </div>
      </dl>
      {options.length > 0 && (
        <>
          <div className={styles.options}>
            {options.map((o) => (
              <Button
                key={o.value}
                size="sm"
                variant={o.style}
                busy={inProgress === o.value}
                disabled={inProgress !== null && inProgress !== o.value}
                aria-describedby={o.description !== undefined ? `${base}-${o.value}` : undefined}
                onClick={() => void answer(o.value)}
              >
                {o.label}
              </Button>
            ))}
          </div>
          {options.some((o) => o.description !== undefined) && (
            <ul className={styles.notes}>
              {options
                .filter((o) => o.description !== undefined)
                .map((o) => (
                  <li key={o.value} id={`${base}-${o.value}`}>
                    {o.label}: {visibleText(o.description!)}
                  </li>
                ))}
            </ul>
          )}
        </>
      )}
    </article>
  );
}

function short(id: string): string {
  return id.slice(0, 8);
}

export function approvalOptions(request: Pick<ApprovalView, "allowedDecisions" | "grantCoverage">): PromptOption[] {
  const covered = coverage(request.grantCoverage);
  const notes: Record<string, string> = {
    approve_for_thread: `${covered}, in this thread until it stops (24 hours at most).`,
    approve_for_workspace: `${covered}, in every thread of this workspace for 30 days.`,
  };
  return DECISION_OPTIONS.filter((o) => request.allowedDecisions.includes(o.value)).map((o) =>
    notes[o.value] !== undefined ? { ...o, description: notes[o.value]! } : o,
  );
}

export interface ApprovalCardProps {
  request: ApprovalView;
  onDecide(requestId: string, decision: string): Promise<unknown>;
  headingLevel?: HeadingLevel;
  className?: string;
}

export function ApprovalCard({ request, onDecide, headingLevel = 3, className }: ApprovalCardProps) {
  const { action, decision, context } = request;
  const detail = actionDetail(action.action);
  return (
    <PermissionPrompt
      id={request.id}
      title={action.summary || detail || "An agent wants to act"}
      detail={detail}
      reason={decision.reason}
      context={{
        provider: context?.providerName || action.providerId,
        thread: context?.threadName || `Thread ${short(action.threadId)}`,
        workspace: context?.workspaceName || `Workspace ${short(action.workspaceId)}`,
        mode: modeLabel(request.permissionMode),
        modeTone: request.permissionMode === "bypass" ? "danger" : "neutral",
      }}
      scopes={decision.scopes.map(scopeChip)}
      options={request.status === "pending" ? approvalOptions(request) : []}
      onAnswer={(value) => onDecide(request.id, value)}
      status={request.status}
      statusText={statusText(request)}
      requestedAt={request.createdAt}
      headingLevel={headingLevel}
      {...(className !== undefined ? { className } : {})}
    />
  );
}
