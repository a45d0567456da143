// Every surface at the window's default size and at its minimum: nothing scrolls sideways, neither
// the document nor any box of its own (the terminal's grid aside, which scrolls by itself), and
// long texts wrap. The providers come from the core's own serialised list, the longest texts the
// page shows.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { providerDetection, terminalRecord, threadView, workspaceRecord } from "../fixtures/records.mjs";

const SIZES = [
  { width: 1360, height: 860 },
  { width: 960, height: 620 },
];

// The core's list (kept byte for byte by the providers library's tests), with the three outcomes a
// detection gives most often.
function providerList() {
  const file = process.env.ZEPHALT_PROVIDER_LIST ?? resolve("../../../libs/providers/tests/data/provider_list.json");
  const [claude, codex, gemini] = JSON.parse(readFileSync(file, "utf8"));
  const at = new Date().toISOString();
  return [
    { ...claude, detection: providerDetection({ version: "2.1.328", minimumVersion: "2.1.259", checkedAt: at }) },
    {
      ...codex,
      detection: providerDetection({ state: "not_installed", version: null, displayPath: null, auth: "unknown", checkedAt: at }),
    },
    {
      ...gemini,
      detection: providerDetection({
        state: "error",
        version: null,
        auth: "unknown",
        displayPath: "~/.local/share/node/lib/node_modules/@google/gemini-cli/bundle/gemini.js",
        message:
          "The version check exited with code 1. Gemini CLI said: \"Error: Cannot find module '/home/dev/.local/share/node/lib/node_modules/@google/gemini-cli/bundle/gemini.js'\"",
        checkedAt: at,
      }),
      detectionErrorCode: "version_exit_status",
    },
  ];
}

const LONG_PATH = "/home/dev/projects/customer-portal-with-a-rather-long-name/services/authentication-gateway";
const WORKSPACE = workspaceRecord({
  name: "customer-portal-with-a-rather-long-name",
  rootPath: LONG_PATH,
  displayPath: "~/projects/customer-portal-with-a-rather-long-name/services/authentication-gateway",
});
const TERMINAL = terminalRecord();
const COMMAND = `git push --force-with-lease origin feature/${"very-long-branch-name-".repeat(4)}final ${LONG_PATH}`;
const THREAD = threadView("thr_1", {
  name: "Move the session check of the authentication gateway behind the new token store and update its tests",
  workspaceName: WORKSPACE.name,
  status: "waiting_for_permission",
  currentActivity: `Running ${COMMAND}`,
  pendingApprovals: 1,
});
const APPROVAL = {
  id: "apr_1",
  action: {
    id: "act_1",
    threadId: "thr_1",
    workspaceId: "wsp_1",
    providerId: "claude-code",
    action: { kind: "command", command: COMMAND, argv: [] },
    summary: COMMAND,
    requestedAt: "2026-01-01T00:00:00Z",
  },
  decision: { effect: "ask", scopes: ["git.push"], reason: "Pushing leaves this computer.", approvable: true },
  permissionMode: "approve",
  status: "pending",
  resolvedDecision: null,
  allowedDecisions: ["deny", "approve_once", "approve_for_thread"],
  grantCoverage: null,
  context: { threadName: THREAD.name, workspaceName: WORKSPACE.name, providerName: "Claude Code" },
  createdAt: "2026-01-01T00:00:00Z",
  expireReason: null,
};
const REPORT = {
  generatedAt: "2026-01-01T00:00:00Z",
  app: { version: "0.1.1", channel: "development", platform: "linux", arch: "x86_64" },
  os: { family: "linux", version: "6.1.0-28-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.119-1", arch: "x86_64" },
  uptimeMs: 3_600_000,
  startedAt: "2026-01-01T00:00:00Z",
  database: { schemaVersion: 4, latestSchemaVersion: 4, sizeBytes: 2_621_440, eventCount: 12_345, journalMode: "wal" },
  secureStore: { lastCheckedAt: null, lastCheckOk: null, backend: null },
  paths: {
    dataDir: "~/.local/share/dev.zephalt.app/profiles/with-a-long-profile-folder-name",
    logDir: "~/.local/share/dev.zephalt.app/profiles/with-a-long-profile-folder-name/logs",
    database: "~/.local/share/dev.zephalt.app/profiles/with-a-long-profile-folder-name/zephalt.db",
  },
};

