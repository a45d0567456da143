import { useCallback, useEffect, useState } from "react";
import { ReloadBatcher } from "../lib/events/batch";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useToast } from "../ui/Toast";
import { useLatestRequest } from "../lib/load/latest";

// The fields of the core's diagnostics report that the page reads.
export interface DiagnosticsReport {
  app: { version: string; channel: string };
  os: { family: string; version: string; arch: string };
  uptimeMs: number;
  startedAt: string;
  database: { schemaVersion: number; latestSchemaVersion: number; sizeBytes: number; eventCount: number; journalMode: string };
  secureStore: { lastCheckedAt: string | null; lastCheckOk: boolean | null; backend: string | null };
  paths: { dataDir: string; logDir: string };
}

// New events reach the diagnostics in batches: a burst of events costs one read, and a flood one
// read at a time.
export const DIAGNOSTICS_RELOAD_MS = 120;

// The diagnostics report, read on mount, after new events and on refresh. Only the newest answer
// is applied; a failure keeps the last report.
export function useDiagnostics() {
  const { client, feed } = useRuntime();
  const [data, setData] = useState<DiagnosticsReport | null>(null);
  const [error, setError] = useState<ZephaltError | null>(null);
  const reads = useLatestRequest();

  const refresh = useCallback(async () => {
    const current = reads.begin();
    try {
      const report = await client.getDiagnostics();
      if (!current()) return;
      setData(report);
      setError(null);
    } catch (failure) {
      if (!current()) return;
      setError(normalizeIpcError(failure));
    }
  }, [client, reads]);

  useEffect(() => {
    // One read at a time: events that ask for another while one is under way get one more after it.
    let reading = false;
    let again = false;
    let gone = false;
    const read = () => {
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      void refresh().finally(() => {
        reading = false;
        if (again && !gone) {
          again = false;
          read();
        }
      });
    };
    read();
    let newest = feed.newestSeq;
    const batcher = new ReloadBatcher<"diagnostics">(DIAGNOSTICS_RELOAD_MS, read);
    const stop = feed.subscribe(() => {
      const seq = feed.newestSeq;
      if (seq === newest) return;
      newest = seq;
      batcher.add(["diagnostics"]);
    });
    return () => {
      gone = true;
      reads.supersede();
      stop();
      batcher.dispose();
    };
  }, [client, feed, refresh, reads]);

  return { data, error, refresh };
}

export function diagnosticReportText(report: unknown): string {
  return [
    "Zephalt diagnostic report",
    "Contains build, OS and runtime health only. No project files, prompts or credentials.",
    "",
    JSON.stringify(report, null, 2),
  ].join("\n");
}

// The support actions shared by the palette, the settings page and the dashboard.
export function useDiagnosticsActions() {
  const { client } = useRuntime();
  const toast = useToast();
  const [checking, setChecking] = useState(false);

  const copyReport = useCallback(async () => {
    try {
      const report = await client.getDiagnostics();
      await navigator.clipboard.writeText(diagnosticReportText(report));
      toast.show({ tone: "success", title: "Diagnostic report copied", description: "Paste it into a support request." });
    } catch (failure) {
      toast.show({ tone: "danger", title: "Couldn't copy the diagnostic report", description: normalizeIpcError(failure).message });
    }
  }, [client, toast]);

  const openLogs = useCallback(async () => {
    try {
      await client.openLogFolder();
    } catch (failure) {
      toast.show({ tone: "danger", title: "Couldn't open the logs folder", description: normalizeIpcError(failure).message });
    }
  }, [client, toast]);

  const checkSecureStore = useCallback(async () => {
    setChecking(true);
    try {
      const result = await client.checkSecureStore();
      if (result.ok) {
        toast.show({
          tone: "success",
          title: "Credential store verified",
          description: `${result.backend} saved, read and removed a test entry.`,
        });
      } else {
        toast.show(
          result.message
            ? { tone: "danger", title: "Credential store check failed", description: result.message }
            : { tone: "danger", title: "Credential store check failed" },
        );
      }
      return result;
    } catch (failure) {
      toast.show({ tone: "danger", title: "Couldn't run the credential store check", description: normalizeIpcError(failure).message });
      return undefined;
    } finally {
      setChecking(false);
    }
  }, [client, toast]);

  return { copyReport, openLogs, checkSecureStore, checking };
}
