import { useMemo, useState } from "react";
import { useClock } from "../lib/events/clock";
import { describeEvent } from "../lib/events/describe";
import { formatRelativeTime } from "../lib/events/format";
import { errorCode } from "../lib/ipc/errors";
import type { EventEnvelope } from "../lib/ipc/types";
import { visibleText } from "../lib/text/visible";
import { useEvents } from "../runtime/useEvents";
import { Button } from "../ui/Button";
import { Section } from "../ui/Section";
import { ErrorState, LoadingSkeletons, StatusDot } from "../ui/States";
import { useDashboardData } from "./DashboardData";
import styles from "./Dashboard.module.css";

export const ACTIVITY_STEP = 25;
// The list follows the feed at most this often: under a flood of events (many threads streaming at
// once, hundreds of events a second) each change of the list lays out and paints the page again,
// and no one reads a list that changes faster.
// The newest row's title shows in the accent colour when it arrives after a quiet spell; under a
// flood a new row comes with every change, and the colour would be drawn frame by frame without end.
export const ACTIVITY_REFRESH_MS = 500;

// The thread an event belongs to: its name when loaded, else the thread id the event carries.
function threadOf(event: EventEnvelope, names: ReadonlyMap<string, string>): string | null {
  const id = event.correlation.threadId ?? (typeof event.payload.threadId === "string" ? event.payload.threadId : null);
  if (id === null) return null;
  return names.get(id) ?? id;
}

export function ActivitySection() {
  const { events, reachedStart, crowded, state, error, retry, loadOlder } = useEvents(ACTIVITY_REFRESH_MS);
  const { threads } = useDashboardData();
  const now = useClock();
  const [shown, setShown] = useState(ACTIVITY_STEP);
  const [loading, setLoading] = useState(false);
  const names = useMemo(
    () => new Map(threads.state.kind === "ready" ? threads.state.data.map((t) => [t.id, t.name] as const) : []),
    [threads.state],
  );

  const showOlder = async () => {
    if (shown + ACTIVITY_STEP > events.length && !reachedStart) {
      setLoading(true);
      try {
        await loadOlder();
      } finally {
        setLoading(false);
      }
    }
    setShown((n) => n + ACTIVITY_STEP);
  };

  let body;
  if (state === "loading" && events.length === 0) {
    body = <LoadingSkeletons label="Loading activity" count={3} className={styles.skeletons} />;
  } else if (state === "error" && error !== null) {
    body = (
      <ErrorState
        title="Activity couldn't load"
        code={errorCode(error)}
        body={`${error.message || "Zephalt couldn't read its event log."} Your data is unchanged.`}
        actions={<Button onClick={retry}>Try again</Button>}
      />
    );
  } else {
    const rows = events.slice(0, shown);
    body = (
      <>
        <ol className={styles.activityList} aria-live="polite" aria-relevant="additions">
          {rows.map((event, i) => {
            const described = describeEvent(event);
            const thread = threadOf(event, names);
            return (
              <li key={event.seq} className={styles.activityRow} data-newest={i === 0 && !crowded ? "" : undefined}>
                <StatusDot tone={described.tone} label={<span className={styles.activityTitle}>{described.title}</span>} />
                {thread !== null && <span className={styles.activityThread}>{visibleText(thread)}</span>}
                {described.detail !== null && <span className={styles.muted}>{visibleText(described.detail)}</span>}
                <span className={styles.activityTime}>{formatRelativeTime(event.occurredAt, now)}</span>
              </li>
            );
          })}
        </ol>
        {(events.length > shown || !reachedStart) && (
          <Button size="sm" variant="ghost" busy={loading} onClick={() => void showOlder()}>
            Show older activity
          </Button>
        )}
      </>
    );
  }
  return (
    <Section id="activity" title="Activity" description="Recorded by Zephalt's event log. Updates live.">
      {body}
    </Section>
  );
}
