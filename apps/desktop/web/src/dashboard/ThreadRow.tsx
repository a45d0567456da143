import { FileDiff, Folder, GitBranch, MessageCircle, ShieldAlert } from "lucide-react";
import { memo, useCallback, useEffect, useRef, useState, type KeyboardEvent, type Ref } from "react";
import { useNavigation } from "../app/Navigation";
import { formatRelativeTime } from "../lib/events/format";
import { visibleText } from "../lib/text/visible";
import { modeLabel } from "../permissions/labels";
import { Button } from "../ui/Button";
import { Tooltip } from "../ui/Tooltip";
import {
  ACTION_LABELS,
  actionsFor,
  filesText,
  isWorking,
  MODE_DESCRIPTIONS,
  statusInfo,
  threadDuration,
  timeOf,
  type ThreadAction,
  type ThreadView,
} from "./model";
import styles from "./Dashboard.module.css";

// The status icon and label; it flashes when its tone changes while shown (a thread that comes to
// need the user, goes idle or fails). A working thread going from thinking to a tool and back, many
// times a second while it streams, keeps the label as it is: each flash is drawn frame by frame,
// and twenty streaming threads kept the page painting without a pause. The change is noted while
// drawing, so the row is drawn once for it.
export function StatusLabel({ status }: { status: string }) {
  const info = statusInfo(status);
  const Icon = info.icon;
  const [shownTone, setShownTone] = useState(info.tone);
  const [flash, setFlash] = useState(0);
  if (shownTone !== info.tone) {
    setShownTone(info.tone);
    setFlash(flash + 1);
  }
  return (
    <span
      key={flash}
      className={styles.statusLabel}
      data-tone={info.tone}
      data-live={isWorking(status) ? "" : undefined}
      data-flash={flash > 0 ? "" : undefined}
    >
      <Icon aria-hidden="true" />
      {info.label}
    </span>
  );
}

function StopConfirm({ name, busy, onCancel, onConfirm }: { name: string; busy: boolean; onCancel(): void; onConfirm(): void }) {
  const confirm = useRef<HTMLButtonElement>(null);
  useEffect(() => confirm.current?.focus(), []);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    }
  };
  return (
    <span className={styles.confirm} role="group" aria-label={`Stop ${name}`} onKeyDown={onKeyDown}>
      <span>Stop this thread?</span>
      <Button size="sm" variant="ghost" onClick={onCancel}>
        Cancel
      </Button>
      <Button ref={confirm} size="sm" variant="danger" busy={busy} onClick={onConfirm}>
        Stop thread
      </Button>
    </span>
  );
}

// The provider, workspace, branch, files and mode of a row: they seldom change while the thread
// streams, and the mode's tooltip is the costliest part of a row to draw.
const RowFacts = memo(function RowFacts({
  provider,
  workspaceName,
  branch,
  filesChanged,
  permissionMode,
}: {
  provider: string;
  workspaceName: string;
  branch: string | null | undefined;
  filesChanged: ThreadView["filesChanged"];
  permissionMode: ThreadView["permissionMode"];
}) {
  const facts: { key: string; icon?: typeof Folder; text: string }[] = [
    { key: "provider", text: provider },
    { key: "workspace", icon: Folder, text: workspaceName },
  ];
  if (branch) facts.push({ key: "branch", icon: GitBranch, text: branch });
  facts.push({ key: "files", icon: FileDiff, text: filesText(filesChanged) });
  const modeText = `${modeLabel(permissionMode)} mode`;
  return (
    <ul className={styles.facts}>
      {facts.map((f) => (
        <li key={f.key}>
          {f.icon !== undefined && <f.icon aria-hidden="true" />}
          {f.text}
        </li>
      ))}
      <li>
        <Tooltip content={MODE_DESCRIPTIONS[permissionMode] ?? modeText}>
          <span tabIndex={0}>{modeText}</span>
        </Tooltip>
      </li>
    </ul>
  );
});

// The action buttons, or the stop confirmation: drawn again when what is offered or under way
// changes, not with every change of the thread's activity.
const RowActions = memo(function RowActions({
  name,
  offered,
  pending,
  asking,
  stopButton,
  onPress,
  onCancel,
  onConfirmStop,
}: {
  name: string;
  // The offered actions, joined by blanks (a text, so that an equal list counts as unchanged).
  offered: string;
  pending: ThreadAction | null;
  asking: boolean;
  stopButton: Ref<HTMLButtonElement>;
  onPress(action: ThreadAction): void;
  onCancel(): void;
  onConfirmStop(): void;
}) {
  if (asking) return <StopConfirm name={name} busy={pending === "stop"} onCancel={onCancel} onConfirm={onConfirmStop} />;
  return (
    <span className={styles.rowActions}>
      {(offered.split(" ") as ThreadAction[]).map((action) => (
        <Button
          key={action}
          ref={action === "stop" ? stopButton : undefined}
          size="sm"
          variant={action === "retry" || action === "resume" ? "secondary" : "ghost"}
          busy={pending === action}
          disabled={pending !== null && pending !== action}
          aria-label={`${ACTION_LABELS[action]} ${name}`}
          onClick={() => onPress(action)}
        >
          {ACTION_LABELS[action]}
        </Button>
      ))}
    </span>
  );
});

