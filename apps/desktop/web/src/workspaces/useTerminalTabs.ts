import { useCallback, useRef, useState, type MutableRefObject } from "react";
import type { TerminalRecord, TerminalSize } from "../lib/ipc/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import type { TerminalInputs } from "./terminalInput";
import { activeTerminalId as pickActive } from "./terminals";
import type { Lists } from "./useWorkspaceLists";

// The active workspace's terminal tabs: which one is selected (and focused on request), and
// starting, closing and restarting them. A failure is handed to `fail` with its title. A closed
// tab's input, and an ended run's, stops: nothing waiting goes into the tab's next shell.
export function useTerminalTabs(
  lists: Lists,
  listsRef: MutableRefObject<Lists>,
  refresh: () => Promise<void>,
  fail: (title: string, failure: unknown) => void,
  inputs: TerminalInputs,
) {
  const { client } = useRuntime();
  const [selection, setSelection] = useState<{ workspaceId: string; terminalId: string } | null>(null);
  const [focusRequest, setFocusRequest] = useState<{ terminalId: string; n: number } | null>(null);
  const [lastSize] = useState<TerminalSize>(() => ({ cols: 120, rows: 30 }));

  const selectTerminal = useCallback(
    (terminalId: string, focus = false, workspaceId?: string) => {
      const owner = workspaceId ?? listsRef.current.active?.id;
      if (owner === undefined) return;
      setSelection({ workspaceId: owner, terminalId });
      if (focus) setFocusRequest((previous) => ({ terminalId, n: (previous?.n ?? 0) + 1 }));
      void client.setActiveTerminal(owner, terminalId).catch(() => {});
    },
    [client, listsRef],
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
    [client, lastSize, selectTerminal, refresh, fail, listsRef],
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
      inputs.close(terminalId, "closed");
      try {
        await client.closeTerminal(terminalId);
      } catch (failure) {
        fail("Couldn't close the terminal", failure);
      }
      await refresh();
    },
    [client, selectTerminal, refresh, fail, listsRef, inputs],
  );

  const restartTerminal = useCallback(
    async (terminalId: string) => {
      let restarted: TerminalRecord;
      inputs.close(terminalId, "ended");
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
    [client, lastSize, refresh, fail, inputs],
  );

  return { activeId, focusRequest, lastSize, selectTerminal, createTerminal, closeTerminal, restartTerminal };
}
