// Page tests: the built page, served on loopback with the host's content security policy, in
// Chromium driven by playwright-core, with a fake host bridge. Screenshots go to ./screenshots.
// Run from a folder holding the built page in ./dist (the build tree does); CHROMIUM names the browser.
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { terminalRecord, threadView, workspaceRecord } from "../fixtures/records.mjs";

const dist = resolve(process.env.ZEPHALT_PAGE_DIST ?? "dist");
const shots = resolve("screenshots");
const browserPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
mkdirSync(shots, { recursive: true });

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".png": "image/png",
  ".webp": "image/webp",
};
const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; " +
  "connect-src 'self'; object-src 'none'; base-uri 'none'";

let server;
let origin;
let browser;

before(async () => {
  assert.ok(existsSync(join(dist, "index.html")), `no built page in ${dist}`);
  assert.ok(existsSync(browserPath), `no Chromium at ${browserPath} (scripts/bootstrap installs it)`);
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    let file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || path === "/") file = join(dist, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": POLICY });
    res.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"] });
});

after(async () => {
  await browser?.close();
  await new Promise((done) => server?.close(done) ?? done());
});

// The fake bridge: answers commands from a scenario, keeps every call in window.__calls, and
// samples the page background and theme on every animation frame from the first one.
function installBridge(scenario) {
  const calls = [];
  const receivers = new Map();
  let nextId = 1;
  window.__calls = calls;
  window.__receivers = receivers;
  window.__frames = [];
  const sample = () => {
    if (document.body) {
      window.__frames.push({
        theme: document.documentElement.getAttribute("data-theme"),
        background: getComputedStyle(document.body).backgroundColor,
      });
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
  if (scenario === null) return;
  const answers = {
    boot: () => (scenario.boot === "never" ? new Promise(() => {}) : { info: scenario.info, startupError: scenario.startupError ?? null }),
    // The settings come 50 ms after the page has drawn its first frame, whatever the machine's
    // speed: a loaded one may draw nothing before a plain 50 ms have passed.
    settings_get: () =>
      new Promise((done) => {
        const answer = () => (window.__frames.length > 0 ? setTimeout(() => done(scenario.settings), 50) : setTimeout(answer, 10));
        answer();
      }),
    window_ready: () => null,
    events_subscribe: (args) => {
      window.__eventChannel = args.onEvent?.id;
      return 1;
    },
    events_recent: () => [],
    "plugin:window|set_theme": () => null,
  };
  // A scenario's script sends on a channel the page opened, and may change answers as it goes.
  window.__answers = answers;
  window.__send = (id, message) => receivers.get(id)?.(message);
  answers.thread_stream = (args) => {
    window.__streamChannel = args.onEvent?.id;
    return 1;
  };
  // Fixed answers of a scenario, and a terminal that echoes what is typed.
  for (const [cmd, value] of Object.entries(scenario.answers ?? {})) answers[cmd] = () => value;
  // A test can change an answer later, for what the next read should find.
  window.__answers = answers;
  let output = null;
  window.__emit = (text) => output?.(text);
  answers.terminal_attach = (args) => {
    const receiver = receivers.get(args.onOutput.id);
    output = (text) => receiver(Array.from(new TextEncoder().encode(text)));
    output(scenario.replay ?? "");
    return "att_1";
  };
  answers.terminal_write = (args) => {
    output?.(args.data.replace(/\r/g, "\r\n"));
    return null;
  };
  answers.terminal_ack = () => true;
  answers.terminal_resize = () => null;
  answers.terminal_detach = () => null;
  answers.terminal_set_active = () => null;
  const ipc = {
    invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      const answer = answers[cmd];
      if (answer === undefined) return Promise.reject(`Command ${cmd} not found`);
      return Promise.resolve(answer(args));
    },
    register(receiver) {
      const id = nextId++;
      receivers.set(id, receiver);
      return id;
    },
    unregister(id) {
      receivers.delete(id);
    },
  };
  Object.defineProperty(window, "__ZEPHALT_IPC__", { value: Object.freeze(ipc) });
}

const INFO = { name: "Zephalt", version: "0.1.1", channel: "stable", platform: "linux", arch: "x86_64", flags: { surfaces: {} } };
const SETTINGS = { theme: "dark", motion: "system", density: "comfortable", sidebarCollapsed: false };

async function open(scenario, viewport = { width: 1360, height: 860 }) {
  const context = await browser.newContext({ viewport });
  // A loaded machine can be slow; every wait still ends as soon as its condition holds.
  context.setDefaultTimeout(120_000);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  await page.addInitScript(installBridge, scenario);
  await page.goto(origin + "/");
  return { page, problems, close: () => context.close() };
}

const commands = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd));

