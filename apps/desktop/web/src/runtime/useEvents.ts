import { useEffect, useState, useSyncExternalStore } from "react";
import type { EventFeed, FeedSnapshot } from "../lib/events/feed";
import type { EventEnvelope } from "../lib/ipc/types";
import { useRuntime } from "./RuntimeProvider";

const unsubscribed = () => () => {};

interface Spaced {
  snapshot: FeedSnapshot;
  // The snapshot holds changes that came faster than the spacing.
  crowded: boolean;
}

// The feed's snapshot taken at most once in `every` milliseconds: a change after a quiet spell is
// taken at once, the changes that follow it within the spell together when it ends. Nothing else
// (a draw of the reader for another cause) takes a newer one.
function useSpacedSnapshot(feed: EventFeed, every: number): Spaced {
  const [spaced, setSpaced] = useState<Spaced>(() => ({ snapshot: feed.getSnapshot(), crowded: false }));
  useEffect(() => {
    if (every <= 0) return;
    let last = -Infinity;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const take = (crowded: boolean) => {
      timer = null;
      last = performance.now();
      setSpaced({ snapshot: feed.getSnapshot(), crowded });
    };
    take(false);
    const stop = feed.subscribe(() => {
      if (timer !== null) return;
      const wait = last + every - performance.now();
      if (wait <= 0) take(false);
      else timer = setTimeout(() => take(true), wait);
    });
    return () => {
      stop();
      if (timer !== null) clearTimeout(timer);
    };
  }, [feed, every]);
  return spaced;
}

// A value read from the feed's events (newest first), such as the seq of the newest event of a kind:
// its reader is drawn again when the value changes, not at every batch of events.
export function useFeedValue<T>(select: (events: readonly EventEnvelope[]) => T): T {
  const { feed } = useRuntime();
  return useSyncExternalStore(feed.subscribe, () => select(feed.getSnapshot().events));
}

// The feed's events (newest first), with its loading state and actions. Re-read on every change,
// or with `every` at most once in that many milliseconds (`crowded` then tells that the events
// read came faster than that).
export function useEvents(every = 0) {
  const { feed, eventsState, eventsError, retryEvents, loadOlderEvents } = useRuntime();
  const live = useSyncExternalStore(every > 0 ? unsubscribed : feed.subscribe, feed.getSnapshot);
  const spaced = useSpacedSnapshot(feed, every);
  const snapshot = every > 0 ? spaced.snapshot : live;
  return {
    events: snapshot.events,
    reachedStart: snapshot.reachedStart,
    crowded: every > 0 && spaced.crowded,
    state: eventsState,
    error: eventsError,
    retry: retryEvents,
    loadOlder: loadOlderEvents,
  };
}
