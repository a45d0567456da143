import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import type { ShellInfo, TerminalRecord, TerminalSize, Workspace } from "../lib/ipc/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useToast } from "../ui/Toast";
import { activeTerminalId as pickActive } from "./terminals";
import { useLatestRequest } from "../lib/load/latest";

export type WorkspacesState = "loading" | "ready" | "error";

export interface WorkspacesValue {
  state: WorkspacesState;
  error: ZephaltError | null;
  workspaces: Workspace[];
  active: Workspace | null;
  terminals: TerminalRecord[];
  running: TerminalRecord[];
  shells: ShellInfo[];
  activeTerminalId: string | null;
  picking: boolean;
  focusRequest: { terminalId: string; n: number } | null;
  lastSize: TerminalSize;
  retry(): void;
  refresh(): Promise<void>;
  openFolder(): Promise<Workspace | null>;
  activate(workspaceId: string): Promise<boolean>;
  remove(workspace: Workspace): Promise<boolean>;
  createTerminal(shellId: string | null): Promise<TerminalRecord | null>;
  closeTerminal(terminalId: string): Promise<void>;
  restartTerminal(terminalId: string): Promise<TerminalRecord | null>;
  selectTerminal(terminalId: string, focus?: boolean, workspaceId?: string): void;
}

const WorkspacesContext = createContext<WorkspacesValue | null>(null);

export function useWorkspaces(): WorkspacesValue {
  const value = useContext(WorkspacesContext);
  if (value === null) throw new Error("useWorkspaces must be used inside <WorkspaceProvider>");
  return value;
}

export const REFRESH_AFTER_EVENTS_MS = 25;

interface Lists {
  workspaces: Workspace[];
  active: Workspace | null;
  terminals: TerminalRecord[];
  running: TerminalRecord[];
}

