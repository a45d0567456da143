import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from "react";
import { normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import type { EventEnvelope } from "../lib/ipc/types";
import { useStableFields } from "../lib/react/stable";
import { useFeedValue } from "../runtime/useEvents";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useToast } from "../ui/Toast";
import type { ApprovalView, PermissionMode, PermissionProfile, PermissionSettings } from "./types";
import { useLatestRequest } from "../lib/load/latest";

export type PendingState = "loading" | "ready" | "error";

export interface PermissionsValue {
  pending: ApprovalView[];
  pendingState: PendingState;
  pendingError: ZephaltError | null;
  settings: PermissionSettings | null;
  profiles: PermissionProfile[];
  panelOpen: boolean;
  refreshPending(): Promise<void>;
  decide(requestId: string, decision: string): Promise<unknown | null>;
  setDefaultMode(mode: PermissionMode, profileId?: string | null, confirmed?: boolean): Promise<boolean>;
  setPanelOpen(open: boolean): void;
  panelReturnFocus(): void;
}

const PermissionsContext = createContext<PermissionsValue | null>(null);

export function usePermissions(): PermissionsValue {
  const value = useContext(PermissionsContext);
  if (value === null) throw new Error("usePermissions must be used inside <PermissionsProvider>");
  return value;
}

const APPROVAL_KINDS = new Set(["approval.requested", "approval.approved", "approval.denied", "approval.expired"]);

export function newestApprovalSeq(events: readonly EventEnvelope[]): number {
  let newest = 0;
  for (const e of events) if (APPROVAL_KINDS.has(e.type) && e.seq > newest) newest = e.seq;
  return newest;
}

export function PermissionsProvider({ children }: { children: ReactNode }) {
  const { client } = useRuntime();
  const toast = useToast();
  const [pending, setPending] = useState<ApprovalView[]>([]);
  const [pendingState, setPendingState] = useState<PendingState>("loading");
  const [pendingError, setPendingError] = useState<ZephaltError | null>(null);
  const [settings, setSettings] = useState<PermissionSettings | null>(null);
  const [profiles, setProfiles] = useState<PermissionProfile[]>([]);
  const [panelOpen, setPanelOpenState] = useState(false);
  const returnFocus = useRef<Element | null>(null);
  const reloads = useLatestRequest();

  const refreshPending = useCallback(async () => {
    const current = reloads.begin();
    try {
      const list = await client.listApprovals("pending");
      if (!current()) return;
      setPending(list);
      setPendingError(null);
      setPendingState("ready");
    } catch (failure) {
      if (!current()) return;
      setPendingError(normalizeIpcError(failure));
      setPendingState("error");
    }
  }, [client, reloads]);

  // Read at each batch of events; the provider is drawn only when an approval event comes.
  const newest = useFeedValue(newestApprovalSeq);
  useEffect(() => {
    void refreshPending();
  }, [refreshPending, newest]);

  useEffect(() => {
    let current = true;
    Promise.all([client.getPermissionSettings(), client.listPermissionProfiles()]).then(
      ([loaded, list]) => {
        if (!current) return;
        setSettings(loaded);
        setProfiles(list);
      },
      (failure) => {
        if (current)
          toast.show({ tone: "danger", title: "Permission settings unavailable", description: normalizeIpcError(failure).message });
      },
    );
    return () => {
      current = false;
    };
  }, [client, toast]);

  const decide = useCallback(
    async (requestId: string, decision: string) => {
      try {
        const answer = await client.decideApproval(requestId, decision);
        setPending((list) => list.filter((r) => r.id !== requestId));
        return answer;
      } catch (failure) {
        toast.show({ tone: "danger", title: "Couldn't record your answer", description: normalizeIpcError(failure).message });
        void refreshPending();
        return null;
      }
    },
    [client, toast, refreshPending],
  );

  const setDefaultMode = useCallback(
    async (mode: PermissionMode, profileId?: string | null, confirmed?: boolean) => {
      try {
        const stored = await client.updatePermissionSettings(mode, profileId ?? null, mode === "bypass" ? confirmed === true : null);
        setSettings(stored);
        return true;
      } catch (failure) {
        toast.show({ tone: "danger", title: "Permission mode not changed", description: normalizeIpcError(failure).message });
        return false;
      }
    },
    [client, toast],
  );

  const setPanelOpen = useCallback((open: boolean) => {
    if (open) returnFocus.current = document.activeElement;
    setPanelOpenState(open);
  }, []);

  const panelReturnFocus = useCallback(() => {
    const target = returnFocus.current;
    returnFocus.current = null;
    if (target instanceof HTMLElement && target.isConnected) target.focus();
  }, []);

  const value = useStableFields<PermissionsValue>({
    pending,
    pendingState,
    pendingError,
    settings,
    profiles,
    panelOpen,
    refreshPending,
    decide,
    setDefaultMode,
    setPanelOpen,
    panelReturnFocus,
  });
  return <PermissionsContext.Provider value={value}>{children}</PermissionsContext.Provider>;
}
