// Hands on the items that arrive during one task together, once that task's own work is done. The
// host delivers a batch of channel messages in one script, one receiver call per message: through
// this, the batch reaches its reader as one call.
export function perTask<T>(deliver: (items: T[]) => void): (item: T) => void {
  let pending: T[] | null = null;
  return (item) => {
    if (pending !== null) {
      pending.push(item);
      return;
    }
    pending = [item];
    queueMicrotask(() => {
      const items = pending ?? [];
      pending = null;
      deliver(items);
    });
  };
}

// Collects what a burst of events asks to reload and reloads each thing once: the first addition
// starts one timer, and everything added before it fires joins the same reload.
export class ReloadBatcher<K> {
  private readonly pending = new Set<K>();
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly delayMs: number,
    private readonly reload: (keys: ReadonlySet<K>) => void,
  ) {}

  add(keys: Iterable<K>): void {
    for (const key of keys) this.pending.add(key);
    if (this.pending.size === 0 || this.timer !== undefined) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      const keys = new Set(this.pending);
      this.pending.clear();
      this.reload(keys);
    }, this.delayMs);
  }

  dispose(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.pending.clear();
  }
}

// Walks the feed's events from the newest down to the last seq seen and hands each new one on.
export class EventWatermark {
  constructor(private mark: number) {}

  advance<E extends { seq: number }>(events: readonly E[], visit: (event: E) => void): void {
    let highest = this.mark;
    for (const event of events) {
      if (event.seq <= this.mark) break;
      visit(event);
      if (event.seq > highest) highest = event.seq;
    }
    this.mark = highest;
  }
}
