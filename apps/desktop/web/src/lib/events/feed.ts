// The page's one in-memory copy of the recent event log: each event once, newest first.
import type { EventEnvelope } from "../ipc/types";

export interface FeedSnapshot {
  readonly events: readonly EventEnvelope[];
  readonly reachedStart: boolean;
}

export class EventFeed {
  private capacity: number;
  private snapshot: FeedSnapshot = { events: [], reachedStart: false };
  private readonly listeners = new Set<() => void>();

  constructor(capacity = 500) {
    this.capacity = capacity;
  }

  getSnapshot = (): FeedSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  get reachedStart(): boolean {
    return this.snapshot.reachedStart;
  }

  // The seq of the oldest event held, or null when the feed is empty.
  get oldestSeq(): number | null {
    const events = this.snapshot.events;
    const last = events[events.length - 1];
    return last === undefined ? null : last.seq;
  }

  get newestSeq(): number | null {
    return this.snapshot.events[0]?.seq ?? null;
  }

  // Live events and the first page of history.
  merge(incoming: readonly EventEnvelope[]): void {
    this.apply(incoming);
  }

  // Older pages: history the user asked for is never trimmed away again.
  mergeOlder(incoming: readonly EventEnvelope[]): void {
    this.capacity = Math.max(this.capacity, this.snapshot.events.length + incoming.length);
    this.apply(incoming);
  }

  markReachedStart(): void {
    if (this.snapshot.reachedStart) return;
    this.snapshot = { events: this.snapshot.events, reachedStart: true };
    this.notify();
  }

  private apply(incoming: readonly EventEnvelope[]): void {
    if (incoming.length === 0) return;
    const bySeq = new Map<number, EventEnvelope>();
    for (const event of this.snapshot.events) bySeq.set(event.seq, event);
    let added = 0;
    for (const event of incoming) {
      if (bySeq.has(event.seq)) continue;
      bySeq.set(event.seq, event);
      added += 1;
    }
    if (added === 0) return;
    const events = [...bySeq.values()].sort((a, b) => b.seq - a.seq).slice(0, this.capacity);
    this.snapshot = { events, reachedStart: this.snapshot.reachedStart };
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
