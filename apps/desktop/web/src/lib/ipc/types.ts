// The shapes of the core's answers that the page reads. Answers read only by surfaces still to
// come are kept opaque until those surfaces read them.
import type { IpcError } from "./errors";

export interface AppInfo {
  name: string;
  version: string;
  channel: string;
  platform: string;
  arch: string;
  flags: { surfaces: SurfaceFlagJson[] };
}

// One entry per surface: {id, state ("available", "preview" or "gated"), visible}.
export interface SurfaceFlagJson {
  id: string;
  state: string;
  visible: boolean;
}

export interface BootResponse {
  info: AppInfo;
  startupError: IpcError | null;
}

export type ThemeSetting = "system" | "dark" | "light";
export type MotionSetting = "system" | "reduced" | "full";
export type DensitySetting = "comfortable" | "compact";

export interface Settings {
  theme: ThemeSetting;
  motion: MotionSetting;
  density: DensitySetting;
  sidebarCollapsed: boolean;
}

export type SettingsPatch = Partial<Settings>;

export interface EventCorrelation {
  workspaceId: string | null;
  threadId: string | null;
  missionId: string | null;
  providerId: string | null;
  requestId: string | null;
}

export interface EventEnvelope {
  id: string;
  seq: number;
  version: number;
  occurredAt: string;
  source: string;
  correlation: EventCorrelation;
  type: string;
  payload: Record<string, unknown>;
}

export interface TerminalSize {
  cols: number;
  rows: number;
}

export type Json = unknown;

export interface Workspace {
  id: string;
  name: string;
  rootPath: string;
  displayPath: string;
  createdAt: string;
  lastOpenedAt: string;
  activeTerminalId: string | null;
  available: boolean;
}

export type TerminalStatus = "running" | "exited" | "ended_by_app";

export interface TerminalRecord {
  id: string;
  workspaceId: string;
  shellId: string;
  title: string;
  position: number;
  status: TerminalStatus;
  startedAt: string;
  endedAt: string | null;
  exitCode: number | null;
}

export interface ShellInfo {
  id: string;
  name: string;
  isDefault: boolean;
}
