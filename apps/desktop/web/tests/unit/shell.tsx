// Mounts the shell with its providers over a fake transport.
import { render } from "@testing-library/react";
import { RuntimeProviders, Shell } from "../../src/app/AppProviders";
import { SURFACE_IDS } from "../../src/app/surfaces";
import { ApiClient } from "../../src/lib/ipc/client";
import type { AppInfo, Settings } from "../../src/lib/ipc/types";
import { FakeTransport, INFO, SETTINGS, type Handler } from "./fakes";

const GATED = new Set(["tobrenix", "agents", "missions", "automations", "skills", "plugins", "memory"]);

// The surface flags the core sends for a release channel.
export function infoFor(channel: "stable" | "beta" | "development"): AppInfo {
  return {
    ...INFO,
    channel,
    flags: {
      surfaces: SURFACE_IDS.map((id) => ({
        id,
        state: GATED.has(id) ? "gated" : "available",
        visible: !GATED.has(id) || channel === "development",
      })),
    },
  };
}

export function workspace(id: string, name: string, available = true) {
  return {
    id,
    name,
    rootPath: `/home/u/${name}`,
    displayPath: `~/${name}`,
    createdAt: "2026-01-01T00:00:00Z",
    lastOpenedAt: "2026-01-01T00:00:00Z",
    activeTerminalId: null,
    available,
  };
}

// Answers for a quiet core: no workspaces, no approvals, default permission settings.
export function quietCore(overrides: Record<string, Handler> = {}): FakeTransport {
  return new FakeTransport({
    events_subscribe: () => 1,
    events_recent: () => [],
    workspace_list: () => [],
    workspace_active: () => null,
    terminals_running: () => [],
    terminal_list: () => [],
    shells_list: () => [{ id: "bash", name: "bash", isDefault: true }],
    approval_list: () => [],
    permission_settings_get: () => ({ defaultMode: "approve", defaultProfileId: null }),
    permission_profiles_list: () => [],
    settings_update: (args) => ({ ...SETTINGS, ...(args.patch as Partial<Settings>) }),
    ...overrides,
  });
}

export function mountShell(transport: FakeTransport, info: AppInfo = infoFor("stable"), settings: Settings = SETTINGS) {
  return render(
    <RuntimeProviders client={new ApiClient(transport)} info={info} settings={settings}>
      <Shell />
    </RuntimeProviders>,
  );
}
