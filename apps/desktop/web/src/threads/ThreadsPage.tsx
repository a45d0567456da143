import { Plus } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useThreadsIntent, type ThreadsIntent } from "../runtime/ThreadsIntent";
import { Button } from "../ui/Button";
import { EmptyState } from "../ui/States";
import { useToast } from "../ui/Toast";
import { NewThreadPane } from "./NewThreadPane";
import { ThreadDetail } from "./ThreadDetail";
import { ThreadList, type ListState } from "./ThreadList";
import type { ThreadListEntry, ThreadView } from "./types";
import { useEventReload } from "./useEventReload";
import styles from "./Threads.module.css";
import { useLatestRequest } from "../lib/load/latest";

type Selection = { kind: "detail"; threadId: string | null } | { kind: "new" };

// Intents the page has acted on. The intent provider keeps its last intent, so a page shown again
// later would otherwise act on it a second time.
const handledIntents = new WeakSet<ThreadsIntent>();

const acceptAll = () => true;

export function ThreadsPage() {
  const { client } = useRuntime();
  const { intent } = useThreadsIntent();
  const toast = useToast();
  const [selection, setSelection] = useState<Selection>({ kind: "detail", threadId: null });
  const [query, setQuery] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const [entries, setEntries] = useState<ThreadListEntry[]>([]);
  const [listState, setListState] = useState<ListState>("loading");
  const [listError, setListError] = useState<ZephaltError | null>(null);
  // Threads archived from the detail while this page is shown. The list without archived threads
  // no longer holds them, and the one with them may not be read yet: the detail shows them archived
  // at once all the same.
  const [archivedHere, setArchivedHere] = useState<ReadonlySet<string>>(() => new Set());
  const loads = useLatestRequest();
  const archivedShown = useRef(showArchived);
  archivedShown.current = showArchived;
  const firstSelectionDone = useRef(false);
  const lastDetail = useRef<string | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  // With Show archived on, every thread is read first and the unarchived ones second: a thread
  // archived in between counts as archived, and one created in between waits for the next load
  // instead of showing up as archived.
  const load = useCallback(async () => {
    const current = loads.begin();
    try {
      let next: ThreadListEntry[];
      if (archivedShown.current) {
        const all = await client.listThreads(null, true);
        const open = new Set((await client.listThreads(null, false)).map((t) => t.id));
        next = all.map((thread) => ({ thread, archived: !open.has(thread.id) }));
      } else {
        next = (await client.listThreads(null, false)).map((thread) => ({ thread, archived: false }));
      }
      if (!current()) return;
      setEntries(next);
      setListError(null);
      setListState("ready");
    } catch (failure) {
      if (!current()) return;
      setListError(normalizeIpcError(failure));
      setListState((state) => (state === "ready" ? "ready" : "error"));
    }
  }, [client, loads]);

  useEffect(() => {
    void load();
  }, [load, showArchived]);

  useEventReload(acceptAll, load);

  useEffect(() => {
    if (listState !== "ready" || firstSelectionDone.current) return;
    firstSelectionDone.current = true;
    const first = entries.find((e) => !e.archived);
    if (first !== undefined)
      setSelection((s) => (s.kind === "detail" && s.threadId === null ? { kind: "detail", threadId: first.thread.id } : s));
  }, [listState, entries]);

  useEffect(() => {
    if (selection.kind === "detail") lastDetail.current = selection.threadId;
  }, [selection]);

  useEffect(() => {
    if (intent === null || handledIntents.has(intent)) return;
    handledIntents.add(intent);
    if (intent.kind === "new") setSelection({ kind: "new" });
    else requestAnimationFrame(() => searchRef.current?.focus());
  }, [intent]);

  const cancelNew = () => setSelection({ kind: "detail", threadId: lastDetail.current ?? entries[0]?.thread.id ?? null });

  const onCreated = (thread: ThreadView) => {
    if (thread.status === "failed") {
      toast.show({
        tone: "danger",
        title: "The provider couldn't start",
        description: thread.error?.message || "Open the thread for details.",
      });
    }
    void load();
    setSelection({ kind: "detail", threadId: thread.id });
  };

  const openNew = () => setSelection({ kind: "new" });
  const selectedId = selection.kind === "detail" ? selection.threadId : null;

  let detail;
  if (selection.kind === "new") {
    detail = <NewThreadPane onCancel={cancelNew} onCreated={onCreated} />;
  } else if (selectedId !== null) {
    const archived = archivedHere.has(selectedId) || (entries.find((e) => e.thread.id === selectedId)?.archived ?? false);
    const onArchived = () => {
      setArchivedHere((ids) => new Set(ids).add(selectedId));
      void load();
    };
    detail = <ThreadDetail key={selectedId} threadId={selectedId} archived={archived} onArchived={onArchived} />;
  } else if (listState === "loading") {
    detail = null;
  } else if (entries.length > 0) {
    detail = <p className={styles.placeholder}>Select a thread to see its conversation and tool activity.</p>;
  } else {
    detail = (
      <EmptyState
        title="No threads yet"
        body={
          <p>
            A thread gives Claude Code a task in one of your workspaces. You'll see what it's doing, the tools it runs and anything waiting
            for your approval.
          </p>
        }
        actions={
          <Button variant="primary" icon={<Plus />} onClick={openNew}>
            New thread
          </Button>
        }
      />
    );
  }

  return (
    <div className={styles.page} data-page-content="">
      <header className={styles.header}>
        <div className={styles.heading}>
          <h1 className={styles.title}>Threads</h1>
          <p className={styles.description}>One provider, one workspace, the permissions you choose.</p>
        </div>
        <Button variant="primary" icon={<Plus />} onClick={openNew} disabled={selection.kind === "new"}>
          New thread
        </Button>
      </header>
      <div className={styles.body}>
        <section className={styles.listPane} aria-label="Thread list">
          <ThreadList
            entries={entries}
            state={listState}
            error={listError}
            query={query}
            onQueryChange={setQuery}
            showArchived={showArchived}
            onShowArchivedChange={setShowArchived}
            selectedId={selectedId}
            onSelect={(threadId) => setSelection({ kind: "detail", threadId })}
            onRetry={() => {
              setListState("loading");
              void load();
            }}
            searchRef={searchRef}
          />
        </section>
        <section className={styles.detailPane} aria-label={selection.kind === "new" ? "New thread" : "Thread"}>
          {detail}
        </section>
      </div>
    </div>
  );
}
