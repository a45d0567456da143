// What the detail has read of a thread's record: its messages and tool calls, each read back from
// the newest a page at a time. Both share one record order (seq), so the part shown is the one
// where neither has a gap: from the later of the two oldest rows read (of a kind not read to its
// start), to the end. A tool call is never shown without the messages around it, nor a message
// without its tool calls.
import type { MessageView, ToolCallView } from "./types";

export interface Rows<T> {
  // Oldest first, by seq.
  items: readonly T[];
  // The oldest row of the thread is among them.
  complete: boolean;
}

export interface ThreadHistory {
  messages: Rows<MessageView>;
  calls: Rows<ToolCallView>;
}

export type HistoryKind = keyof ThreadHistory;

export interface ShownHistory {
  messages: readonly MessageView[];
  calls: readonly ToolCallView[];
  // Earlier rows exist than those shown.
  hasEarlier: boolean;
}

type Row = { id: string; seq: number };

// The newest page of one kind (what a load without a cursor answers) joined to what was read
// before: it replaces the rows it holds and keeps the earlier ones, when it reaches back to them.
// A full page that doesn't leaves a gap, so it starts the kind afresh.
function joinNewest<T extends Row>(before: Rows<T> | undefined, page: readonly T[], pageSize: number): Rows<T> {
  if (page.length < pageSize) return { items: page, complete: true };
  const first = page[0]!.seq;
  const kept = before?.items.filter((row) => row.seq < first) ?? [];
  const reaches = before !== undefined && before.items.length > 0 && before.items[before.items.length - 1]!.seq >= first;
  if (!reaches) return { items: page, complete: false };
  return { items: kept.length === 0 ? page : [...kept, ...page], complete: before.complete };
}

export function withNewest(
  history: ThreadHistory | null,
  messages: readonly MessageView[],
  calls: readonly ToolCallView[],
  pageSize: number,
): ThreadHistory {
  return {
    messages: joinNewest(history?.messages, messages, pageSize),
    calls: joinNewest(history?.calls, calls, pageSize),
  };
}

// The seq from which everything is read: the later of the oldest rows of the kinds read only in
// part; -Infinity when both are read to their start.
function shownFrom(history: ThreadHistory): number {
  let from = -Infinity;
  for (const rows of [history.messages, history.calls]) {
    if (!rows.complete && rows.items.length > 0) from = Math.max(from, rows.items[0]!.seq);
  }
  return from;
}

export function shownHistory(history: ThreadHistory | null): ShownHistory {
  if (history === null) return { messages: [], calls: [], hasEarlier: false };
  const from = shownFrom(history);
  if (from === -Infinity) return { messages: history.messages.items, calls: history.calls.items, hasEarlier: false };
  return {
    messages: history.messages.items.filter((m) => m.seq >= from),
    calls: history.calls.items.filter((c) => c.seq >= from),
    hasEarlier: true,
  };
}

// The pages to ask for to show more: of each kind that holds back what is shown, the page before
// its oldest row read, by that row's id.
export function earlierCursors(history: ThreadHistory | null): Partial<Record<HistoryKind, string>> {
  if (history === null) return {};
  const from = shownFrom(history);
  const cursors: Partial<Record<HistoryKind, string>> = {};
  for (const kind of ["messages", "calls"] as const) {
    const rows = history[kind];
    const oldest = rows.items[0];
    if (!rows.complete && oldest !== undefined && oldest.seq === from) cursors[kind] = oldest.id;
  }
  return cursors;
}

// An earlier page of one kind, asked for before the row `cursor`; dropped when that row is no
// longer the kind's oldest (a newer load started the kind afresh meanwhile).
export function withEarlier<K extends HistoryKind>(
  history: ThreadHistory,
  kind: K,
  cursor: string,
  page: ThreadHistory[K]["items"],
  pageSize: number,
): ThreadHistory {
  const rows = history[kind] as Rows<Row>;
  const oldest = rows.items[0];
  if (oldest === undefined || oldest.id !== cursor) return history;
  const older = (page as readonly Row[]).filter((row) => row.seq < oldest.seq);
  // A page that brings nothing older ends the kind too, rather than asking for it again and again.
  const complete = page.length < pageSize || older.length === 0;
  return { ...history, [kind]: { items: [...older, ...rows.items], complete } };
}
