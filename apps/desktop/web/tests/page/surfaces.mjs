// Page flows of the Providers, Settings and Dashboard surfaces against the fake bridge of run.mjs.
import assert from "node:assert/strict";
import { join } from "node:path";
import { providerDetection as detected, providerStatus } from "../fixtures/records.mjs";

const ago = (ms) => new Date(Date.now() - ms).toISOString();
const MIN = 60_000;

const SHOWN = new Set(["dashboard", "code", "threads", "providers", "settings"]);

// A provider as the page tests show it: signed in through a check, with models and mode notes.
const provider = (id, displayName, detection, fields = {}) =>
  providerStatus(id, displayName, detection, {
    authCheck: `${id} auth status`,
    capabilities: {
      streaming: true,
      interrupt: true,
      resume: true,
      hostApprovals: false,
      models: [{ id: "sonnet", displayName: "Sonnet", isDefault: true }],
      permissionMappings: [
        { mode: "plan", fidelity: "exact", providerSetting: "--permission-mode plan --verbose", notes: "Reads and plans only." },
        {
          mode: "bypass",
          fidelity: "approximate_stricter",
          providerSetting: "--restricted --setting-sources user",
          notes: "Still asks before pushing.",
        },
      ],
    },
    integration: "Headless mode with stream-JSON input and output",
    ...fields,
  });

const CLAUDE = provider("claude-code", "Claude Code", detected());
const CODEX = provider("codex", "Codex", null, {
  adapter: "detection_only",
  capabilities: { ...CLAUDE.capabilities, permissionMappings: [] },
});
const CODEX_DETECTED = { ...CODEX, detection: detected({ state: "not_installed", version: null, displayPath: null }) };

const REPORT = {
  generatedAt: new Date().toISOString(),
  app: { version: "0.1.1", channel: "stable", platform: "linux", arch: "x86_64" },
  os: { family: "linux", version: "6.1.0", arch: "x86_64" },
  uptimeMs: 90 * MIN,
  startedAt: ago(90 * MIN),
  database: { schemaVersion: 4, latestSchemaVersion: 4, sizeBytes: 2_621_440, eventCount: 12_345, journalMode: "wal" },
  secureStore: { lastCheckedAt: null, lastCheckOk: null, backend: null },
  paths: {
    dataDir: "~/.local/share/dev.zephalt.app",
    logDir: "~/.local/share/dev.zephalt.app/logs",
    database: "~/.local/share/dev.zephalt.app/zephalt.db",
  },
};

function thread(id, name, status, fields = {}) {
  return {
    id,
    name,
    providerId: "claude-code",
    providerName: "Claude Code",
    model: "sonnet",
    accountLabel: null,
    workspaceId: "wsp_1",
    workspaceName: "alpha",
    permissionMode: "approve",
    status,
    currentActivity: null,
    createdAt: ago(75 * MIN),
    lastActivityAt: ago(2 * MIN),
    pendingApprovals: 0,
    unreadMessages: 0,
    filesChanged: 2,
    branch: null,
    error: null,
    ...fields,
  };
}

const THREADS = [
  thread("thr_1", "Build fix", "running_command", { currentActivity: "Running npm test" }),
  thread("thr_2", "Release notes", "waiting_for_permission", { pendingApprovals: 1, workspaceId: "wsp_2", workspaceName: "beta" }),
  thread("thr_3", "Flaky test", "failed", { error: { code: "agent_exited", message: "The agent exited with code 1." } }),
  thread("thr_4", "Docs pass", "completed", { lastActivityAt: ago(30 * MIN), filesChanged: 1 }),
];

function envelope(seq, type, payload = {}, threadId = null) {
  return {
    id: `evt_${seq}`,
    seq,
    version: 1,
    occurredAt: ago(5 * MIN - seq * 1000),
    source: "core",
    correlation: { workspaceId: null, threadId, missionId: null, providerId: null, requestId: null },
    type,
    payload,
  };
}

// Sends events to the page's event-feed channel.
async function emit(page, events) {
  await page.evaluate((batch) => {
    const call = window.__calls.findLast((c) => c.cmd === "events_subscribe");
    const id = Number(String(call.args.onEvent).split(":")[1]);
    for (const e of batch) window.__receivers.get(id)(e);
  }, events);
}

