import { Archive, CirclePause, Play, Square } from "lucide-react";
import { useMemo, useState } from "react";
import { errorCode, normalizeIpcError } from "../lib/ipc/errors";
import { visibleText } from "../lib/text/visible";
import { usePermissions } from "../permissions/PermissionsProvider";
import { useRuntime } from "../runtime/RuntimeProvider";
import { Badge } from "../ui/Badge";
import { Button } from "../ui/Button";
import { ErrorState, Skeleton, StatusDot } from "../ui/States";
import { useToast } from "../ui/Toast";
import { statusInfo, threadActions } from "./labels";
import { buildTimeline, liveItems } from "./live";
import { ThreadComposer } from "./ThreadComposer";
import { ThreadFacts, ThreadNotices } from "./ThreadFacts";
import { ThreadTimeline } from "./ThreadTimeline";
import { ThreadTitle } from "./ThreadTitle";
import type { ThreadView } from "./types";
import { useThreadDetail } from "./useThreadDetail";
import styles from "./Threads.module.css";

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
  const [busy, setBusy] = useState<BusyAction | null>(null);
  const { thread, setThread, messages, calls, hasEarlier, loadingEarlier, loadEarlier, live, loadState, error, load, retry } =
    useThreadDetail(threadId);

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
  // The stored items are put in order when they change, not at every piece of streamed text.
  const stored = useMemo(() => buildTimeline(messages, calls, []), [messages, calls]);
  const timeline = useMemo(() => (live.length === 0 ? stored : [...stored, ...liveItems(live)]), [stored, live]);

  if (thread === null) {
    if (loadState === "error") {
      return (
        <ErrorState
          title="This thread couldn't load"
          {...(error !== null ? { code: errorCode(error) } : {})}
          body={<p>{`${error?.message || "Zephalt couldn't read this thread."} Your data is unchanged.`}</p>}
          actions={<Button onClick={retry}>Try again</Button>}
        />
      );
    }
    return (
      <div className={styles.loading}>
        <span className="visually-hidden">Loading thread</span>
        <Skeleton width="40%" height="1.5rem" />
        <Skeleton width="70%" />
        <Skeleton height="6rem" />
      </div>
    );
  }

  const offered = threadActions(thread.status, archived);
  const status = statusInfo(thread.status);
  const waiting = thread.status === "waiting_for_permission";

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
        <ThreadFacts thread={thread} />
        <ThreadNotices thread={thread} mine={mine} decide={decide} />
      </div>
      <ThreadTimeline
        items={timeline}
        providerName={thread.providerName}
        hasEarlier={hasEarlier}
        loadingEarlier={loadingEarlier}
        onReachStart={() => void loadEarlier()}
      />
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