// Reads until the reading meets `ok`, for at most a generous limit; on failure it says what it
// waited for and what it read last.
async function until(read, ok, what, limit = 60_000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const seen = await read();
    if (ok(seen)) return seen;
    if (Date.now() > deadline) assert.fail(`${what}: last read ${JSON.stringify(seen)}`);
    await new Promise((done) => setTimeout(done, 20));
  }
}

const nextFrame = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())));

// Reads until two readings a drawn frame apart agree: the view at rest, its newly drawn items
// measured. What a test then compares with.
async function steady(page, read, what) {
  let last = await read();
  const agreed = async () => {
    await nextFrame(page);
    const now = await read();
    const same = JSON.stringify(now) === JSON.stringify(last);
    last = now;
    return { same, now };
  };
  return (await until(agreed, (reading) => reading.same, `${what} at rest`)).now;
}

test("boot screen while the core has not answered", async () => {
  const { page, problems, close } = await open({ boot: "never", info: INFO });
  const status = page.getByRole("status").filter({ hasText: "Starting Zephalt" });
  await status.waitFor();
  assert.equal(await status.getAttribute("aria-busy"), "true");
  await page.screenshot({ path: join(shots, "boot.png"), animations: "disabled" });
  assert.deepEqual(await commands(page), ["boot"]);
  assert.deepEqual(problems, []);
  await close();
});

test("failure screen for a start-up error, and the window is shown", async () => {
  const startupError = {
    category: "database",
    code: "schema_too_new",
    message: "The database was written by a newer Zephalt.",
    retryable: false,
  };
  const { page, problems, close } = await open({ info: INFO, startupError });
  await page.getByRole("heading", { level: 1, name: "Zephalt couldn't start" }).waitFor();
  await page.getByText("Error code: database/schema_too_new").waitFor();
  await page.getByRole("button", { name: "Open data folder" }).waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "window_ready"));
  await page.screenshot({ path: join(shots, "failed.png"), animations: "disabled" });
  assert.deepEqual(await commands(page), ["boot", "window_ready"]);
  assert.deepEqual(problems, []);
  await close();
});

test("no-runtime screen outside the desktop host", async () => {
  const { page, problems, close } = await open(null);
  await page.getByRole("heading", { level: 1, name: "Open Zephalt from the desktop app" }).waitFor();
  await page.screenshot({ path: join(shots, "no-runtime.png"), animations: "disabled" });
  assert.deepEqual(problems, []);
  await close();
});

test("a light theme replaces the dark page once, with no white frame", async () => {
  const { page, problems, close } = await open({ info: INFO, settings: { ...SETTINGS, theme: "light" } });
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "window_ready"));
  const dark = "rgb(5, 8, 15)";
  const light = "rgb(245, 247, 251)";
  await until(
    () => page.evaluate(() => ({ frames: window.__frames.length, last: window.__frames.at(-1)?.background })),
    (seen) => seen.last === light,
    "a light frame",
  );
  const frames = await page.evaluate(() => window.__frames);
  assert.ok(frames.length > 0);
  assert.deepEqual(
    frames.filter((f) => f.background !== dark && f.background !== light),
    [],
    "every frame is dark or light",
  );
  const switches = frames.filter((f, i) => i > 0 && f.background !== frames[i - 1].background);
  assert.equal(frames[0].background, dark);
  assert.equal(switches.length, 1);
  assert.equal(frames.at(-1).background, light);
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls.find((c) => c.cmd === "plugin:window|set_theme").args, { label: "main", value: "light" });
  await page.screenshot({ path: join(shots, "ready-light.png"), animations: "disabled" });
  assert.deepEqual(problems, []);
  await close();
});