export function register({ test, open, shots, commands, INFO, SETTINGS, SURFACES, TERMINAL }) {
  const info = {
    ...INFO,
    flags: { surfaces: SURFACES.map((id) => ({ id, state: SHOWN.has(id) ? "available" : "gated", visible: SHOWN.has(id) })) },
  };
  const base = {
    workspace_list: [],
    workspace_active: null,
    terminals_running: [],
    shells_list: [{ id: "bash", name: "bash", isDefault: true }],
    approval_list: [],
    permission_settings_get: { defaultMode: "approve", defaultProfileId: null },
    permission_profiles_list: [],
    thread_list: [],
    diagnostics_get: REPORT,
    providers_list: [CLAUDE, CODEX_DETECTED],
  };
  const nav = (page) => page.getByRole("navigation", { name: "Primary" });

  test("providers: a first list with an unchecked provider is checked at once, then shown card by card", async () => {
    const answers = { ...base, providers_list: [CLAUDE, CODEX], providers_detect: [CLAUDE, CODEX_DETECTED] };
    const { page, problems, close } = await open({ info, settings: SETTINGS, answers });
    // The check is stamped when the page asks for it, however long the run took to get here.
    await page.evaluate(() => {
      const fixed = window.__answers.providers_detect;
      window.__answers.providers_detect = (args) =>
        fixed(args).map((p) => ({ ...p, detection: { ...p.detection, checkedAt: new Date().toISOString() } }));
    });
    await nav(page).getByRole("button", { name: "Providers" }).click();
    await page.getByText("Checked just now").waitFor();
    const claude = page.getByRole("region", { name: "Claude Code" });
    await claude.getByText("Installed, version 2.1.0").waitFor();
    await claude.getByText("Signed in", { exact: true }).waitFor();
    await claude.getByText("Adapter ready").waitFor();
    assert.deepEqual(await claude.getByRole("table").locator("code").allTextContents(), [
      "--permission-mode plan",
      "--verbose",
      "--restricted",
      "--setting-sources user",
    ]);
    const codex = page.getByRole("region", { name: "Codex" });
    await codex.getByText("Not installed").waitFor();
    await codex.getByText("Detection only", { exact: true }).waitFor();
    await codex.getByRole("button", { name: "Copy install command for Codex" }).waitFor();
    const calls = await commands(page);
    assert.equal(calls.filter((c) => c === "providers_detect").length, 1);
    await page.screenshot({ path: join(shots, "providers.png"), animations: "disabled" });
    assert.deepEqual(problems, []);
    await close();
  });

  test("settings: diagnostics rows, a theme change and a credential-store check", async () => {
    const answers = {
      ...base,
      secure_store_check: { ok: true, backend: "Secret Service", message: "" },
      settings_update: { ...SETTINGS, theme: "light" },
    };
    const { page, problems, close } = await open({ info, settings: SETTINGS, answers });
    await nav(page).getByRole("button", { name: "Settings" }).click();
    await page.getByText("Version 4 of 4, WAL journal").waitFor();
    await page.getByText("Linux 6.1.0, x86_64").waitFor();
    await page.getByRole("region", { name: "About Zephalt" }).getByText("Version 0.1.1", { exact: true }).waitFor();
    await page.getByRole("radiogroup", { name: "Theme" }).getByRole("radio", { name: "Light" }).click();
    await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "light");
    const update = await page.evaluate(() => window.__calls.find((c) => c.cmd === "settings_update").args);
    assert.deepEqual(update, { patch: { theme: "light" } });
    await page.getByRole("button", { name: "Check credential store" }).click();
    await page.getByText("Credential store verified").waitFor();
    await page.getByText("Secret Service saved, read and removed a test entry.").waitFor();
    await page.getByRole("region", { name: "Permissions" }).waitFor();
    // Without a figure the About lettering lines up with its version line: the letters of the
    // wordmark (176 of its image's 687 pixels in) and of the tagline (160 of 645) start where the
    // line does, each image shown whole at its own proportions.
    const about = page.getByRole("region", { name: "About Zephalt" });
    const line = await about.getByText("Version 0.1.1", { exact: true }).boundingBox();
    for (const [name, width, height, clear] of [
      ["Zephalt", 687, 69, 176],
      ["One intelligence. A brighter tomorrow.", 645, 21, 160],
    ]) {
      const box = await about.getByRole("img", { name }).boundingBox();
      assert.ok(Math.abs(box.width - (box.height * width) / height) <= 1, JSON.stringify({ name, box }));
      assert.ok(Math.abs(box.x + (box.width * clear) / width - line.x) <= 2, JSON.stringify({ name, box, line }));
    }
    await page.screenshot({ path: join(shots, "settings.png"), animations: "disabled" });
    await about.scrollIntoViewIfNeeded();
    await about.screenshot({ path: join(shots, "settings-about.png"), animations: "disabled" });

    // The bypass confirmation's paragraphs and list stand apart.
    await page.getByRole("region", { name: "Permissions" }).getByRole("radio", { name: "Bypass" }).click();
    const confirmation = page.getByRole("alertdialog", { name: "Turn on Bypass for new threads?" });
    await confirmation.waitFor();
    const gaps = await confirmation.evaluate((dialog) => {
      const blocks = [...dialog.querySelectorAll("p, ul")].filter((b) => b.closest("label") === null);
      return blocks.slice(1).map((b, i) => b.getBoundingClientRect().top - blocks[i].getBoundingClientRect().bottom);
    });
    assert.equal(gaps.length, 4);
    assert.ok(
      gaps.every((gap) => gap >= 8),
      JSON.stringify(gaps),
    );
    await page.screenshot({ path: join(shots, "bypass-confirm.png"), animations: "disabled" });
    await page.keyboard.press("Escape");
    await confirmation.waitFor({ state: "detached" });
    assert.deepEqual(problems, []);
    await close();
  });

  test("dashboard: summary, groups, outcomes, runtime health and activity; an action and a burst of events reload once", async () => {
    const terminal = { ...TERMINAL, startedAt: ago(20 * MIN) };
    const answers = {
      ...base,
      thread_list: THREADS,
      terminals_running: [terminal],
      workspace_list: [
        {
          id: "wsp_1",
          name: "alpha",
          rootPath: "/home/dev/alpha",
          displayPath: "~/alpha",
          createdAt: ago(MIN),
          lastOpenedAt: ago(MIN),
          activeTerminalId: null,
          available: true,
        },
      ],
      events_recent: [
        envelope(2, "thread.created", { threadId: "thr_1", name: "Build fix" }, "thr_1"),
        envelope(1, "app.started", { version: "0.1.1", channel: "stable" }),
      ],
      thread_interrupt: { ...THREADS[0], status: "paused" },
    };
    const { page, problems, close } = await open({ info, settings: SETTINGS, answers });
    await page.getByText("1 thread failed. 1 thread is working across 2 workspaces.").waitFor();
    const threads = page.getByRole("region", { name: "Threads" });
    assert.deepEqual(await threads.locator("h3").allTextContents(), ["Needs you 1", "Working 1"]);
    await threads.getByText("Running npm test").waitFor();
    const recent = page.getByRole("region", { name: "Recent completions and failures" });
    await recent.getByText("The agent exited with code 1.").waitFor();
    await recent.getByRole("button", { name: "Retry Flaky test" }).waitFor();
    const runtime = page.getByRole("complementary", { name: "Runtime health" });
    await runtime.getByText("Healthy").waitFor();
    await runtime.getByText(`Schema 4, ${(12345).toLocaleString()} events, 2.5 MB`).waitFor();
    await runtime.getByText("1 of 2 installed").waitFor();
    await runtime.getByRole("button", { name: "Show bash in alpha" }).waitFor();
    const activity = page.getByRole("region", { name: "Activity" });
    await activity.getByText("Zephalt started").waitFor();
    assert.equal(await activity.getByRole("listitem").count(), 2);
    await page.screenshot({ path: join(shots, "dashboard.png"), animations: "disabled" });

    await threads.getByRole("button", { name: "Pause Build fix" }).click();
    await page.locator("[data-announcer=polite]").getByText("Build fix: pause requested").waitFor();
    assert.deepEqual(await page.evaluate(() => window.__calls.find((c) => c.cmd === "thread_interrupt").args), { threadId: "thr_1" });
    const before = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "thread_list").length);
    await page.evaluate(() => {
      window.__answers.thread_list = () => [];
    });
    await emit(page, [
      envelope(3, "thread.status_changed", {}, "thr_1"),
      envelope(4, "thread.message_added", {}, "thr_1"),
      envelope(5, "tool.started", {}, "thr_1"),
    ]);
    await page.getByText("No active threads").waitFor();
    await page.getByText("No threads are open.").waitFor();
    const calls = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "thread_list").length);
    assert.ok(calls - before <= 2, `thread_list read ${calls - before} times after the action and the burst`);
    assert.deepEqual(problems, []);
    await close();
  });
}
