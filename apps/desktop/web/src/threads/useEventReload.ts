import { useCallback, useEffect, useRef } from "react";
import { onRecordStateChange } from "../host/core";
import type { EventEnvelope } from "../lib/ipc/types";
import { useEvents } from "../runtime/useEvents";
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
// the feed; more such events while that wait runs add nothing. Events already in the feed when the
// reader starts are not news. The host's word that a thread's output is kept only in memory (so no
// event tells of it) re-reads too.
export function useEventReload(accept: (threadId: string | null) => boolean, reload: () => void): void {
  const { events } = useEvents();
  const mark = useRef<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef({ accept, reload });
  latest.current = { accept, reload };

  const schedule = useCallback(() => {
    if (timer.current !== null) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      latest.current.reload();
    }, EVENT_RELOAD_DELAY_MS);
  }, []);

  useEffect(() => {
    const newest = events[0]?.seq ?? 0;
    if (mark.current === null) {
      mark.current = newest;
      return;
    }
    const old = mark.current;
    mark.current = Math.max(old, newest);
    if (!hasNewThreadEvent(events, old, latest.current.accept)) return;
    schedule();
  }, [events, schedule]);

  useEffect(() => onRecordStateChange(schedule), [schedule]);

  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
    },
    [],
  );
}