test("the attributes on the document element select the tokens", async () => {
  const { page, problems, close } = await open(null);
  await page.getByRole("heading", { level: 1 }).waitFor();
  await page.emulateMedia({ reducedMotion: "reduce" });
  const read = (attributes) =>
    page.evaluate((attrs) => {
      const root = document.documentElement;
      for (const name of ["data-theme", "data-density", "data-motion"]) root.removeAttribute(name);
      for (const [name, value] of Object.entries(attrs)) root.setAttribute(name, value);
      const style = getComputedStyle(root);
      const token = (name) => style.getPropertyValue(name).trim();
      return [token("--control-h-md"), token("--row-h"), token("--dur-base"), getComputedStyle(document.body).backgroundColor];
    }, attributes);
  const cases = [
    [{}, ["2.125rem", "2.5rem", "0s", "rgb(5, 8, 15)"]],
    [{ "data-density": "compact", "data-theme": "light" }, ["1.875rem", "2.125rem", "0s", "rgb(245, 247, 251)"]],
    [{ "data-density": "roomy", "data-motion": "full" }, ["2.125rem", "2.5rem", ".22s", "rgb(5, 8, 15)"]],
    [{ "data-motion": "reduced", "data-theme": "dusk" }, ["2.125rem", "2.5rem", "0s", "rgb(5, 8, 15)"]],
  ];
  for (const [attributes, expected] of cases) {
    const got = await read(attributes);
    // Chromium may print the duration with or without its leading zero.
    got[2] = got[2].replace(/^0\./, ".");
    assert.deepEqual(got, expected, JSON.stringify(attributes));
  }
  await page.emulateMedia({ reducedMotion: "no-preference" });
  assert.equal((await read({}))[2].replace(/^0\./, "."), ".22s");

  // Headings and buttons are not selectable; code is.
  const selectable = await page.evaluate(() => ["h1", "code"].map((tag) => getComputedStyle(document.querySelector(tag)).userSelect));
  assert.deepEqual(selectable, ["none", "text"]);
  assert.deepEqual(problems, []);
  await close();
});

const WORKSPACE = workspaceRecord();
const TERMINAL = terminalRecord();
const SURFACES = [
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
];
const DEV_INFO = {
  ...INFO,
  channel: "development",
  flags: {
    surfaces: SURFACES.map((id) => ({
      id,
      state: ["dashboard", "code", "threads", "providers", "settings"].includes(id) ? "available" : "gated",
      visible: true,
    })),
  },
};
const APPROVAL = {
  id: "apr_1",
  action: {
    id: "act_1",
    threadId: "thr_0123456789",
    workspaceId: "wsp_1",
    providerId: "claude_code",
    action: { kind: "command", command: "git push origin main", argv: [] },
    summary: "Push main to origin",
    requestedAt: "2026-01-01T00:00:00Z",
  },
  decision: { effect: "ask", scopes: ["git.push"], reason: "Pushing leaves this computer.", approvable: true },
  permissionMode: "approve",
  status: "pending",
  resolvedDecision: null,
  allowedDecisions: ["deny", "approve_once", "approve_for_thread"],
  grantCoverage: null,
  context: { threadName: "Release", workspaceName: "alpha", providerName: "Claude Code" },
  createdAt: "2026-01-01T00:00:00Z",
  expireReason: null,
};
const CODE_ANSWERS = {
  workspace_list: [WORKSPACE],
  workspace_active: WORKSPACE,
  terminals_running: [TERMINAL],
  terminal_list: [TERMINAL],
  shells_list: [{ id: "bash", name: "bash", isDefault: true }],
  approval_list: [APPROVAL],
  permission_settings_get: { defaultMode: "approve", defaultProfileId: null },
  permission_profiles_list: [],
};

test("shell: development surfaces, the approvals sheet, and a terminal that streams and acknowledges", async () => {
  const { page, problems, close } = await open({
    info: DEV_INFO,
    settings: SETTINGS,
    answers: CODE_ANSWERS,
    replay: "welcome to alpha\r\n$ ",
  });
  const nav = page.getByRole("navigation", { name: "Primary" });
  await nav.getByRole("group", { name: "In development" }).waitFor();
  await nav.getByRole("button", { name: "Approvals, 1 waiting" }).click();
  const sheet = page.getByRole("dialog", { name: "Approvals" });
  await sheet.getByText("Push main to origin").waitFor();
  assert.deepEqual(await sheet.getByRole("button").allTextContents(), ["", "Deny", "Allow for thread", "Approve once"]);
  await page.screenshot({ path: join(shots, "approvals.png"), animations: "disabled" });
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });

  await nav.getByRole("button", { name: "Code" }).click();
  const rows = page.locator(".xterm-rows");
  await page.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent.includes("welcome to alpha"));
  await page.getByRole("textbox", { name: "bash terminal input" }).focus();
  await page.keyboard.type("echo hi");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent.includes("$ echo hi"));
  const writes = await page.evaluate(() =>
    window.__calls
      .filter((c) => c.cmd === "terminal_write")
      .map((c) => c.args.data)
      .join(""),
  );
  assert.equal(writes, "echo hi\r");
  assert.ok((await rows.textContent()).includes("welcome to alpha"));

  // Ctrl+B inside the terminal goes to the shell, not to the sidebar.
  await page.keyboard.press("Control+b");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "terminal_write" && c.args.data === "\u0002"));
  assert.equal(await page.locator("[data-sidebar]").getAttribute("data-sidebar"), "expanded");
  // So does Ctrl+C with nothing selected.
  await page.keyboard.press("Control+c");
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "terminal_write" && c.args.data === "\u0003"));

  // 200,000 bytes of output are acknowledged in steps of at least 65,536 once written.
  await page.evaluate(() => {
    for (let i = 0; i < 100; i += 1) window.__emit("x".repeat(1999) + "\n");
  });
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "terminal_ack").length >= 3);
  const acks = await page.evaluate(() => window.__calls.filter((c) => c.cmd === "terminal_ack").map((c) => c.args));
  assert.ok(
    acks.every((a) => a.attachmentId === "att_1" && a.bytes >= 65536),
    JSON.stringify(acks),
  );
  await page.screenshot({ path: join(shots, "code.png"), animations: "disabled" });

  // The terminal tab's keyboard focus ring shows whole: the tab list leaves it room, and nothing
  // below the tab bar covers it.
  const tab = page.getByRole("tab").first();
  await tab.focus();
  assert.equal(await tab.evaluate((t) => t.matches(":focus-visible")), true);
  const ring = await tab.evaluate((t) => {
    const list = t.closest('[role="tablist"]');
    const box = t.getBoundingClientRect();
    const room = list.getBoundingClientRect();
    const under = document.elementFromPoint(box.left + box.width / 2, box.bottom + 3);
    return {
      inside: box.top - 4 >= room.top && box.bottom + 4 <= room.bottom && box.left - 4 >= room.left,
      onTop: list.contains(under),
    };
  });
  assert.deepEqual(ring, { inside: true, onTop: true });
  const bar = await page.getByRole("tablist").boundingBox();
  await page.screenshot({
    path: join(shots, "code-tab-focus.png"),
    animations: "disabled",
    clip: { x: bar.x, y: bar.y - 8, width: Math.min(bar.width, 400), height: bar.height + 16 },
  });
  assert.deepEqual(problems, []);
  await close();
});

