import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { onThreadActivity } from "../host/core";
import { EventWatermark, ReloadBatcher } from "../lib/events/batch";
import { useLatestRequest } from "../lib/load/latest";
import { isCommandUnavailable, normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import type { TerminalRecord } from "../lib/ipc/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useToast } from "../ui/Toast";
import { ACTION_LABELS, resourcesFor, type Resource, type ThreadAction, type ThreadView } from "./model";

export type LoadState<T> =
  | { kind: "loading" }
  | { kind: "ready"; data: T; error: ZephaltError | null }
  | { kind: "error"; error: ZephaltError }
  | { kind: "unavailable" };

export interface ResourceLoader<T> {
  state: LoadState<T>;
  // "Try again": an error state shows loading again, then the load runs.
  reload(): void;
  // A quiet reload after events or actions; what is shown stays until the answer.
  refresh(): void;
  update(change: (data: T) => T): void;
}

export const RELOAD_BATCH_MS = 120;

// Loads on mount and on every reload; only the newest answer counts. "command_unavailable" ends
// loading for good; any other failure keeps data already shown. A quiet reload asked for while a
// load is under way waits for it and then runs once, however many were asked for meanwhile: under
// a flood of events the core answers one list at a time instead of a queue of them.
export function useResourceLoader<T>(load: () => Promise<T>): ResourceLoader<T> {
  const [state, setState] = useState<LoadState<T>>({ kind: "loading" });
  const [reloads, setReloads] = useState(0);
  const [retries, setRetries] = useState(0);
  const loads = useLatestRequest();
  const unavailable = useRef(false);
  const loading = useRef(false);
  const again = useRef(false);

  useEffect(() => {
    if (unavailable.current) return;
    const current = loads.begin();
    loading.current = true;
    const settle = () => {
      if (!current()) return;
      loading.current = false;
      if (again.current) {
        again.current = false;
        setReloads((n) => n + 1);
      }
    };
    load()
      .then(
        (data) => {
          if (current()) setState({ kind: "ready", data, error: null });
        },
        (failure) => {
          if (!current()) return;
          const error = normalizeIpcError(failure);
          if (isCommandUnavailable(error)) {
            unavailable.current = true;
            setState({ kind: "unavailable" });
          } else {
            setState((shown) => (shown.kind === "ready" ? { ...shown, error } : { kind: "error", error }));
          }
        },
      )
      .finally(settle);
  }, [load, reloads, retries, loads]);

  const reload = useCallback(() => {
    setState((shown) => (shown.kind === "error" ? { kind: "loading" } : shown));
    setRetries((n) => n + 1);
  }, []);
  const refresh = useCallback(() => {
    if (loading.current) again.current = true;
    else setReloads((n) => n + 1);
  }, []);
  const update = useCallback((change: (data: T) => T) => {
    setState((shown) => (shown.kind === "ready" ? { ...shown, data: change(shown.data) } : shown));
  }, []);
  return useMemo(() => ({ state, reload, refresh, update }), [state, reload, refresh, update]);
}

// The loaded list with each thread that equals the one shown before kept as that same object, so
// that what is drawn from it is drawn again only for the threads that changed.
export function keepUnchanged(shown: readonly ThreadView[], loaded: ThreadView[]): ThreadView[] {
  if (shown.length === 0) return loaded;
  const byId = new Map(shown.map((t) => [t.id, t] as const));
  return loaded.map((t) => {
    const before = byId.get(t.id);
    return before !== undefined && JSON.stringify(before) === JSON.stringify(t) ? before : t;
  });
}

export interface Announcement {
  text: string;
  n: number;
}

export interface DashboardData {
  threads: ResourceLoader<ThreadView[]>;
  terminals: ResourceLoader<TerminalRecord[]>;
  pendingActions: ReadonlyMap<string, ThreadAction>;
  runAction(thread: ThreadView, action: ThreadAction): Promise<void>;
  polite: Announcement | null;
}

const DashboardContext = createContext<DashboardData | null>(null);

export function useDashboardData(): DashboardData {
  const value = useContext(DashboardContext);
  if (value === null) throw new Error("Dashboard data hooks must be used inside <DashboardDataProvider>");
  return value;
}

// Follows the feed from the moment it is ready: each new event adds the lists it can change, and
// one timer reloads each collected list once; so does the host's word of threads' quiet activity.
function useEventReloads(batcher: ReloadBatcher<Resource>) {
  const { feed, eventsState } = useRuntime();
  useEffect(() => {
    if (eventsState !== "ready") return;
    const watermark = new EventWatermark(feed.newestSeq ?? 0);
    return feed.subscribe(() => {
      watermark.advance(feed.getSnapshot().events, (event) => batcher.add(resourcesFor(event.type)));
    });
  }, [feed, eventsState, batcher]);
  // A thread's activity that changed with its status recorded no event: the host tells of it.
  useEffect(() => onThreadActivity(() => batcher.add(["threads"])), [batcher]);
}

export function DashboardDataProvider({ children }: { children: ReactNode }) {
  const { client } = useRuntime();
  const toast = useToast();
  const shownThreads = useRef<readonly ThreadView[]>([]);
  const threads = useResourceLoader(
    useCallback(async () => (shownThreads.current = keepUnchanged(shownThreads.current, await client.listThreads())), [client]),
  );
  const terminals = useResourceLoader(useCallback(() => client.runningTerminals(), [client]));
  const [pendingActions, setPendingActions] = useState<ReadonlyMap<string, ThreadAction>>(new Map());
  const [polite, setPolite] = useState<Announcement | null>(null);

  const refreshers = useRef({ threads: threads.refresh, terminals: terminals.refresh });
  refreshers.current = { threads: threads.refresh, terminals: terminals.refresh };
  const [batcher] = useState(
    () =>
      new ReloadBatcher<Resource>(RELOAD_BATCH_MS, (keys) => {
        for (const key of keys) refreshers.current[key]();
      }),
  );
  useEffect(() => () => batcher.dispose(), [batcher]);
  useEventReloads(batcher);

  const { update: updateThreads } = threads;
  const runAction = useCallback(
    async (thread: ThreadView, action: ThreadAction) => {
      if (action === "open") return;
      setPendingActions((map) => new Map(map).set(thread.id, action));
      const label = ACTION_LABELS[action].toLowerCase();
      try {
        let answer: ThreadView | null = null;
        if (action === "interrupt") answer = await client.interruptThread(thread.id);
        else if (action === "stop") answer = await client.stopThread(thread.id);
        else if (action === "archive") await client.archiveThread(thread.id);
        else answer = await client.resumeThread(thread.id);
        if (action === "archive") {
          updateThreads((list) => list.filter((t) => t.id !== thread.id));
          setPolite((last) => ({ text: `${thread.name} archived`, n: (last?.n ?? 0) + 1 }));
        } else {
          const replaced = answer;
          if (replaced !== null && typeof replaced === "object")
            updateThreads((list) => list.map((t) => (t.id === thread.id ? replaced : t)));
          setPolite((last) => ({ text: `${thread.name}: ${label} requested`, n: (last?.n ?? 0) + 1 }));
        }
      } catch (failure) {
        toast.show({ tone: "danger", title: `Couldn't ${label} ${thread.name}`, description: normalizeIpcError(failure).message });
      } finally {
        batcher.add(["threads"]);
        setPendingActions((map) => {
          const next = new Map(map);
          next.delete(thread.id);
          return next;
        });
      }
    },
    [client, toast, batcher, updateThreads],
  );

  const value = useMemo<DashboardData>(
    () => ({ threads, terminals, pendingActions, runAction, polite }),
    [threads, terminals, pendingActions, runAction, polite],
  );
  return <DashboardContext.Provider value={value}>{children}</DashboardContext.Provider>;
}
