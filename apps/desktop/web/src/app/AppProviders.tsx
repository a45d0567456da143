import type { ReactNode } from "react";
import type { ApiClient } from "../lib/ipc/client";
import type { AppInfo, Settings } from "../lib/ipc/types";
import { PermissionsProvider } from "../permissions/PermissionsProvider";
import { RuntimeProvider } from "../runtime/RuntimeProvider";
import { ThreadsIntentProvider } from "../runtime/ThreadsIntent";
import { ToastProvider } from "../ui/Toast";
import { TooltipProvider } from "../ui/Tooltip";
import { WorkspaceProvider } from "../workspaces/WorkspaceProvider";
import { AppShell } from "./AppShell";
import { NavigationProvider } from "./Navigation";

// The providers of a started core: toasts, tooltips and the runtime.
export function RuntimeProviders({
  client,
  info,
  settings,
  children,
}: {
  client: ApiClient;
  info: AppInfo;
  settings: Settings;
  children: ReactNode;
}) {
  return (
    <ToastProvider>
      <TooltipProvider>
        <RuntimeProvider client={client} info={info} settings={settings}>
          {children}
        </RuntimeProvider>
      </TooltipProvider>
    </ToastProvider>
  );
}

// What every surface reads: navigation, the workspaces and the permissions.
export function SurfaceProviders({ children }: { children: ReactNode }) {
  return (
    <NavigationProvider>
      <WorkspaceProvider>
        <PermissionsProvider>{children}</PermissionsProvider>
      </WorkspaceProvider>
    </NavigationProvider>
  );
}

// The shell with its surfaces' providers, inside the runtime's.
export function Shell() {
  return (
    <SurfaceProviders>
      <ThreadsIntentProvider>
        <AppShell />
      </ThreadsIntentProvider>
    </SurfaceProviders>
  );
}
