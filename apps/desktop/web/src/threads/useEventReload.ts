import { useEffect, useRef } from "react";
import { onRecordStateChange, onThreadActivity } from "../host/core";
import type { EventEnvelope } from "../lib/ipc/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { isThreadEventKind } from "./labels";

export const EVENT_RELOAD_DELAY_MS = 80;

// Whether a feed holds a thread-related event newer than `mark` that the filter accepts.
export function hasNewThreadEvent(events: readonly EventEnvelope[], mark: number, accept: (threadId: string | null) => boolean): boolean {
  for (const event of events) {
    if (event.seq <= mark) break;
    if (isThreadEventKind(event.type) && accept(event.correlation.threadId)) return true;
  }
  return false;
}

// Re-reads once, a short while after new thread-related events that the filter accepts arrive in
// the feed; more such events while that wait runs add nothing, and while a re-read is still under
// way the next one waits for it (one at a time, however fast events come). Events already in the
// feed when the reader starts are not news. The feed is watched directly, so the component using
// this does not draw again for every event. The host's word that a thread's output is kept only
// in memory, or that accepted threads' activity changed with their status (so no event tells of
// either), re-reads too.
export function useEventReload(accept: (threadId: string | null) => boolean, reload: () => unknown): void {
  const { feed } = useRuntime();
  const latest = useRef({ accept, reload });
  latest.current = { accept, reload };

  useEffect(() => {
    let mark = feed.getSnapshot().events[0]?.seq ?? 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let running = false;
    let again = false;
    let gone = false;

    const run = () => {
      timer = null;
      if (running) {
        again = true;
        return;
      }
      running = true;
      let done: unknown;
      try {
        done = latest.current.reload();
      } catch {
        done = undefined;
      }
      void Promise.resolve(done)
        .catch(() => {})
        .finally(() => {
          running = false;
          if (again && !gone) {
            again = false;
            run();
          }
        });
    };

    const schedule = () => {
      if (timer === null) timer = setTimeout(run, EVENT_RELOAD_DELAY_MS);
    };
    const unsubscribe = feed.subscribe(() => {
      const events = feed.getSnapshot().events;
      const old = mark;
      mark = Math.max(old, events[0]?.seq ?? 0);
      if (hasNewThreadEvent(events, old, latest.current.accept)) schedule();
    });
    const unlisten = onRecordStateChange(schedule);
    const unlistenActivity = onThreadActivity((ids) => {
      if (ids.some((id) => latest.current.accept(id))) schedule();
    });
    return () => {
      gone = true;
      unsubscribe();
      unlisten();
      unlistenActivity();
      if (timer !== null) clearTimeout(timer);
    };
  }, [feed]);
}
