import { useEffect, useState, useSyncExternalStore } from "react";
import type { EventFeed, FeedSnapshot } from "../lib/events/feed";
import { useRuntime } from "./RuntimeProvider";

const unsubscribed = () => () => {};

// The feed's snapshot taken at most once in `every` milliseconds: a change after a quiet spell is
// taken at once, the changes that follow it within the spell together when it ends. Nothing else
// (a draw of the reader for another cause) takes a newer one.
function useSpacedSnapshot(feed: EventFeed, every: number): FeedSnapshot {
  const [snapshot, setSnapshot] = useState(feed.getSnapshot);
  useEffect(() => {
    if (every <= 0) return;
    let last = -Infinity;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const take = () => {
      timer = null;
      last = performance.now();
      setSnapshot(feed.getSnapshot());
    };
    take();
    const stop = feed.subscribe(() => {
      if (timer !== null) return;
      const wait = last + every - performance.now();
      if (wait <= 0) take();
      else timer = setTimeout(take, wait);
    });
    return () => {
      stop();
      if (timer !== null) clearTimeout(timer);
    };
  }, [feed, every]);
  return snapshot;
}

// The feed's events (newest first), with its loading state and actions. Re-read on every change,
// or with `every` at most once in that many milliseconds.
export function useEvents(every = 0) {
  const { feed, eventsState, eventsError, retryEvents, loadOlderEvents } = useRuntime();
  const live = useSyncExternalStore(every > 0 ? unsubscribed : feed.subscribe, feed.getSnapshot);
  const spaced = useSpacedSnapshot(feed, every);
  const snapshot = every > 0 ? spaced : live;
  return {
    events: snapshot.events,
    reachedStart: snapshot.reachedStart,
    state: eventsState,
    error: eventsError,
    retry: retryEvents,
    loadOlder: loadOlderEvents,
  };
}
