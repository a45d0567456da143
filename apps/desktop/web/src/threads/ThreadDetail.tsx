import { Archive, CirclePause, Pencil, Play, Square } from "lucide-react";
import { useCallback, useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { errorCode, normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import { visibleText } from "../lib/text/visible";
import { ApprovalCard } from "../permissions/ApprovalCard";
import { modeLabel } from "../permissions/labels";
import { usePermissions } from "../permissions/PermissionsProvider";
import { useRuntime } from "../runtime/RuntimeProvider";
import { Badge } from "../ui/Badge";
import { Button, IconButton } from "../ui/Button";
import { TextInput } from "../ui/Form";
import { ErrorState, Skeleton, StatusDot } from "../ui/States";
import { useToast } from "../ui/Toast";
import { Tooltip } from "../ui/Tooltip";
import { statusInfo, THREAD_NAME_MAX, threadActions } from "./labels";
import { applyStreamEvent, buildTimeline, pruneLive, readStreamEvent, type LiveMessage } from "./live";
import { ThreadComposer } from "./ThreadComposer";
import { ThreadTimeline } from "./ThreadTimeline";
import { TimeAgo } from "./TimeAgo";
import type { MessageView, ThreadView, ToolCallView } from "./types";
import { useEventReload } from "./useEventReload";
import styles from "./Threads.module.css";
import { useLatestRequest } from "../lib/load/latest";

export const DETAIL_PAGE_SIZE = 200;
const REQUESTED_PREFIX = "Waiting for approval: ";

// The window holds one thread stream, and a newer subscription replaces the older one. Asking one
// at a time keeps a slow answer for a thread no longer shown from replacing the shown thread's
// stream; a subscription whose thread is gone before its turn is not asked for at all.
let streamQueue: Promise<void> = Promise.resolve();

type BusyAction = "interrupt" | "resume" | "stop" | "archive" | "send" | "rename";

const FAILURE_TITLES: Record<BusyAction, string> = {
  interrupt: "Couldn't interrupt the thread",
  stop: "Couldn't stop the thread",
  resume: "Couldn't resume the thread",
  archive: "Couldn't archive the thread",
  send: "Message not sent",
  rename: "Couldn't rename the thread",
};

export interface ThreadDetailProps {
  threadId: string;
  archived: boolean;
  onArchived(): void;
}

export function ThreadDetail({ threadId, archived, onArchived }: ThreadDetailProps) {
  const { client } = useRuntime();
  const toast = useToast();
  const { pending, decide } = usePermissions();
  const [thread, setThread] = useState<ThreadView | null>(null);
  const [messages, setMessages] = useState<MessageView[]>([]);
  const [calls, setCalls] = useState<ToolCallView[]>([]);
  const [live, setLive] = useState<LiveMessage[]>([]);
  const [loadState, setLoadState] = useState<"loading" | "ready" | "error">("loading");
  const [error, setError] = useState<ZephaltError | null>(null);
  const [busy, setBusy] = useState<BusyAction | null>(null);
  const loads = useLatestRequest();

  const load = useCallback(async () => {
    const current = loads.begin();
    try {
      const [loaded, page, toolCalls] = await Promise.all([
        client.getThread(threadId),
        client.threadMessages(threadId, DETAIL_PAGE_SIZE),
        client.threadToolCalls(threadId, DETAIL_PAGE_SIZE),
      ]);
      if (!current()) return;
      setThread(loaded);
      setMessages(page);
      setCalls(toolCalls);
      setLive((current) => pruneLive(current, page));
      setLoadState("ready");
    } catch (failure) {
      if (!current()) return;
      setError(normalizeIpcError(failure));
      setLoadState((state) => (state === "ready" ? "ready" : "error"));
    }
  }, [client, threadId, loads]);

  useEffect(() => {
    void load();
  }, [load]);

  useEventReload(
    (id) => id === threadId,
    () => void load(),
  );

  // Assistant text while it is being written. A stream that can't be had leaves the stored
  // messages to arrive by reload.
  useEffect(() => {
    let shown = true;
    let mute: (() => void) | null = null;
    const receive = (message: unknown) => {
      const event = readStreamEvent(message);
      if (shown && event !== null) setLive((current) => applyStreamEvent(current, event));
    };
    streamQueue = streamQueue.then(async () => {
      if (!shown) return;
      try {
        const stop = await client.streamThread(threadId, receive);
        if (shown) mute = stop;
        else stop();
      } catch {
        // No live text; the reloads still bring the stored messages.
      }
    });
    return () => {
      shown = false;
      mute?.();
    };
  }, [client, threadId]);

  const run = async (action: BusyAction, call: () => Promise<ThreadView>): Promise<boolean> => {
    setBusy(action);
    try {
      const updated = await call();
      if (typeof updated === "object" && updated !== null) setThread(updated);
      void load();
      return true;
    } catch (failure) {
      toast.show({ tone: "danger", title: FAILURE_TITLES[action], description: normalizeIpcError(failure).message });
      return false;
    } finally {
      setBusy(null);
    }
  };

  const archive = async () => {
    if (await run("archive", () => client.archiveThread(threadId))) {
      toast.show({ tone: "success", title: "Thread archived", description: "Turn on Show archived to find it." });
      onArchived();
    }
  };

  const mine = useMemo(() => pending.filter((r) => r.action.threadId === threadId), [pending, threadId]);
  const timeline = useMemo(() => buildTimeline(messages, calls, live), [messages, calls, live]);

  if (thread === null) {
    if (loadState === "error") {
      return (
        <ErrorState
          title="This thread couldn't load"
          {...(error !== null ? { code: errorCode(error) } : {})}
          body={<p>{`${error?.message || "Zephalt couldn't read this thread."} Your data is unchanged.`}</p>}
          actions={
            <Button
              onClick={() => {
                setLoadState("loading");
                void load();
              }}
            >
              Try again
            </Button>
          }
        />
      );
    }
    return (
      <div className={styles.loading}>
        <span className={styles.hidden}>Loading thread</span>
        <Skeleton width="40%" height="1.5rem" />
        <Skeleton width="70%" />
        <Skeleton height="6rem" />
      </div>
    );
  }

  const offered = threadActions(thread.status, archived);
  const status = statusInfo(thread.status);
  const waiting = thread.status === "waiting_for_permission";
  const provider = [thread.providerName, thread.model, thread.accountLabel].filter((v): v is string => v !== null && v !== "").join(" · ");
  const decisions = thread.pendingApprovals || mine.length || 1;

  return (
    <div className={styles.detail}>
      <div className={styles.detailTop}>
        <div className={styles.titleRow}>
          <ThreadTitle
            name={thread.name}
            renaming={busy === "rename"}
            onRename={(name) => run("rename", () => client.renameThread(threadId, name))}
          />
          <div className={styles.actions}>
            {offered.interrupt && (
              <Button
                icon={<CirclePause />}
                busy={busy === "interrupt"}
                onClick={() => void run("interrupt", () => client.interruptThread(threadId))}
              >
                Interrupt
              </Button>
            )}
            {offered.resume && (
              <Button
                icon={<Play />}
                busy={busy === "resume"}
                onClick={() => void run("resume", () => client.resumeThread(threadId, null))}
              >
                Resume
              </Button>
            )}
            {offered.stop && (
              <Button
                variant="danger"
                icon={<Square />}
                busy={busy === "stop"}
                onClick={() => void run("stop", () => client.stopThread(threadId))}
              >
                Stop
              </Button>
            )}
            {offered.archive && (
              <Button icon={<Archive />} busy={busy === "archive"} onClick={() => void archive()}>
                Archive
              </Button>
            )}
          </div>
        </div>
        <p className={styles.statusLine} role="status" aria-live="polite">
          <StatusDot tone={status.tone} label={status.label} pulse={status.working} />
          {thread.currentActivity !== null && <span>{visibleText(thread.currentActivity)}</span>}
          {archived && <Badge tone="outline">Archived</Badge>}
        </p>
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
      </div>
      <ThreadTimeline items={timeline} providerName={thread.providerName} />
      <ThreadComposer
        mode={offered.composer}
        providerName={thread.providerName}
        waitingForPermission={waiting && !archived}
        busy={busy === "send" || busy === "resume"}
        onSend={(text) =>
          offered.composer === "resume"
            ? run("resume", () => client.resumeThread(threadId, text))
            : run("send", () => client.sendToThread(threadId, text))
        }
      />
    </div>
  );
}

// The thread's name, and the inline form that renames it.
function ThreadTitle({ name, renaming, onRename }: { name: string; renaming: boolean; onRename(name: string): Promise<boolean> }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(name);
  const input = useRef<HTMLInputElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const id = useId();

  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);

  const close = () => {
    setEditing(false);
    requestAnimationFrame(() => button.current?.focus());
  };

  const save = async () => {
    if (value.trim() === "" || renaming) return;
    if (await onRename(value)) close();
  };

  if (editing) {
    return (
      <form
        className={styles.renameForm}
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        onKeyDown={(e: KeyboardEvent<HTMLFormElement>) => {
          if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      >
        <label htmlFor={id} className={styles.hidden}>
          Thread name
        </label>
        <TextInput ref={input} id={id} maxLength={THREAD_NAME_MAX} value={value} onChange={(e) => setValue(e.target.value)} />
        <Button type="submit" variant="primary" size="sm" busy={renaming} disabled={value.trim() === ""}>
          Save
        </Button>
        <Button size="sm" onClick={close}>
          Cancel
        </Button>
      </form>
    );
  }

  return (
    <div className={styles.titleGroup}>
      <h2>{visibleText(name)}</h2>
      <Tooltip content="Rename thread">
        <IconButton
          ref={button}
          label="Rename thread"
          icon={<Pencil />}
          size="sm"
          onClick={() => {
            setValue(name);
            setEditing(true);
          }}
        />
      </Tooltip>
    </div>
  );
}
