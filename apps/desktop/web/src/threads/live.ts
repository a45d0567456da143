// Assistant text that the thread stream delivered but the stored messages may not show yet, and
// the one timeline of messages, tool calls and that text.
import type { MessageView, ToolCallView } from "./types";

// The most live messages kept: older ones leave first (their text is stored by then, or is on its
// way to the next load).
export const LIVE_LIMIT = 200;

export interface LiveMessage {
  messageId: string;
  text: string;
  done: boolean;
}

export interface StreamEvent {
  kind: "message_delta" | "message_completed";
  messageId: string;
  text: string;
}

// The two kinds the detail uses; anything else on the stream is ignored.
export function readStreamEvent(message: unknown): StreamEvent | null {
  if (typeof message !== "object" || message === null) return null;
  const { kind, messageId, text } = message as Record<string, unknown>;
  if (kind !== "message_delta" && kind !== "message_completed") return null;
  if (typeof messageId !== "string" || typeof text !== "string") return null;
  return { kind, messageId, text };
}

// A delta grows its message or starts one at the end; a completion sets the text of a message it
// finds and marks it done, again when it was done already. Beyond LIVE_LIMIT the oldest leave.
export function applyStreamEvent(live: readonly LiveMessage[], event: StreamEvent): LiveMessage[] {
  return applyStreamEvents(live, [event]);
}

// The events of one delivery applied at once: one new list for all of them.
export function applyStreamEvents(live: readonly LiveMessage[], events: readonly StreamEvent[]): LiveMessage[] {
  const next = [...live];
  for (const event of events) {
    let at = -1;
    for (let i = next.length - 1; i >= 0; i--) {
      if (next[i]!.messageId === event.messageId) {
        at = i;
        break;
      }
    }
    if (event.kind === "message_delta") {
      if (at < 0) next.push({ messageId: event.messageId, text: event.text, done: false });
      else next[at] = { ...next[at]!, text: next[at]!.text + event.text };
    } else if (at >= 0) {
      next[at] = { ...next[at]!, text: event.text, done: true };
    }
  }
  if (next.length > LIVE_LIMIT) next.splice(0, next.length - LIVE_LIMIT);
  return next;
}

// After a load: finished live text that is now stored as an assistant message leaves.
export function pruneLive(live: readonly LiveMessage[], messages: readonly MessageView[]): LiveMessage[] {
  const stored = new Set(messages.filter((m) => m.role === "assistant").map((m) => m.content));
  return live.filter((m) => !(m.done && stored.has(m.text)));
}

type StoredItem =
  { kind: "message"; key: string; seq: number; message: MessageView } | { kind: "tool"; key: string; seq: number; call: ToolCallView };

export type TimelineItem = StoredItem | { kind: "live"; key: string; live: LiveMessage };

// Messages and tool calls in the order the core stored them (their seq; a stable sort, so equal
// ones keep the messages before the tool calls, each in the order given), never by their times,
// which a clock set back reorders; then the live text that is not blank, in order of arrival.
export function buildTimeline(
  messages: readonly MessageView[],
  calls: readonly ToolCallView[],
  live: readonly LiveMessage[],
): TimelineItem[] {
  const stored: StoredItem[] = [
    ...messages.map((message) => ({ kind: "message" as const, key: `m:${message.id}`, seq: message.seq, message })),
    ...calls.map((call) => ({ kind: "tool" as const, key: `t:${call.id}`, seq: call.seq, call })),
  ];
  stored.sort((a, b) => a.seq - b.seq);
  return live.length === 0 ? stored : [...stored, ...liveItems(live)];
}

// The live text that is not blank, in order of arrival, as timeline items.
export function liveItems(live: readonly LiveMessage[]): TimelineItem[] {
  return live.filter((m) => m.text.trim() !== "").map((m) => ({ kind: "live", key: `l:${m.messageId}`, live: m }));
}