const EMPTY: Lists = { workspaces: [], active: null, terminals: [], running: [] };

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const { client, feed } = useRuntime();
  const toast = useToast();
  const [state, setState] = useState<WorkspacesState>("loading");
  const [error, setError] = useState<ZephaltError | null>(null);
  const [lists, setLists] = useState<Lists>(EMPTY);
  const [shells, setShells] = useState<ShellInfo[]>([]);
  const [picking, setPicking] = useState(false);
  const [selection, setSelection] = useState<{ workspaceId: string; terminalId: string } | null>(null);
  const [focusRequest, setFocusRequest] = useState<{ terminalId: string; n: number } | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [lastSize] = useState<TerminalSize>(() => ({ cols: 120, rows: 30 }));
  const runs = useLatestRequest();
  const listsRef = useRef(lists);
  listsRef.current = lists;

  const fail = useCallback(
    (title: string, failure: unknown) => toast.show({ tone: "danger", title, description: normalizeIpcError(failure).message }),
    [toast],
  );

  // Each run replaces all lists together, unless a later run started meanwhile.
  const load = useCallback(async () => {
    const current = runs.begin();
    const [workspaces, active, running] = await Promise.all([client.listWorkspaces(), client.activeWorkspace(), client.runningTerminals()]);
    const terminals = active === null ? [] : await client.listTerminals(active.id);
    if (current()) setLists({ workspaces, active, terminals, running });
  }, [client, runs]);

  const refresh = useCallback(async () => {
    try {
      await load();
    } catch {
      // The next refresh tries again.
    }
  }, [load]);

  useEffect(() => {
    let current = true;
    setState("loading");
    Promise.all([load(), client.listShells()]).then(
      ([, found]) => {
        if (!current) return;
        setShells(found);
        setError(null);
        setState("ready");
      },
      (failure) => {
        if (!current) return;
        setError(normalizeIpcError(failure));
        setState("error");
      },
    );
    return () => {
      current = false;
    };
  }, [client, load, attempt]);

  // Follow the window's focus and bursts of workspace and shell events.
  useEffect(() => {
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    let newest = feed.getSnapshot().events[0]?.seq ?? 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = feed.subscribe(() => {
      const events = feed.getSnapshot().events;
      const fresh = events.filter((e) => e.seq > newest);
      if (events[0] !== undefined) newest = Math.max(newest, events[0].seq);
      if (!fresh.some((e) => e.type.startsWith("workspace.") || e.type.startsWith("shell."))) return;
      clearTimeout(timer);
      timer = setTimeout(() => void refresh(), REFRESH_AFTER_EVENTS_MS);
    });
    return () => {
      window.removeEventListener("focus", onFocus);
      stop();
      clearTimeout(timer);
    };
  }, [feed, refresh]);

  const openFolder = useCallback(async () => {
    setPicking(true);
    try {
      const opened = await client.openWorkspaceDialog();
      if (opened !== null) await refresh();
      return opened;
    } catch (failure) {
      fail("Couldn't open that folder", failure);
      return null;
    } finally {
      setPicking(false);
    }
  }, [client, refresh, fail]);

  const activate = useCallback(
    async (workspaceId: string) => {
      try {
        await client.activateWorkspace(workspaceId);
      } catch (failure) {
        fail("Couldn't switch workspace", failure);
        return false;
      }
      await refresh();
      return true;
    },
    [client, refresh, fail],
  );

  const remove = useCallback(
    async (workspace: Workspace) => {
      try {
        await client.removeWorkspace(workspace.id);
      } catch (failure) {
        fail("Couldn't remove workspace", failure);
        return false;
      }
      await refresh();
      toast.show({
        tone: "success",
        title: `${workspace.name} removed from Zephalt`,
        description: "The folder and its files were not changed.",
      });
      return true;
    },
    [client, refresh, fail, toast],
  );

  const selectTerminal = useCallback(
    (terminalId: string, focus = false, workspaceId?: string) => {
      const owner = workspaceId ?? listsRef.current.active?.id;
      if (owner === undefined) return;
      setSelection({ workspaceId: owner, terminalId });
      if (focus) setFocusRequest((previous) => ({ terminalId, n: (previous?.n ?? 0) + 1 }));
      void client.setActiveTerminal(owner, terminalId).catch(() => {});
    },
    [client],
  );

  const createTerminal = useCallback(
    async (shellId: string | null) => {
      const active = listsRef.current.active;
      if (active === null) return null;
      let created: TerminalRecord;
      try {
        created = await client.createTerminal(active.id, shellId, lastSize);
      } catch (failure) {
        fail("Couldn't start a terminal", failure);
        return null;
      }
      selectTerminal(created.id, true, active.id);
      await refresh();
      return created;
    },
    [client, lastSize, selectTerminal, refresh, fail],
  );

  const activeId = pickActive(lists.active, lists.terminals, selection);
  const activeIdRef = useRef(activeId);
  activeIdRef.current = activeId;

  const closeTerminal = useCallback(
    async (terminalId: string) => {
      const { terminals, active } = listsRef.current;
      if (terminalId === activeIdRef.current && active !== null) {
        const at = terminals.findIndex((t) => t.id === terminalId);
        const neighbour = terminals[at + 1] ?? terminals[at - 1];
        if (neighbour !== undefined) selectTerminal(neighbour.id, false, active.id);
      }
      try {
        await client.closeTerminal(terminalId);
      } catch (failure) {
        fail("Couldn't close the terminal", failure);
      }
      await refresh();
    },
    [client, selectTerminal, refresh, fail],
  );

  const restartTerminal = useCallback(
    async (terminalId: string) => {
      let restarted: TerminalRecord;
      try {
        restarted = await client.restartTerminal(terminalId, lastSize);
      } catch (failure) {
        fail("Couldn't restart the terminal", failure);
        return null;
      }
      setFocusRequest((previous) => ({ terminalId: restarted.id, n: (previous?.n ?? 0) + 1 }));
      await refresh();
      return restarted;
    },
    [client, lastSize, refresh, fail],
  );

  const retry = useCallback(() => setAttempt((n) => n + 1), []);

  const value = useMemo<WorkspacesValue>(
    () => ({
      state,
      error,
      ...lists,
      shells,
      activeTerminalId: activeId,
      picking,
      focusRequest,
      lastSize,
      retry,
      refresh,
      openFolder,
      activate,
      remove,
      createTerminal,
      closeTerminal,
      restartTerminal,
      selectTerminal,
    }),
    [
      state,
      error,
      lists,
      shells,
      activeId,
      picking,
      focusRequest,
      lastSize,
      retry,
      refresh,
      openFolder,
      activate,
      remove,
      createTerminal,
      closeTerminal,
      restartTerminal,
      selectTerminal,
    ],
  );
  return <WorkspacesContext.Provider value={value}>{children}</WorkspacesContext.Provider>;
}