export interface ThreadRowProps {
  thread: ThreadView;
  now: number;
  outcome?: boolean;
  // The action under way for this thread, if any.
  pending: ThreadAction | null;
  runAction(thread: ThreadView, action: ThreadAction): Promise<void>;
}

// A row draws again only when its own props change: a reload that changes one thread, or an action
// on one, leaves the other rows as they are. Within a row, a change of the thread's status or
// activity draws the label, the texts and the times; the facts and the buttons only when theirs change.
export const ThreadRow = memo(function ThreadRow({ thread, now, outcome = false, pending, runAction }: ThreadRowProps) {
  const { navigate } = useNavigation();
  const [asking, setAsking] = useState(false);
  const stopButton = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef(false);
  const offered = actionsFor(thread.status);
  const canStop = offered.includes("stop");

  useEffect(() => {
    if (asking && !canStop && pending !== "stop") setAsking(false);
  }, [asking, canStop, pending]);
  useEffect(() => {
    if (!asking && returnFocus.current) {
      returnFocus.current = false;
      stopButton.current?.focus();
    }
  }, [asking]);

  // The buttons' handlers stay the same functions and act on the thread as last drawn.
  const latest = useRef({ thread, runAction, navigate });
  latest.current = { thread, runAction, navigate };
  const press = useCallback((action: ThreadAction) => {
    const { thread: shown, runAction: run, navigate: go } = latest.current;
    if (action === "open") go("threads");
    else if (action === "stop") setAsking(true);
    else void run(shown, action);
  }, []);
  const cancel = useCallback(() => {
    returnFocus.current = true;
    setAsking(false);
  }, []);
  const confirmStop = useCallback(() => {
    const { thread: shown, runAction: run } = latest.current;
    void run(shown, "stop");
  }, []);

  const last = timeOf(thread.lastActivityAt);
  const provider = [thread.providerName, thread.model, thread.accountLabel ? `${thread.accountLabel} account` : null]
    .filter(Boolean)
    .join(" · ");

  return (
    <li className={styles.threadRow} data-thread={thread.id} data-status={thread.status}>
      <div className={styles.rowStatus}>
        <StatusLabel status={thread.status} />
      </div>
      <div className={styles.rowMain}>
        <div className={styles.rowTitle}>
          <span className={styles.threadName}>{visibleText(thread.name)}</span>
          {thread.pendingApprovals > 0 && (
            <span className={styles.flag} data-tone="waiting">
              <ShieldAlert aria-hidden="true" />
              {thread.pendingApprovals === 1 ? "1 approval" : `${thread.pendingApprovals} approvals`}
            </span>
          )}
          {thread.unreadMessages > 0 && (
            <span className={styles.flag}>
              <MessageCircle aria-hidden="true" />
              {thread.unreadMessages} unread
            </span>
          )}
        </div>
        <p className={styles.activity} data-tone={thread.error ? "danger" : undefined}>
          {visibleText(thread.error?.message ?? thread.currentActivity ?? "No current activity")}
        </p>
        <RowFacts
          provider={provider}
          workspaceName={thread.workspaceName}
          branch={thread.branch}
          filesChanged={thread.filesChanged}
          permissionMode={thread.permissionMode}
        />
      </div>
      <div className={styles.rowSide}>
        <span className={styles.times}>
          <span>
            <span className="visually-hidden">{outcome ? "Ran for " : "Running for "}</span>
            {threadDuration(thread, now)}
          </span>
          <span>
            <span className="visually-hidden">{outcome ? "Ended " : "Last activity "}</span>
            {Number.isNaN(last) ? "Unknown" : formatRelativeTime(last, now)}
          </span>
        </span>
        <RowActions
          name={thread.name}
          offered={offered.join(" ")}
          pending={pending}
          asking={asking}
          stopButton={stopButton}
          onPress={press}
          onCancel={cancel}
          onConfirmStop={confirmStop}
        />
      </div>
    </li>
  );
});
