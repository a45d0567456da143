import type { ApprovalView } from "../permissions/types";
import { ApprovalCard } from "../permissions/ApprovalCard";
import { modeLabel } from "../permissions/labels";
import { visibleText } from "../lib/text/visible";
import { TimeAgo } from "./TimeAgo";
import type { ThreadView } from "./types";
import styles from "./Threads.module.css";

const REQUESTED_PREFIX = "Waiting for approval: ";

// What the thread runs with: provider, workspace, permissions, files changed and start.
export function ThreadFacts({ thread }: { thread: ThreadView }) {
  const provider = [thread.providerName, thread.model, thread.accountLabel].filter((v): v is string => v !== null && v !== "").join(" · ");
  return (
    <dl className={styles.facts}>
      <div>
        <dt>Provider</dt>
        <dd>{visibleText(provider)}</dd>
      </div>
      <div>
        <dt>Workspace</dt>
        <dd>{visibleText(thread.workspaceName)}</dd>
      </div>
      <div>
        <dt>Permissions</dt>
        <dd>{modeLabel(thread.permissionMode)}</dd>
      </div>
      <div>
        <dt>Files changed</dt>
        <dd>{thread.filesChanged ?? 0}</dd>
      </div>
      <div>
        <dt>Started</dt>
        <dd>
          <TimeAgo at={thread.createdAt} />
        </dd>
      </div>
    </dl>
  );
}

export interface ThreadNoticesProps {
  thread: ThreadView;
  // The pending approval requests of this thread.
  mine: ApprovalView[];
  decide(requestId: string, decision: string): Promise<unknown>;
}

// The thread's failure, what it waits for, and the approval cards to answer it with.
export function ThreadNotices({ thread, mine, decide }: ThreadNoticesProps) {
  const waiting = thread.status === "waiting_for_permission";
  const decisions = thread.pendingApprovals || mine.length || 1;
  return (
    <>
      {thread.error !== null && (
        <div className={styles.notice} data-tone="danger" role="alert">
          <strong>{thread.status === "failed" ? "This thread failed" : "The provider reported a problem"}</strong>
          <span>{visibleText(thread.error.message)}</span>
          <span>
            Error code: <code data-selectable="">{thread.error.code}</code>
          </span>
        </div>
      )}
      {waiting && (
        <div className={styles.notice} data-tone="waiting">
          <strong>{decisions === 1 ? "Waiting for 1 permission decision" : `Waiting for ${decisions} permission decisions`}</strong>
          {mine.length === 0 && thread.currentActivity?.startsWith(REQUESTED_PREFIX) && (
            <span>{`Requested: ${visibleText(thread.currentActivity.slice(REQUESTED_PREFIX.length))}`}</span>
          )}
          <span>Answer below, or interrupt the turn to deny it and keep the thread.</span>
        </div>
      )}
      {mine.length > 0 && (
        <ul className={styles.approvals} aria-label="Waiting for your approval">
          {mine.map((request) => (
            <li key={request.id}>
              <ApprovalCard request={request} onDecide={decide} headingLevel={3} />
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
