import type { KeyboardEvent, RefObject } from "react";
import { useClock } from "../lib/events/clock";
import { errorCode, type ZephaltError } from "../lib/ipc/errors";
import { visibleText } from "../lib/text/visible";
import { Badge } from "../ui/Badge";
import { Button } from "../ui/Button";
import { TextInput } from "../ui/Form";
import { ErrorState, Skeleton, StatusDot } from "../ui/States";
import { matchesSearch, statusInfo } from "./labels";
import { TimeAgo } from "./TimeAgo";
import type { ThreadListEntry } from "./types";
import styles from "./Threads.module.css";

export type ListState = "loading" | "ready" | "error";

export interface ThreadListProps {
  entries: readonly ThreadListEntry[];
  state: ListState;
  error: ZephaltError | null;
  query: string;
  onQueryChange(query: string): void;
  showArchived: boolean;
  onShowArchivedChange(on: boolean): void;
  selectedId: string | null;
  onSelect(threadId: string): void;
  onRetry(): void;
  searchRef: RefObject<HTMLInputElement | null>;
}

function plural(count: number, one: string, many: string): string {
  return count === 1 ? `1 ${one}` : `${count} ${many}`;
}

// Arrow keys, Home and End move between the rows.
function onRowKey(event: KeyboardEvent<HTMLUListElement>) {
  const rows = [...event.currentTarget.querySelectorAll<HTMLButtonElement>("button[data-row]")];
  const at = rows.indexOf(document.activeElement as HTMLButtonElement);
  if (at < 0 || rows.length === 0) return;
  const next = { ArrowDown: Math.min(at + 1, rows.length - 1), ArrowUp: Math.max(at - 1, 0), Home: 0, End: rows.length - 1 }[
    event.key as "ArrowDown" | "ArrowUp" | "Home" | "End"
  ];
  if (next === undefined) return;
  event.preventDefault();
  rows[next]?.focus();
}

export function ThreadList(props: ThreadListProps) {
  const { entries, state, error, query, selectedId } = props;
  const now = useClock();
  const shown = entries.filter((e) => matchesSearch(e.thread, query));

  let body;
  if (state === "loading") {
    body = (
      <div className={styles.skeletons}>
        <span className="visually-hidden">Loading threads</span>
        {[0, 1, 2].map((i) => (
          <Skeleton key={i} height="2.5rem" />
        ))}
      </div>
    );
  } else if (state === "error") {
    body = (
      <ErrorState
        title="Threads couldn't load"
        {...(error !== null ? { code: errorCode(error) } : {})}
        body={<p>{`${error?.message || "Zephalt couldn't read your threads."} Your data is unchanged.`}</p>}
        actions={<Button onClick={props.onRetry}>Try again</Button>}
      />
    );
  } else if (entries.length === 0) {
    body = <p className={styles.listNote}>No threads yet.</p>;
  } else if (shown.length === 0) {
    body = <p className={styles.listNote}>{`No threads match "${query.trim()}".`}</p>;
  } else {
    body = (
      <ul className={styles.rows} aria-label="Threads" onKeyDown={onRowKey}>
        {shown.map(({ thread, archived }) => {
          const status = statusInfo(thread.status);
          return (
            <li key={thread.id}>
              <button
                type="button"
                data-row=""
                className={styles.row}
                aria-current={thread.id === selectedId ? "true" : undefined}
                onClick={() => props.onSelect(thread.id)}
              >
                <span className={styles.rowName}>
                  {thread.unreadMessages > 0 && (
                    <>
                      <span className={styles.unread} aria-hidden="true" />
                      <span className="visually-hidden">{`${plural(thread.unreadMessages, "unread message", "unread messages")}, `}</span>
                    </>
                  )}
                  <span className={styles.rowNameText}>{visibleText(thread.name)}</span>
                </span>
                <span className={styles.rowLine}>
                  <StatusDot tone={status.tone} label={status.label} pulse={status.working} />
                  {thread.status !== "waiting_for_permission" && thread.currentActivity !== null && (
                    <span>{visibleText(thread.currentActivity)}</span>
                  )}
                </span>
                <span className={styles.rowLine}>
                  <span>{`${visibleText(thread.providerName)} · ${visibleText(thread.workspaceName)}`}</span>
                </span>
                <span className={styles.rowBadges}>
                  {thread.pendingApprovals > 0 && <Badge tone="waiting">{plural(thread.pendingApprovals, "approval", "approvals")}</Badge>}
                  {archived && <Badge tone="outline">Archived</Badge>}
                  <TimeAgo at={thread.lastActivityAt} now={now} />
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <>
      <div className={styles.listTools}>
        <TextInput
          ref={props.searchRef}
          type="search"
          aria-label="Search threads"
          placeholder="Search threads"
          value={query}
          onChange={(e) => props.onQueryChange(e.target.value)}
        />
        <label className={styles.check}>
          <input type="checkbox" checked={props.showArchived} onChange={(e) => props.onShowArchivedChange(e.target.checked)} />
          Show archived
        </label>
      </div>
      <div className={styles.listScroll}>{body}</div>
    </>
  );
}