const THREAD = threadView("thr_1", {
  name: "Fix the login bug",
  status: "thinking",
  currentActivity: "Reading src/login.ts",
  lastActivityAt: "2026-01-01T00:00:05Z",
  unreadMessages: 1,
});
const ASK = { seq: 1, id: "msg_1", role: "user", content: "Fix the login bug", createdAt: "2026-01-01T00:00:00Z" };
const ANSWER = "The session check compared <b>tokens</b> in the wrong order.";

// What the core answers for a window on workspace "alpha" showing THREAD, nothing else running.
const threadAnswers = () => ({
  workspace_list: [WORKSPACE],
  workspace_active: WORKSPACE,
  terminals_running: [],
  approval_list: [],
  permission_settings_get: { defaultMode: "approve", defaultProfileId: null },
  permission_profiles_list: [],
  thread_list: [THREAD],
  thread_get: THREAD,
});

test("threads: a running thread's answer streams in, then the stored message takes its place", async () => {
  const answers = {
    ...threadAnswers(),
    thread_messages: [ASK],
    thread_options: {
      providers: [
        {
          id: "claude_code",
          displayName: "Claude Code",
          accountLabel: null,
          models: [{ id: "sonnet", displayName: "Sonnet" }],
          hostApprovals: false,
          permissionMappings: [{ mode: "approve", notes: "Edits and commands follow its own rules." }],
        },
      ],
      workspaces: [{ id: "wsp_1", name: "alpha" }],
      permissionModes: ["plan", "approve", "auto", "bypass", "custom"],
      defaultPermissionMode: "approve",
    },
    providers_list: [
      {
        id: "codex",
        displayName: "Codex",
        adapter: "implemented",
        detection: { state: "not_installed", minimumVersion: null, auth: "unknown" },
      },
    ],
    thread_tool_calls: [
      {
        seq: 2,
        id: "tc_1",
        tool: "Read",
        summary: "src/login.ts",
        status: "completed",
        resultSummary: "120 lines",
        requestedAt: "2026-01-01T00:00:01Z",
      },
    ],
  };
  const { page, problems, close } = await open({ info: DEV_INFO, settings: SETTINGS, answers });
  await page.getByRole("navigation", { name: "Primary" }).getByRole("button", { name: "Threads" }).click();
  const detail = page.getByRole("region", { name: "Thread" });
  await detail.getByRole("heading", { level: 2, name: "Fix the login bug" }).waitFor();
  await page.waitForFunction(() => window.__streamChannel !== undefined);

  const stream = (message) => page.evaluate((m) => window.__send(window.__streamChannel, m), message);
  await stream({ kind: "message_delta", messageId: "m1", text: "The session check compared " });
  await stream({ kind: "message_delta", messageId: "m1", text: "<b>tokens</b> in the wrong order." });
  const live = detail.locator("[data-kind='live']");
  await live.getByText(ANSWER).waitFor();
  await live.getByText("Writing").waitFor();
  await page.screenshot({ path: join(shots, "thread-streaming.png"), animations: "disabled" });
  await stream({ kind: "message_completed", messageId: "m1", text: ANSWER });
  await live.getByText("Writing").waitFor({ state: "detached" });

  // The worker stores the answer and records an event; the detail re-reads and drops its live copy.
  // The clock was set back meanwhile: the answer's time is before the question's, and it still
  // follows the question and the tool call, in the order stored.
  await page.evaluate((answer) => {
    window.__answers.thread_messages = () => [
      { seq: 1, id: "msg_1", role: "user", content: "Fix the login bug", createdAt: "2026-01-01T00:00:00Z" },
      { seq: 3, id: "msg_2", role: "assistant", content: answer, createdAt: "2025-12-31T23:00:00Z" },
    ];
    window.__answers.thread_get = () => ({ ...window.__answers.thread_list()[0], status: "idle", currentActivity: null });
    window.__send(window.__eventChannel, {
      id: "evt_9",
      seq: 9,
      version: 1,
      occurredAt: "2026-01-01T00:00:06Z",
      source: "provider",
      correlation: { workspaceId: "wsp_1", threadId: "thr_1", missionId: null, providerId: "claude_code", requestId: null },
      type: "agent.message_completed",
      payload: {},
    });
  }, ANSWER);
  await live.waitFor({ state: "detached" });
  await detail.getByRole("status").getByText("Ready").waitFor();
  const stored = await detail.locator("[data-kind='message'] [data-selectable]").allTextContents();
  assert.deepEqual(stored, ["Fix the login bug", ANSWER]);
  const kinds = await detail
    .getByRole("list", { name: "Conversation" })
    .locator(":scope > li")
    .evaluateAll((items) => items.map((item) => item.dataset.kind));
  assert.deepEqual(kinds, ["message", "tool", "message"]);
  assert.equal(await detail.locator("b").count(), 0);
  await page.screenshot({ path: join(shots, "threads.png"), animations: "disabled" });

  await page.getByRole("button", { name: "New thread" }).first().click();
  const form = page.getByRole("form", { name: "New thread" });
  await form.getByRole("textbox", { name: "Task" }).waitFor();
  await form.getByText("Not installed").waitFor();
  await page.screenshot({ path: join(shots, "thread-new.png"), animations: "disabled" });
  assert.deepEqual(problems, []);
  await close();
});
test("threads: a long conversation draws only the items in view, follows its end while pinned and scrolls back to its start", async () => {
  const messages = Array.from({ length: 200 }, (_, i) => ({
    seq: 2 * i + 1,
    id: `msg_${i}`,
    role: i % 2 === 0 ? "user" : "assistant",
    content: `Message ${i}`,
    createdAt: "2026-01-01T00:00:00Z",
  }));
  const calls = Array.from({ length: 200 }, (_, i) => ({
    seq: 2 * i + 2,
    id: `tc_${i}`,
    tool: "Read",
    summary: `file-${i}.ts`,
    status: "completed",
    resultSummary: null,
    requestedAt: "2026-01-01T00:00:00Z",
  }));
  const answers = {
    ...threadAnswers(),
    thread_messages: messages,
    thread_tool_calls: calls,
    providers_list: [],
  };
  const { page, problems, close } = await open({ info: DEV_INFO, settings: SETTINGS, answers });
  await page.getByRole("navigation", { name: "Primary" }).getByRole("button", { name: "Threads" }).click();
  const conversation = page.getByRole("region", { name: "Thread" }).getByRole("list", { name: "Conversation" });
  await conversation.getByText("file-199.ts").waitFor();
  await page.waitForFunction(() => window.__streamChannel !== undefined);
  const drawn = () => conversation.locator(":scope > li").count();
  assert.ok((await drawn()) < 60, `${await drawn()} of 400 items drawn`);

  // Streamed text joins at the end and the pinned timeline follows it.
  await page.evaluate(() => window.__send(window.__streamChannel, { kind: "message_delta", messageId: "m1", text: "Still writing" }));
  await conversation.locator("[data-kind='live']").getByText("Still writing").waitFor();
  const scroller = conversation.locator("xpath=..");
  await page.waitForFunction((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 48, await scroller.elementHandle());

  await scroller.evaluate((el) => (el.scrollTop = 0));
  await conversation.getByText("Message 0", { exact: true }).waitFor();
  assert.ok((await drawn()) < 60, `${await drawn()} of 401 items drawn`);
  assert.deepEqual(problems, []);
  await close();
});

// A thread of the task, 400 answers and 100 tool calls, which the fake core pages as the core does:
// the newest "limit" rows of a kind before the "before" row, oldest first.
function installLongRecord() {
  const rows = [
    { kind: "message", view: { seq: 1, id: "msg_task", role: "user", content: "Fix the login bug", createdAt: "2026-01-01T00:00:00Z" } },
  ];
  for (let i = 0; i < 400; i += 1) {
    const content = Array.from({ length: 1 + (i % 5) }, (_, line) => (line === 0 ? `Answer ${i}` : `and line ${line} of it`)).join("\n");
    rows.push({
      kind: "message",
      view: { seq: rows.length + 1, id: `msg_${i}`, role: "assistant", content, createdAt: "2026-01-01T00:00:01Z" },
    });
    if (i % 4 === 3) {
      const view = {
        seq: rows.length + 1,
        id: `tc_${i}`,
        tool: "Read",
        summary: `file-${i}.ts`,
        status: "completed",
        resultSummary: null,
        requestedAt: "2026-01-01T00:00:01Z",
      };
      rows.push({ kind: "tool", view });
    }
  }
  window.__record = rows;
  // An earlier page is held until the test lets it go.
  window.__held = [];
  window.__release = () => window.__held.splice(0).forEach((answer) => answer());
  const page = (kind) => (args) => {
    const all = window.__record.filter((row) => row.kind === kind).map((row) => row.view);
    const end = (args.before ?? null) === null ? all.length : all.findIndex((view) => view.id === args.before);
    const rows = all.slice(Math.max(0, end - args.limit), end);
    return (args.before ?? null) === null ? rows : new Promise((done) => window.__held.push(() => done(rows)));
  };
  window.__answers.thread_messages = page("message");
  window.__answers.thread_tool_calls = page("tool");
  // The worker stores a message: the next read finds it, and the thread's event says so.
  // The thread's activity names the message stored last: once it shows, the reload that brought
  // the message is drawn.
  const thread = window.__answers.thread_get();
  window.__store = (content) => {
    const id = `msg_new_${window.__record.length}`;
    window.__answers.thread_get = () => ({ ...thread, currentActivity: `Stored ${content.split("\n")[0]}` });
    window.__record.push({
      kind: "message",
      view: { seq: window.__record.length + 1, id, role: "assistant", content, createdAt: "2026-01-01T00:01:00Z" },
    });
    window.__send(window.__eventChannel, {
      id: `evt_${id}`,
      seq: window.__record.length,
      version: 1,
      occurredAt: "2026-01-01T00:01:00Z",
      source: "provider",
      correlation: { workspaceId: "wsp_1", threadId: "thr_1", missionId: null, providerId: "claude_code", requestId: null },
      type: "agent.message_completed",
      payload: {},
    });
  };
}

// The window on the thread of installLongRecord, opened at its end with its stream open.
async function openLongThread() {
  const answers = { ...threadAnswers(), thread_messages: [], thread_tool_calls: [], providers_list: [] };
  const opened = await open({ info: DEV_INFO, settings: SETTINGS, answers });
  const { page } = opened;
  await page.evaluate(installLongRecord);
  await page.getByRole("navigation", { name: "Primary" }).getByRole("button", { name: "Threads" }).click();
  const conversation = page.getByRole("region", { name: "Thread" }).getByRole("list", { name: "Conversation" });
  await conversation.getByText("Answer 399", { exact: false }).waitFor();
  await page.waitForFunction(() => window.__streamChannel !== undefined);
  const scroller = await conversation.locator("xpath=..").elementHandle();
  const fromEnd = () => scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  // Until the view is at the very end.
  const atEnd = (what) => until(fromEnd, (d) => d < 1, `px short of the end ${what}`);
  // Stores an answer and waits until the reload that brings it is drawn.
  const store = async (content) => {
    await page.evaluate((c) => window.__store(c), content);
    await page
      .getByRole("region", { name: "Thread" })
      .getByRole("status")
      .getByText(`Stored ${content.split("\n")[0]}`)
      .waitFor();
  };
  return { ...opened, conversation, scroller, fromEnd, atEnd, store };
}

test("threads: a long thread reads back to its task, keeps a reader's place while the agent writes, and follows its end to the very end", async () => {
  const { page, problems, close, conversation, scroller, atEnd, store } = await openLongThread();
  await atEnd("at open");

  // Pinned: streamed text and the stored answer are followed to the very end.
  const stream = (message) => page.evaluate((m) => window.__send(window.__streamChannel, m), message);
  const live = conversation.locator("[data-kind='live']");
  for (let i = 0; i < 6; i += 1) {
    await stream({ kind: "message_delta", messageId: "m1", text: `streamed line ${i}\n`.repeat(3) });
    await live.getByText(`streamed line ${i}`, { exact: false }).first().waitFor();
    await atEnd(`while streaming line ${i}`);
  }
  await stream({ kind: "message_completed", messageId: "m1", text: "The stored answer\nin two lines" });
  await store("The stored answer\nin two lines");
  await live.waitFor({ state: "detached" });
  await atEnd("after the stream");

  // Scrolled back: the item read stays where it is while answers stream and are stored below.
  await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  const reading = () =>
    scroller.evaluate((el) => {
      const top = el.getBoundingClientRect().top;
      const item = [...el.querySelectorAll("li")].find((li) => li.getBoundingClientRect().top > top + 40);
      return item === undefined ? null : { text: item.textContent, at: item.getBoundingClientRect().top - top };
    });
  const before = await steady(page, reading, "the item read");
  for (let i = 0; i < 4; i += 1) {
    await stream({ kind: "message_delta", messageId: `m${i + 2}`, text: "more text\n".repeat(5) });
    await stream({ kind: "message_completed", messageId: `m${i + 2}`, text: `Stored while reading ${i}` });
    await store(`Stored while reading ${i}`);
  }
  const where = (text) =>
    scroller.evaluate((el, wanted) => {
      const item = [...el.querySelectorAll("li")].find((li) => li.textContent === wanted);
      return item === undefined ? null : item.getBoundingClientRect().top - el.getBoundingClientRect().top;
    }, text);
  await until(
    () => where(before.text),
    (at) => at !== null && Math.abs(at - before.at) < 1,
    `the item read, ${before.at} px from the top before`,
  );

  // At the top the earlier pages come in above the item read, which stays where it is, until the
  // task shows.
  const seen = (text) =>
    scroller.evaluate((el, wanted) => {
      const top = el.getBoundingClientRect().top;
      const item = [...el.querySelectorAll("li")].find((li) =>
        wanted === null ? li.getBoundingClientRect().bottom > top + 20 : li.textContent === wanted,
      );
      return item === undefined ? null : { text: item.textContent, at: item.getBoundingClientRect().top - top };
    }, text);
  const task = conversation.getByText("Fix the login bug", { exact: true });
  for (let round = 0; round < 20; round += 1) {
    await scroller.evaluate((el) => (el.scrollTop = 0));
    // Near the top the page asks for the page before, which the fake core holds until let go.
    const asked = await until(
      () => scroller.evaluate((el) => ({ held: window.__held.length, task: el.textContent.includes("Fix the login bug") })),
      (state) => state.held > 0 || state.task,
      "an earlier page asked for, or the task shown",
    );
    if (asked.held === 0) break;
    const atTop = await steady(page, () => seen(null), "the item at the top");
    await page.evaluate(() => window.__release());
    await page.waitForFunction((el) => el.querySelector("ol[aria-busy]") === null, scroller);
    await until(
      () => seen(atTop.text),
      (held) => held !== null && Math.abs(held.at - atTop.at) < 1,
      `${atTop.text}, ${atTop.at} px from the top before the page above came in`,
    );
  }
  await task.waitFor();
  await scroller.evaluate((el) => (el.scrollTop = 0));
  const firstTwo = () =>
    conversation.locator(":scope > li [data-selectable]").evaluateAll((items) => items.slice(0, 2).map((item) => item.textContent));
  await until(firstTwo, (texts) => JSON.stringify(texts) === JSON.stringify(["Fix the login bug", "Answer 0"]), "the first two items");
  await page.screenshot({ path: join(shots, "thread-start.png"), animations: "disabled" });
  assert.ok((await conversation.locator(":scope > li").count()) < 60);
  const pages = await page.evaluate(() => window.__calls.filter((c) => c.args.before).map((c) => [c.cmd, c.args.limit]));
  assert.ok(pages.length >= 2 && pages.every(([, limit]) => limit === 200), JSON.stringify(pages));
  assert.deepEqual(problems, []);
  await close();
});
test("threads: a wheel up from the end leaves it while the agent answers faster than frames are drawn, and a wheel down to the end follows again", async () => {
  const { page, problems, close, scroller, fromEnd } = await openLongThread();

  // The agent answers every few milliseconds, several times between two frames.
  await page.evaluate(() => {
    window.__answered = 0;
    window.__flood = setInterval(() => {
      for (let i = 0; i < 2; i += 1) {
        window.__answered += 1;
        const n = window.__answered;
        window.__send(window.__streamChannel, { kind: "message_delta", messageId: `fast_${n}`, text: `Fast answer ${n}` });
      }
    }, 2);
  });
  // Until a few more answers have come and been drawn.
  const answered = () =>
    page.evaluate(
      () =>
        new Promise((done) => {
          const until = window.__answered + 4;
          const frame = () => requestAnimationFrame(() => (window.__answered >= until ? requestAnimationFrame(done) : frame()));
          frame();
        }),
    );
  await page.waitForFunction(() => window.__answered >= 100);
  await answered();
  const box = await scroller.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  // Steps smaller than the pinning distance, as a touchpad gives them, each followed by answers.
  for (let i = 0; i < 12; i += 1) {
    await page.mouse.wheel(0, -20);
    await answered();
  }
  assert.ok((await fromEnd()) > 200, `${await fromEnd()} px from the end after scrolling up 240 px`);

  await page.mouse.wheel(0, 100_000);
  for (let i = 0; i < 3; i += 1) await answered();
  await page.evaluate(() => clearInterval(window.__flood));
  await page.waitForFunction((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 1, scroller);
  assert.deepEqual(problems, []);
  await close();
});
test("threads: the conversation takes the focus from Tab and a click, and its keys move it: a page, a line, to the task, and to the end, which it follows", async () => {
  const { page, problems, close, scroller, atEnd, store } = await openLongThread();
  await atEnd("at open");
  const focused = () => scroller.evaluate((el) => document.activeElement === el);
  const composer = page.getByRole("textbox", { name: "Message" });
  await composer.focus();
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), true, "Shift+Tab from the composer focuses the conversation");
  await composer.focus();
  const box = await scroller.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await focused(), true, "a click in the conversation focuses it");

  // Where an item lies from the top of the view, once the view is at rest.
  const view = await scroller.evaluate((el) => el.clientHeight);
  const firstInView = () =>
    scroller.evaluate((el) => {
      const top = el.getBoundingClientRect().top;
      const item = [...el.querySelectorAll("li")].find((li) => li.getBoundingClientRect().bottom > top + 1);
      return { text: item.textContent, at: item.getBoundingClientRect().top - top };
    });
  const read = await steady(page, firstInView, "the first item in view");
  const at = (what) =>
    steady(
      page,
      () =>
        scroller.evaluate((el, text) => {
          const item = [...el.querySelectorAll("li")].find((li) => li.textContent === text);
          return item === undefined ? null : item.getBoundingClientRect().top - el.getBoundingClientRect().top;
        }, read.text),
      what,
    );
  const aboutAPage = (moved, what) => assert.ok(moved > 0.75 * view && moved < 1.25 * view, `${what}: ${moved} px in a ${view} px view`);

  await page.keyboard.press("PageUp");
  const paged = await at("after PageUp");
  aboutAPage(paged - read.at, "PageUp moved the view up");
  await page.keyboard.press("ArrowDown");
  const lined = await at("after ArrowDown");
  assert.ok(paged - lined > 20 && paged - lined < 80, `ArrowDown moved the view down ${paged - lined} px`);
  await page.keyboard.press("PageDown");
  aboutAPage(lined - (await at("after PageDown")), "PageDown moved the view down");

  // Home: the earlier pages, each answered as it is asked for, come in above until the task is at
  // the top of the view.
  await page.keyboard.press("Home");
  await until(
    async () => {
      await page.evaluate(() => window.__release());
      return scroller.evaluate((el) => ({ top: el.scrollTop, first: el.querySelector("li [data-selectable]")?.textContent }));
    },
    (state) => state.top < 1 && state.first === "Fix the login bug",
    "the task at the top of the view after Home",
  );
  await page.screenshot({ path: join(shots, "thread-keys-home.png"), animations: "disabled" });

  // End: the very end, followed as the agent writes.
  await page.keyboard.press("End");
  await atEnd("after End");
  await store("Stored after End");
  await atEnd("after an answer stored");
  assert.equal(await focused(), true);

  // In the composer the keys keep their own meaning, and the conversation stays.
  await composer.focus();
  await page.keyboard.type("a b");
  await page.keyboard.press("Home");
  await page.keyboard.type("c");
  assert.equal(await composer.inputValue(), "ca b");
  await atEnd("after typing in the composer");
  assert.deepEqual(problems, []);
  await close();
});
// The Providers, Settings and Dashboard pages.
(await import("./surfaces.mjs")).register({ test, open, shots, commands, INFO, SETTINGS, SURFACES, TERMINAL });
// Motion and the dark theme's controls.
(await import("./motion.mjs")).register({ test, open, shots, INFO, SETTINGS, SURFACES, WORKSPACE, TERMINAL });
// Every surface at the window's default and minimum sizes.
(await import("./layout.mjs")).register({ test, open, shots, SURFACES });