function answers() {
  const providers = providerList();
  const claude = providers[0];
  return {
    workspace_list: [WORKSPACE],
    workspace_active: WORKSPACE,
    terminals_running: [TERMINAL],
    terminal_list: [TERMINAL],
    shells_list: [{ id: "bash", name: "bash", isDefault: true }],
    approval_list: [APPROVAL],
    permission_settings_get: { defaultMode: "approve", defaultProfileId: null },
    permission_profiles_list: [],
    diagnostics_get: REPORT,
    providers_list: providers,
    providers_detect: providers,
    thread_list: [THREAD],
    thread_get: THREAD,
    thread_messages: [
      { id: "msg_1", role: "user", content: `Why does ${LONG_PATH}/src/session/check.ts fail?`, createdAt: "2026-01-01T00:00:00Z" },
      { id: "msg_2", role: "assistant", content: `It reads ${"a".repeat(160)} as one token.`, createdAt: "2026-01-01T00:00:01Z" },
    ],
    thread_tool_calls: [
      {
        id: "tc_1",
        tool: "Bash",
        summary: COMMAND,
        status: "completed",
        resultSummary: "Everything up-to-date",
        requestedAt: "2026-01-01T00:00:01Z",
      },
    ],
    thread_options: {
      providers: [
        {
          id: claude.id,
          displayName: claude.displayName,
          accountLabel: null,
          models: claude.capabilities.models,
          supportsResume: true,
          supportsInterrupt: true,
          hostApprovals: false,
          permissionMappings: claude.capabilities.permissionMappings,
        },
      ],
      workspaces: [{ id: WORKSPACE.id, name: WORKSPACE.name }],
      permissionModes: ["plan", "approve", "auto"],
      defaultPermissionMode: "approve",
    },
  };
}

// What scrolls sideways: the document, and every box of the page whose content is wider than the
// box and that scrolls (or would) to show it.
function sidewaysScrollers() {
  const name = (el) => {
    const label = el.getAttribute("aria-label") ?? el.querySelector("h1, h2, h3")?.textContent ?? "";
    return `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${label.slice(0, 40)}"`;
  };
  const found = [];
  const root = document.scrollingElement;
  if (root.scrollWidth > root.clientWidth) found.push(`document ${root.scrollWidth} > ${root.clientWidth}`);
  for (const el of document.body.querySelectorAll("*")) {
    if (el.closest(".xterm") !== null) continue;
    const overflow = getComputedStyle(el).overflowX;
    if (overflow !== "auto" && overflow !== "scroll") continue;
    if (el.scrollWidth > el.clientWidth + 1) found.push(`${name(el)} ${el.scrollWidth} > ${el.clientWidth}`);
  }
  return found;
}

export function register({ test, open, shots, SURFACES }) {
  const info = {
    name: "Zephalt",
    version: "0.1.1",
    channel: "development",
    platform: "linux",
    arch: "x86_64",
    flags: {
      surfaces: SURFACES.map((id) => ({
        id,
        state: ["dashboard", "code", "threads", "providers", "settings"].includes(id) ? "available" : "gated",
        visible: true,
      })),
    },
  };
  const settings = { theme: "dark", motion: "system", density: "comfortable", sidebarCollapsed: false };

  // Each view: how to reach it from the one before, and what shows once it is drawn.
  const nav = (page) => page.getByRole("navigation", { name: "Primary" });
  const surface = (label, ready) => ({
    name: label.toLowerCase(),
    go: (page) => nav(page).getByRole("button", { name: label, exact: true }).click(),
    ready,
  });
  const views = [
    surface("Dashboard", (page) => page.getByRole("complementary", { name: "Runtime health" }).getByText("Healthy").waitFor()),
    surface("Tobrenix", (page) => page.getByRole("heading", { level: 1, name: "Tobrenix" }).waitFor()),
    surface("Code", (page) => page.waitForFunction(() => document.querySelector(".xterm-rows") !== null)),
    surface("Threads", (page) => page.getByRole("region", { name: "Thread" }).getByText("Everything up-to-date").waitFor()),
    {
      name: "new-thread",
      go: (page) => page.getByRole("button", { name: "New thread" }).first().click(),
      ready: (page) => page.getByRole("form", { name: "New thread" }).getByText("Not available for threads").waitFor(),
    },
    ...["Agents", "Missions", "Automations", "Skills", "Plugins", "Memory"].map((label) =>
      surface(label, (page) => page.getByRole("heading", { level: 1, name: label }).waitFor()),
    ),
    surface("Providers", (page) => page.getByRole("region", { name: "Gemini CLI" }).getByText("version_exit_status").waitFor()),
    surface("Settings", (page) => page.getByRole("region", { name: "Permissions" }).waitFor()),
    {
      name: "approvals",
      go: (page) =>
        nav(page)
          .getByRole("button", { name: /^Approvals/ })
          .click(),
      ready: (page) => page.getByRole("dialog", { name: "Approvals" }).getByRole("button", { name: "Approve once" }).waitFor(),
    },
  ];

  for (const size of SIZES) {
    test(`layout at ${size.width} x ${size.height}: no surface scrolls sideways`, async () => {
      const { page, problems, close } = await open({ info, settings, answers: answers() }, size);
      const found = {};
      for (const view of views) {
        await view.go(page);
        await view.ready(page);
        const scrollers = await page.evaluate(sidewaysScrollers);
        if (scrollers.length > 0) found[view.name] = scrollers;
        await page.screenshot({ path: join(shots, `layout-${size.width}-${view.name}.png`), animations: "disabled" });
        if (view.name === "providers") {
          // The whole table, in a window as wide and tall enough to hold it.
          await page.setViewportSize({ width: size.width, height: 2400 });
          const table = page.getByRole("region", { name: "Claude Code" }).getByRole("table");
          await table.screenshot({ path: join(shots, `layout-${size.width}-provider-modes.png`), animations: "disabled" });
          await page.setViewportSize(size);
        }
      }
      assert.deepEqual(found, {});
      assert.deepEqual(problems, []);
      await close();
    });
  }
}
