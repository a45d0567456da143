// The page's one in-memory copy of the recent event log: each event once, newest first.
import type { EventEnvelope } from "../ipc/types";

export interface FeedSnapshot {
  readonly events: readonly EventEnvelope[];
  readonly reachedStart: boolean;
}

export class EventFeed {
  private capacity: number;
  private snapshot: FeedSnapshot = { events: [], reachedStart: false };
  private readonly seqs = new Set<number>();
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

  // Adds the events whose seq is not held yet; the held events are already sorted, so the new ones
  // are sorted on their own and the two runs are merged.
  private apply(incoming: readonly EventEnvelope[]): void {
    if (incoming.length === 0) return;
    const fresh: EventEnvelope[] = [];
    for (const event of incoming) {
      if (this.seqs.has(event.seq)) continue;
      this.seqs.add(event.seq);
      fresh.push(event);
    }
    if (fresh.length === 0) return;
    fresh.sort((a, b) => b.seq - a.seq);
    const held = this.snapshot.events;
    const merged: EventEnvelope[] = [];
    let i = 0;
    let j = 0;
    while (i < held.length && j < fresh.length) merged.push(held[i]!.seq > fresh[j]!.seq ? held[i++]! : fresh[j++]!);
    while (i < held.length) merged.push(held[i++]!);
    while (j < fresh.length) merged.push(fresh[j++]!);
    for (let k = this.capacity; k < merged.length; k++) this.seqs.delete(merged[k]!.seq);
    if (merged.length > this.capacity) merged.length = this.capacity;
    this.snapshot = { events: merged, reachedStart: this.snapshot.reachedStart };
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
