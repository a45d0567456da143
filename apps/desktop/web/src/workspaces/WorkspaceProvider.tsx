import { createContext, useCallback, useContext, useRef, useState, type ReactNode } from "react";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import type { ShellInfo, TerminalRecord, TerminalSize, Workspace } from "../lib/ipc/types";
import { useStableFields } from "../lib/react/stable";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useToast } from "../ui/Toast";
import { cutNotice, TerminalInputs } from "./terminalInput";
import { useTerminalTabs } from "./useTerminalTabs";
import { useWorkspaceLists, type WorkspacesState } from "./useWorkspaceLists";

export type { WorkspacesState } from "./useWorkspaceLists";
export { REFRESH_AFTER_EVENTS_MS } from "./useWorkspaceLists";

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
  // The input of each open tab, kept while views come and go.
  inputs: TerminalInputs;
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

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const { client } = useRuntime();
  const toast = useToast();
  const { state, error, lists, listsRef, shells, refresh, retry } = useWorkspaceLists();
  const [picking, setPicking] = useState(false);
  const toastRef = useRef(toast);
  toastRef.current = toast;
  const [inputs] = useState(() => new TerminalInputs(client, (cut) => toastRef.current.show({ tone: "danger", ...cutNotice(cut) })));

  const fail = useCallback(
    (title: string, failure: unknown) => toast.show({ tone: "danger", title, description: normalizeIpcError(failure).message }),
    [toast],
  );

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

  const { activeId, focusRequest, lastSize, selectTerminal, createTerminal, closeTerminal, restartTerminal } = useTerminalTabs(
    lists,
    listsRef,
    refresh,
    fail,
    inputs,
  );

  const value = useStableFields<WorkspacesValue>({
    state,
    error,
    ...lists,
    shells,
    activeTerminalId: activeId,
    picking,
    focusRequest,
    lastSize,
    inputs,
    retry,
    refresh,
    openFolder,
    activate,
    remove,
    createTerminal,
    closeTerminal,
    restartTerminal,
    selectTerminal,
  });
  return <WorkspacesContext.Provider value={value}>{children}</WorkspacesContext.Provider>;
}
