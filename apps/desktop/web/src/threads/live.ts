// Assistant text that the thread stream delivered but the stored messages may not show yet, and
// the one timeline of messages, tool calls and that text.
import type { MessageView, ToolCallView } from "./types";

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
// finds and marks it done, again when it was done already.
export function applyStreamEvent(live: readonly LiveMessage[], event: StreamEvent): LiveMessage[] {
  const at = live.findIndex((m) => m.messageId === event.messageId);
  if (event.kind === "message_delta") {
    if (at < 0) return [...live, { messageId: event.messageId, text: event.text, done: false }];
    return live.map((m, i) => (i === at ? { ...m, text: m.text + event.text } : m));
  }
  if (at < 0) return [...live];
  return live.map((m, i) => (i === at ? { ...m, text: event.text, done: true } : m));
}

// After a load: finished live text that is now stored as an assistant message leaves.
export function pruneLive(live: readonly LiveMessage[], messages: readonly MessageView[]): LiveMessage[] {
  const stored = new Set(messages.filter((m) => m.role === "assistant").map((m) => m.content));
  return live.filter((m) => !(m.done && stored.has(m.text)));
}

type StoredItem =
  { kind: "message"; key: string; at: string; message: MessageView } | { kind: "tool"; key: string; at: string; call: ToolCallView };

export type TimelineItem = StoredItem | { kind: "live"; key: string; live: LiveMessage };

function ordinal(at: string): number {
  const ms = Date.parse(at);
  return Number.isNaN(ms) ? Number.POSITIVE_INFINITY : ms;
}

// Messages at their creation and tool calls at their request, earliest first (a stable sort, so
// equal times keep the messages before the tool calls, each in the order given), then the live
// text that is not blank, in order of arrival.
export function buildTimeline(
  messages: readonly MessageView[],
  calls: readonly ToolCallView[],
  live: readonly LiveMessage[],
): TimelineItem[] {
  const stored: StoredItem[] = [
    ...messages.map((message) => ({ kind: "message" as const, key: `m:${message.id}`, at: message.createdAt, message })),
    ...calls.map((call) => ({ kind: "tool" as const, key: `t:${call.id}`, at: call.requestedAt, call })),
  ];
  stored.sort((a, b) => {
    const d = ordinal(a.at) - ordinal(b.at);
    return Number.isNaN(d) ? 0 : d;
  });
  const writing: TimelineItem[] = live.filter((m) => m.text.trim() !== "").map((m) => ({ kind: "live", key: `l:${m.messageId}`, live: m }));
  return [...stored, ...writing];
}
