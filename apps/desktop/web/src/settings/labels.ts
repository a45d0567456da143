import type { DiagnosticsReport } from "../app/diagnostics";
import { formatDateTime } from "../lib/events/format";
import type { AppInfo } from "../lib/ipc/types";

const FAMILIES: Record<string, string> = { windows: "Windows", macos: "macOS", linux: "Linux" };

export function osText(os: DiagnosticsReport["os"]): string {
  return `${FAMILIES[os.family] ?? os.family} ${os.version}, ${os.arch}`;
}

export function schemaText(db: DiagnosticsReport["database"]): string {
  return `Version ${db.schemaVersion} of ${db.latestSchemaVersion}, ${db.journalMode.toUpperCase()} journal`;
}

export function secureStoreText(store: DiagnosticsReport["secureStore"]): string {
  if (store.lastCheckedAt === null) return "Not checked yet";
  const backend = store.backend ? `, ${store.backend}` : "";
  return `${store.lastCheckOk === true ? "Verified" : "Failed"} ${formatDateTime(store.lastCheckedAt)}${backend}`;
}

// "Version 0.1.1" on the stable channel, else "Version 0.1.1, beta build".
export function aboutVersion(info: Pick<AppInfo, "version" | "channel">): string {
  return info.channel === "stable" ? `Version ${info.version}` : `Version ${info.version}, ${info.channel} build`;
}
