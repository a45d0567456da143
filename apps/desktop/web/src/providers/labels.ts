import type { StatusTone } from "../ui/States";
import type { ProviderStatus } from "./types";

export interface StatusLabel {
  tone: StatusTone;
  label: string;
  detail: string | null;
}

// What the last detection found.
export function detectionLabel(status: Pick<ProviderStatus, "detection" | "detectionErrorCode">): StatusLabel {
  const found = status.detection;
  if (found === null) return { tone: "idle", label: "Not checked yet", detail: null };
  const version = found.version ? `, version ${found.version}` : "";
  switch (found.state) {
    case "installed":
      return { tone: "success", label: `Installed${version}`, detail: null };
    case "outdated": {
      let detail: string | null = null;
      if (found.message) detail = found.message;
      else if (found.minimumVersion) detail = `Zephalt needs version ${found.minimumVersion} or later.`;
      return { tone: "waiting", label: `Outdated${version}`, detail };
    }
    case "not_installed":
      return { tone: "idle", label: "Not installed", detail: null };
    default: {
      const parts: string[] = [];
      if (found.message) parts.push(found.message);
      if (status.detectionErrorCode) parts.push(`Error code: ${status.detectionErrorCode}.`);
      return { tone: "danger", label: "Couldn't check", detail: parts.length > 0 ? parts.join(" ") : null };
    }
  }
}

// Whether the program is signed in; null when that can't be known from the detection.
export function signInLabel(status: Pick<ProviderStatus, "detection" | "authCheck" | "displayName">): StatusLabel | null {
  const found = status.detection;
  if (found === null || found.state === "not_installed" || found.state === "error") return null;
  const note = status.authCheck ? `Checked with ${status.authCheck}.` : null;
  // An installed program's message can only be what its failed sign-in check said; an outdated one's
  // is shown with the status already.
  const said = found.state === "installed" ? found.message : null;
  switch (found.auth) {
    case "authenticated":
      return { tone: "success", label: "Signed in", detail: note };
    case "not_authenticated":
      return { tone: "waiting", label: "Signed out", detail: said ?? note };
    default:
      return {
        tone: "idle",
        label: "Sign-in status unknown",
        detail:
          said ??
          (status.authCheck
            ? `${status.authCheck} didn't give a clear answer.`
            : `${status.displayName} has no documented way to check sign-in without starting a session.`),
      };
  }
}

export function needsSignIn(status: Pick<ProviderStatus, "detection">): boolean {
  const found = status.detection;
  return found !== null && found.state !== "not_installed" && found.state !== "error" && found.auth !== "authenticated";
}

// A provider setting cut into flags, each with at most one value: a word that is not a flag joins
// the flag before it while that flag has no value yet.
export function splitFlags(setting: string): string[] {
  const pieces: string[] = [];
  for (const word of setting.split(/\s+/)) {
    if (word === "") continue;
    const last = pieces[pieces.length - 1];
    if (!word.startsWith("-") && last !== undefined && last.startsWith("-") && !last.includes(" ")) {
      pieces[pieces.length - 1] = `${last} ${word}`;
    } else {
      pieces.push(word);
    }
  }
  return pieces;
}

const FIDELITY: Record<string, string> = { exact: "Exact", approximate_stricter: "Stricter than requested", unsupported: "Not supported" };

export function fidelityLabel(fidelity: string): string {
  return FIDELITY[fidelity] ?? fidelity;
}

// The newest check among the statuses; the times are ISO texts, which sort as times do.
export function latestCheck(statuses: readonly Pick<ProviderStatus, "detection">[]): string | null {
  let latest: string | null = null;
  for (const s of statuses) {
    const at = s.detection?.checkedAt;
    if (at && (latest === null || at > latest)) latest = at;
  }
  return latest;
}

export function modelsText(status: Pick<ProviderStatus, "capabilities" | "modelSource">): string | null {
  const models = status.capabilities.models;
  if (status.modelSource === "not_discoverable" || models.length === 0) return null;
  return models.map((m) => (m.isDefault ? `${m.displayName} (default)` : m.displayName)).join(", ");
}
