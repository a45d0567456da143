import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { perTask } from "../lib/events/batch";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import { useLatestRequest } from "../lib/load/latest";
import { useRuntime } from "../runtime/RuntimeProvider";
import { earlierCursors, shownHistory, withEarlier, withNewest, type ThreadHistory } from "./history";
import { applyStreamEvents, pruneLive, readStreamEvent, type LiveMessage, type StreamEvent } from "./live";
import type { ThreadView } from "./types";
import { useEventReload } from "./useEventReload";

// Rows of each kind per page, the newest on every load and earlier ones as the reader goes back.
export const DETAIL_PAGE_SIZE = 200;

// The window holds one thread stream, and a newer subscription replaces the older one. Asking one
// at a time keeps a slow answer for a thread no longer shown from replacing the shown thread's
// stream; a subscription whose thread is gone before its turn is not asked for at all.
let streamQueue: Promise<void> = Promise.resolve();

export type DetailLoadState = "loading" | "ready" | "error";

// A thread as the detail shows it: its record, messages and tool calls (the newest pages read
// together, the newest read wins, again after the thread's events; earlier pages on request, kept
// across those reads), and the assistant text streaming in meanwhile.
export function useThreadDetail(threadId: string) {
  const { client } = useRuntime();
  const [thread, setThread] = useState<ThreadView | null>(null);
  const [history, setHistory] = useState<ThreadHistory | null>(null);
  const [live, setLive] = useState<LiveMessage[]>([]);
  const [loadState, setLoadState] = useState<"loading" | "ready" | "error">("loading");
  const [error, setError] = useState<ZephaltError | null>(null);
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
      setHistory((read) => withNewest(read, page, toolCalls, DETAIL_PAGE_SIZE));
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

  useEventReload((id) => id === threadId, load);

  // Assistant text while it is being written. A stream that can't be had leaves the stored
  // messages to arrive by reload.
  useEffect(() => {
    let shown = true;
    let mute: (() => void) | null = null;
    // The messages of one delivery change the live text once.
    const receive = perTask<unknown>((messages) => {
      if (!shown) return;
      const events = messages.map(readStreamEvent).filter((event): event is StreamEvent => event !== null);
      if (events.length > 0) setLive((current) => applyStreamEvents(current, events));
    });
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

  // The page before what is shown, one request at a time; a failure leaves the history as it was
  // for the reader to ask again.
  const historyRef = useRef(history);
  historyRef.current = history;
  const readingEarlier = useRef(false);
  const [loadingEarlier, setLoadingEarlier] = useState(false);
  const loadEarlier = useCallback(async () => {
    const cursors = earlierCursors(historyRef.current);
    if (readingEarlier.current || (cursors.messages === undefined && cursors.calls === undefined)) return;
    readingEarlier.current = true;
    setLoadingEarlier(true);
    try {
      const [page, toolCalls] = await Promise.all([
        cursors.messages === undefined ? null : client.threadMessages(threadId, DETAIL_PAGE_SIZE, cursors.messages),
        cursors.calls === undefined ? null : client.threadToolCalls(threadId, DETAIL_PAGE_SIZE, cursors.calls),
      ]);
      setHistory((read) => {
        let next = read;
        if (next !== null && page !== null) next = withEarlier(next, "messages", cursors.messages!, page, DETAIL_PAGE_SIZE);
        if (next !== null && toolCalls !== null) next = withEarlier(next, "calls", cursors.calls!, toolCalls, DETAIL_PAGE_SIZE);
        return next;
      });
    } catch {
      // Nothing more is shown; reaching the top again asks again.
    } finally {
      readingEarlier.current = false;
      setLoadingEarlier(false);
    }
  }, [client, threadId]);

  const { messages, calls, hasEarlier } = useMemo(() => shownHistory(history), [history]);

  const retry = useCallback(() => {
    setLoadState("loading");
    void load();
  }, [load]);

  return { thread, setThread, messages, calls, hasEarlier, loadingEarlier, loadEarlier, live, loadState, error, load, retry };
}
