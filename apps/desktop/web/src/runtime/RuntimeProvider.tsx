import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { perTask } from "../lib/events/batch";
import { EventFeed } from "../lib/events/feed";
import type { ApiClient } from "../lib/ipc/client";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import type { AppInfo, Settings, SettingsPatch } from "../lib/ipc/types";
import { useToast } from "../ui/Toast";
import { useLatestRequest } from "../lib/load/latest";

export const HISTORY_PAGE = 100;

export type EventsState = "loading" | "ready" | "error";

export interface RuntimeValue {
  client: ApiClient;
  info: AppInfo;
  settings: Settings;
  updateSettings(patch: SettingsPatch): Promise<void>;
  feed: EventFeed;
  eventsState: EventsState;
  eventsError: ZephaltError | null;
  retryEvents(): void;
  loadOlderEvents(): Promise<void>;
}

const RuntimeContext = createContext<RuntimeValue | null>(null);

export function useRuntime(): RuntimeValue {
  const value = useContext(RuntimeContext);
  if (value === null) throw new Error("useRuntime must be used inside <RuntimeProvider>");
  return value;
}

// The shown settings change at once; the page still ends in the core's state. A change stored by
// another caller (a second window, a script through the bridge) reaches the page as its
// "settings.changed" event, after which the settings are read again.
function useSettingsState(client: ApiClient, feed: EventFeed, feedReady: boolean, initial: Settings) {
  const toast = useToast();
  const [settings, setSettings] = useState(initial);
  const latest = useLatestRequest();
  const inFlight = useRef(0);
  const outOfDate = useRef(false);

  const reread = useCallback(async () => {
    try {
      const stored = await client.getSettings();
      if (inFlight.current === 0) setSettings(stored);
    } catch {
      outOfDate.current = true;
    }
  }, [client]);

  const updateSettings = useCallback(
    async (patch: SettingsPatch) => {
      const current = latest.begin();
      inFlight.current += 1;
      if (inFlight.current > 1) outOfDate.current = true;
      setSettings((shown) => ({ ...shown, ...patch }));
      try {
        const stored = await client.updateSettings(patch);
        if (current() && !outOfDate.current) setSettings(stored);
      } catch (failure) {
        outOfDate.current = true;
        toast.show({ tone: "danger", title: "Settings not saved", description: normalizeIpcError(failure).message });
      } finally {
        inFlight.current -= 1;
      }
      if (inFlight.current === 0 && outOfDate.current) {
        outOfDate.current = false;
        await reread();
      }
    },
    [client, toast, latest, reread],
  );

  useEffect(() => {
    // The history the feed loads first is older than the boot settings: only what comes after it counts.
    if (!feedReady) return;
    let newest = feed.newestSeq ?? 0;
    return feed.subscribe(() => {
      const seen = newest;
      newest = feed.newestSeq ?? 0;
      let changed = false;
      for (const event of feed.getSnapshot().events) {
        if (event.seq <= seen) break;
        if (event.type === "settings.changed") changed = true;
      }
      if (!changed) return;
      if (inFlight.current > 0) outOfDate.current = true;
      else void reread();
    });
  }, [feed, feedReady, reread]);

  return { settings, updateSettings };
}

function useFeedLoading(client: ApiClient, feed: EventFeed) {
  const toast = useToast();
  const [eventsState, setEventsState] = useState<EventsState>("loading");
  const [eventsError, setEventsError] = useState<ZephaltError | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let tornDown = false;
    let stop: (() => Promise<void>) | null = null;
    setEventsState("loading");
    (async () => {
      try {
        // A batch of the channel is one merge, so one new snapshot and one draw of its readers.
        const stopper = await client.subscribeEvents(perTask((events) => feed.merge(events)));
        if (tornDown) {
          void stopper().catch(() => {});
          return;
        }
        stop = stopper;
        const page = await client.recentEvents(HISTORY_PAGE, null);
        if (tornDown) return;
        feed.merge(page);
        if (page.length < HISTORY_PAGE) feed.markReachedStart();
        setEventsState("ready");
        setEventsError(null);
      } catch (failure) {
        if (tornDown) return;
        setEventsError(normalizeIpcError(failure));
        setEventsState("error");
      }
    })();
    return () => {
      tornDown = true;
      if (stop !== null) void stop().catch(() => {});
    };
  }, [client, feed, attempt]);

  const retryEvents = useCallback(() => setAttempt((n) => n + 1), []);

  const loadOlderEvents = useCallback(async () => {
    const oldest = feed.oldestSeq;
    if (oldest === null || feed.reachedStart) return;
    try {
      const page = await client.recentEvents(HISTORY_PAGE, oldest);
      feed.mergeOlder(page);
      if (page.length < HISTORY_PAGE) feed.markReachedStart();
    } catch (failure) {
      toast.show({ tone: "danger", title: "Couldn't load older activity", description: normalizeIpcError(failure).message });
    }
  }, [client, feed, toast]);

  return { eventsState, eventsError, retryEvents, loadOlderEvents };
}

export interface RuntimeProviderProps {
  client: ApiClient;
  info: AppInfo;
  settings: Settings;
  children: ReactNode;
}

export function RuntimeProvider({ client, info, settings: bootSettings, children }: RuntimeProviderProps) {
  const [feed] = useState(() => new EventFeed(500));
  const { eventsState, eventsError, retryEvents, loadOlderEvents } = useFeedLoading(client, feed);
  const { settings, updateSettings } = useSettingsState(client, feed, eventsState === "ready", bootSettings);

  const value = useMemo<RuntimeValue>(
    () => ({ client, info, settings, updateSettings, feed, eventsState, eventsError, retryEvents, loadOlderEvents }),
    [client, info, settings, updateSettings, feed, eventsState, eventsError, retryEvents, loadOlderEvents],
  );
  return <RuntimeContext.Provider value={value}>{children}</RuntimeContext.Provider>;
}
