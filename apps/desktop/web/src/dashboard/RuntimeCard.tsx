import { useEffect, useState } from "react";
import { useDiagnostics, useDiagnosticsActions } from "../app/diagnostics";
import { useClock } from "../lib/events/clock";
import { formatCount, formatDuration, formatRelativeTime } from "../lib/events/format";
import type { ProviderStatus } from "../providers/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useFeedValue } from "../runtime/useEvents";
import { Button } from "../ui/Button";
import { KeyValueList, Section } from "../ui/Section";
import { ErrorState, LoadingSkeletons, Skeleton, StatusDot } from "../ui/States";
import { sizeText, timeOf } from "./model";
import styles from "./Dashboard.module.css";

// The seq of the newest "provider." event, or 0.
export function newestProviderSeq(events: readonly { seq: number; type: string }[]): number {
  for (const e of events) if (e.type.startsWith("provider.")) return e.seq;
  return 0;
}

function useProviderList() {
  const { client } = useRuntime();
  // The newest "provider." event's seq: the card is not drawn for every event.
  const newest = useFeedValue(newestProviderSeq);
  const [list, setList] = useState<ProviderStatus[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let current = true;
    client.listProviders().then(
      (statuses) => {
        if (!current) return;
        setList(statuses);
        setFailed(false);
      },
      () => {
        if (current) setFailed(true);
      },
    );
    return () => {
      current = false;
    };
  }, [client, newest]);
  return { list, failed };
}

function ProviderSummary() {
  const { list, failed } = useProviderList();
  if (list === null) return failed ? <span>Unavailable</span> : <Skeleton width="8rem" />;
  if (!list.some((p) => p.detection !== null)) return <StatusDot tone="idle" label="Not checked" />;
  const installed = list.filter((p) => p.detection?.state === "installed" || p.detection?.state === "outdated");
  return (
    <span className={styles.stacked}>
      <StatusDot tone={installed.length > 0 ? "success" : "idle"} label={`${installed.length} of ${list.length} installed`} />
      <span className={styles.muted}>
        {installed.length > 0 ? installed.map((p) => p.displayName).join(", ") : "No provider CLI found"}
      </span>
    </span>
  );
}

// How long until the text formatDuration gives for a duration of `ms` changes as it grows: it
// rounds to whole seconds below a minute (the text turns at each half second), then to whole
// minutes (at each half minute).
export function nextDurationChange(ms: number): number {
  const step = ms < 59_500 ? 1_000 : 60_000;
  const turn = ms < 59_500 ? 500 : 29_500;
  const into = (((ms - turn) % step) + step) % step;
  return step - into;
}

// "For" and how long the core has run: the larger of the uptime it reported, counted on from when
// the report arrived, and the time since it started. Its clock ticks only when the text changes.
function Uptime({ uptimeMs, startedAt }: { uptimeMs: number; startedAt: string }) {
  const [now, setNow] = useState(Date.now);
  // When each new report arrived.
  const [report, setReport] = useState(() => ({ uptimeMs, at: Date.now() }));
  if (report.uptimeMs !== uptimeMs) setReport({ uptimeMs, at: Date.now() });
  const reportedAt = report.uptimeMs === uptimeMs ? report.at : Date.now();
  const since = timeOf(startedAt);
  const upFor = Math.max(uptimeMs + Math.max(0, now - reportedAt), Number.isNaN(since) ? 0 : now - since);
  useEffect(() => {
    const timer = setTimeout(() => setNow(Date.now()), nextDurationChange(upFor));
    return () => clearTimeout(timer);
  }, [upFor]);
  return <span className={styles.muted}>For {formatDuration(upFor)}</span>;
}

export function RuntimeCard() {
  const { data, error, refresh } = useDiagnostics();
  const { checkSecureStore, checking } = useDiagnosticsActions();
  const now = useClock();
  let body;
  if (data === null && error !== null) {
    body = (
      <ErrorState
        title="Runtime status unavailable"
        body={error.message}
        actions={<Button onClick={() => void refresh()}>Try again</Button>}
      />
    );
  } else if (data === null) {
    body = <LoadingSkeletons label="Loading runtime status" count={3} className={styles.skeletons} />;
  } else {
    const db = data.database;
    const store = data.secureStore;
    const healthy = db.schemaVersion === db.latestSchemaVersion;
    body = (
      <KeyValueList
        items={[
          {
            key: "core",
            label: "Core",
            value: (
              <span className={styles.stacked}>
                <StatusDot tone="live" pulse label="Running" />
                <Uptime uptimeMs={data.uptimeMs} startedAt={data.startedAt} />
              </span>
            ),
          },
          {
            key: "database",
            label: "Local database",
            value: (
              <span className={styles.stacked}>
                <StatusDot tone={healthy ? "success" : "waiting"} label={healthy ? "Healthy" : "Upgrade pending"} />
                <span className={styles.muted}>
                  Schema {db.schemaVersion}, {formatCount(db.eventCount)} events, {sizeText(db.sizeBytes)}
                </span>
              </span>
            ),
          },
          {
            key: "store",
            label: "Credential store",
            value:
              store.lastCheckedAt === null ? (
                <StatusDot tone="idle" label="Not checked yet" />
              ) : (
                <span className={styles.stacked}>
                  <StatusDot
                    tone={store.lastCheckOk === true ? "success" : "danger"}
                    label={store.lastCheckOk === true ? "Verified" : "Check failed"}
                  />
                  <span className={styles.muted}>
                    {store.backend ?? "System store"}, {formatRelativeTime(store.lastCheckedAt, now)}
                  </span>
                </span>
              ),
          },
          { key: "providers", label: "Providers", value: <ProviderSummary /> },
          { key: "build", label: "Build", value: `${data.app.version}, ${data.app.channel}` },
        ]}
      />
    );
  }
  return (
    <Section
      id="runtime"
      title="Runtime"
      actions={
        <Button size="sm" busy={checking} onClick={() => void checkSecureStore()}>
          {data?.secureStore.lastCheckedAt ? "Check again" : "Check credential store"}
        </Button>
      }
    >
      {body}
    </Section>
  );
}
