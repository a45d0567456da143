import { useSyncExternalStore } from "react";
import { useRuntime } from "./RuntimeProvider";

// The feed's events (newest first), re-read on every change, with its loading state and actions.
export function useEvents() {
  const { feed, eventsState, eventsError, retryEvents, loadOlderEvents } = useRuntime();
  const snapshot = useSyncExternalStore(feed.subscribe, feed.getSnapshot);
  return {
    events: snapshot.events,
    reachedStart: snapshot.reachedStart,
    state: eventsState,
    error: eventsError,
    retry: retryEvents,
    loadOlder: loadOlderEvents,
  };
}
