import {
  AudioLines,
  Blocks,
  Bot,
  BrainCircuit,
  CalendarClock,
  CodeXml,
  Flag,
  LayoutDashboard,
  MessagesSquare,
  PlugZap,
  Settings,
  Workflow,
  type LucideIcon,
} from "lucide-react";
import type { AppInfo } from "../lib/ipc/types";

// Every surface, in the sidebar's order; settings stands apart at the sidebar's foot.
export const SURFACE_IDS = [
  "dashboard",
  "tobrenix",
  "code",
  "threads",
  "agents",
  "missions",
  "automations",
  "skills",
  "plugins",
  "memory",
  "providers",
  "settings",
] as const;

export type SurfaceId = (typeof SURFACE_IDS)[number];

export type SurfaceState = "available" | "preview" | "gated";

export interface SurfaceFlag {
  id: SurfaceId;
  state: SurfaceState;
  visible: boolean;
}

export interface SurfaceEntry {
  label: string;
  icon: LucideIcon;
  summary: string;
  buildsOn?: string;
}

export const SURFACE_CATALOG: Record<SurfaceId, SurfaceEntry> = {
  dashboard: { label: "Dashboard", icon: LayoutDashboard, summary: "What's running, who is doing it, and what needs your approval." },
  tobrenix: {
    label: "Tobrenix",
    icon: AudioLines,
    summary:
      "Dictate prompts into any input and run Zephalt by voice or text. Dictation runs on your computer; reasoning uses your own connected provider.",
    buildsOn: "Local speech recognition and the thread runtime",
  },
  code: { label: "Code", icon: CodeXml, summary: "Your project folders with real terminals, restored after a restart." },
  threads: { label: "Threads", icon: MessagesSquare, summary: "Persistent units of AI work that run Claude Code in your projects." },
  agents: {
    label: "Agents",
    icon: Bot,
    summary: "Persistent AI teammates with a role, instructions, provider and permissions.",
    buildsOn: "Threads and permissions",
  },
  missions: {
    label: "Missions",
    icon: Flag,
    summary: "Hand Zephalt an outcome; it plans tasks, runs agents in parallel and verifies the result.",
    buildsOn: "Agents and the verification engine",
  },
  automations: {
    label: "Automations",
    icon: CalendarClock,
    summary: "Scheduled and event-triggered runs of agents and missions.",
    buildsOn: "Agents and missions",
  },
  skills: {
    label: "Skills",
    icon: Workflow,
    summary: "Reusable, versioned procedures you can assign to agents and workspaces.",
    buildsOn: "Agents",
  },
  plugins: {
    label: "Plugins",
    icon: Blocks,
    summary: "Connect services like GitHub or Linear with capability-level permissions.",
    buildsOn: "The permission engine",
  },
  memory: {
    label: "Memory",
    icon: BrainCircuit,
    summary: "Scoped, inspectable memory for you, your projects and your agents.",
    buildsOn: "Agents and workspaces",
  },
  providers: {
    label: "Providers",
    icon: PlugZap,
    summary: "See which provider CLIs are installed and signed in, and how Zephalt's permission modes map to each.",
  },
  settings: { label: "Settings", icon: Settings, summary: "Appearance, diagnostics and information about this build." },
};

export const SIDEBAR_ORDER: readonly SurfaceId[] = SURFACE_IDS.filter((id) => id !== "settings");

const STATES = new Set<string>(["available", "preview", "gated"]);

function isSurfaceId(id: unknown): id is SurfaceId {
  return typeof id === "string" && Object.prototype.hasOwnProperty.call(SURFACE_CATALOG, id);
}

// The surface flags as the core sent them; entries that are not understood are left out, so an
// unknown surface is never shown.
export function readSurfaceFlags(info: AppInfo): SurfaceFlag[] {
  const list: unknown = info.flags?.surfaces;
  if (!Array.isArray(list)) return [];
  const flags: SurfaceFlag[] = [];
  for (const entry of list) {
    if (typeof entry !== "object" || entry === null) continue;
    const { id, state, visible } = entry as Record<string, unknown>;
    if (!isSurfaceId(id) || typeof state !== "string" || !STATES.has(state)) continue;
    flags.push({ id, state: state as SurfaceState, visible: visible === true });
  }
  return flags;
}

// "Version 0.1.1" on the stable channel, else "Beta build 0.1.1".
export function buildText(info: Pick<AppInfo, "version" | "channel">): string {
  if (info.channel === "stable") return `Version ${info.version}`;
  const channel = info.channel.charAt(0).toUpperCase() + info.channel.slice(1);
  return `${channel} build ${info.version}`;
}
