import { useEffect, useRef, useState } from "react";
import { visibleText } from "../lib/text/visible";
import { usePermissions } from "./PermissionsProvider";
import type { ApprovalView } from "./types";

export function waitingSentence(count: number): string {
  return `${count} ${count === 1 ? "approval is" : "approvals are"} waiting for you.`;
}

export function arrivalSentence(fresh: readonly ApprovalView[]): string {
  const first = fresh[0]!;
  const who = first.context?.providerName || "An agent";
  const more = fresh.length > 1 ? ` ${fresh.length - 1} more waiting.` : "";
  return `Approval needed. ${who} wants to: ${first.action.summary}. Open Approvals in the sidebar to answer.${more}`;
}

// Tells screen-reader users when requests arrive.
export function ApprovalsAnnouncer() {
  const { pending, pendingState } = usePermissions();
  const known = useRef<Set<string> | null>(null);
  const [message, setMessage] = useState("");
  useEffect(() => {
    if (pendingState !== "ready") return;
    if (known.current === null) {
      known.current = new Set(pending.map((r) => r.id));
      if (pending.length > 0) setMessage(waitingSentence(pending.length));
      return;
    }
    const seen = known.current;
    const fresh = pending.filter((r) => !seen.has(r.id));
    known.current = new Set(pending.map((r) => r.id));
    if (fresh.length > 0) setMessage(visibleText(arrivalSentence(fresh)));
  }, [pending, pendingState]);
  return (
    <div className="visually-hidden" role="alert" aria-live="assertive" aria-atomic="true" data-testid="approvals-announcer">
      {message}
    </div>
  );
}
