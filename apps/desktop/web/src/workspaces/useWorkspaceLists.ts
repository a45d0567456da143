import { useCallback, useEffect, useRef, useState } from "react";
import { onRecordStateChange } from "../host/core";
import { EventWatermark } from "../lib/events/batch";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import type { ShellInfo, TerminalRecord, Workspace } from "../lib/ipc/types";
import { useLatestRequest } from "../lib/load/latest";
import { useRuntime } from "../runtime/RuntimeProvider";

export type WorkspacesState = "loading" | "ready" | "error";

export const REFRESH_AFTER_EVENTS_MS = 25;

export interface Lists {
  workspaces: Workspace[];
  active: Workspace | null;
  terminals: TerminalRecord[];
  running: TerminalRecord[];
}

const EMPTY: Lists = { workspaces: [], active: null, terminals: [], running: [] };

// The workspaces, the active one with its terminals, the running terminals and the shells: read
// on mount and on retry, read again on refresh, on window focus, after bursts of workspace and
// shell events and when the host tells of a change that no event could carry (a shell that ended
// while its end could not be recorded).
export function useWorkspaceLists() {
  const { client, feed } = useRuntime();
  const [state, setState] = useState<WorkspacesState>("loading");
  const [error, setError] = useState<ZephaltError | null>(null);
  const [lists, setLists] = useState<Lists>(EMPTY);
  const [shells, setShells] = useState<ShellInfo[]>([]);
  const [attempt, setAttempt] = useState(0);
  const runs = useLatestRequest();
  const listsRef = useRef(lists);
  listsRef.current = lists;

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

  // Follow the window's focus, bursts of workspace and shell events and the host's word.
  useEffect(() => {
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    const stopHearing = onRecordStateChange(onFocus);
    const mark = new EventWatermark(feed.getSnapshot().events[0]?.seq ?? 0);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const stop = feed.subscribe(() => {
      let relevant = false;
      mark.advance(feed.getSnapshot().events, (e) => {
        relevant ||= e.type.startsWith("workspace.") || e.type.startsWith("shell.");
      });
      if (!relevant) return;
      clearTimeout(timer);
      timer = setTimeout(() => void refresh(), REFRESH_AFTER_EVENTS_MS);
    });
    return () => {
      window.removeEventListener("focus", onFocus);
      stopHearing();
      stop();
      clearTimeout(timer);
    };
  }, [feed, refresh]);

  const retry = useCallback(() => setAttempt((n) => n + 1), []);

  return { state, error, lists, listsRef, shells, refresh, retry };
}
