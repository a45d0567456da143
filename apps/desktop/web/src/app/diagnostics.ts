import { useCallback, useState } from "react";
import { normalizeIpcError } from "../lib/ipc/errors";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useToast } from "../ui/Toast";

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
        toast.show({ tone: "success", title: "Credential store verified", description: `${result.backend} saved, read and removed a test entry.` });
      } else {
        toast.show(
          result.message ? { tone: "danger", title: "Credential store check failed", description: result.message } : { tone: "danger", title: "Credential store check failed" },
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
