import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RELOAD_BATCH_MS } from "../../src/dashboard/DashboardData";
import { Dashboard } from "../../src/dashboard/DashboardPage";
import {
  actionsFor,
  durationText,
  filesText,
  resourcesFor,
  sizeText,
  sortOpenThreads,
  STATUSES,
  summarize,
  summarySentence,
  threadDuration,
  type ThreadView,
} from "../../src/dashboard/model";
import { groupTerminals } from "../../src/dashboard/TerminalsCard";
import { THREAD_ACTIVITY_EVENT } from "../../src/host/core";
import type { TerminalRecord } from "../../src/lib/ipc/types";
import { approvalRequest, deferred, event, type FakeTransport } from "./fakes";
import { quietCore, workspace } from "./shell";
import { mountSurface } from "./surface";

// Each row's duration is written while the row is drawn: its calls tell which rows were drawn. The
// files text is written with the row's facts.
vi.mock("../../src/dashboard/model", async (importOriginal) => {
  const model = await importOriginal<typeof import("../../src/dashboard/model")>();
  return { ...model, threadDuration: vi.fn(model.threadDuration), filesText: vi.fn(model.filesText) };
});

function thread(id: string, status: ThreadView["status"], fields: Partial<ThreadView> = {}): ThreadView {
  return {
    id,
    name: `Thread ${id}`,
    providerId: "claude-code",
    providerName: "Claude Code",
    model: "sonnet",
    accountLabel: null,
    workspaceId: "w1",
    workspaceName: "alpha",
    permissionMode: "approve",
    status,
    currentActivity: null,
    createdAt: "2026-01-01T00:00:00Z",
    lastActivityAt: "2026-01-01T00:10:00Z",
    pendingApprovals: 0,
    unreadMessages: 0,
    filesChanged: 0,
    branch: null,
    error: null,
    ...fields,
  };
}

function terminal(id: string, workspaceId: string, title = "bash"): TerminalRecord {
  return {
    id,
    workspaceId,
    shellId: "bash",
    title,
    position: 0,
    status: "running",
    startedAt: "2026-01-01T00:00:00Z",
    endedAt: null,
    exitCode: null,
  };
}

describe("thread actions by status", () => {
  it.each([
    ["starting", "Open Pause Stop"],
    ["active", "Open Pause Stop"],
    ["running_command", "Open Pause Stop"],
    ["recovering", "Open Pause Stop"],
    ["waiting_for_permission", "Open Pause Stop"],
    ["waiting_for_user", "Open Stop"],
    ["waiting_for_dependency", "Open Pause Stop"],
    ["idle", "Open Stop Archive"],
    ["paused", "Open Resume Stop"],
    ["offline", "Open Resume"],
    ["completed", "Open Archive"],
    ["failed", "Open Retry Archive"],
    ["interrupted", "Open Resume Archive"],
  ])("%s offers %s", (status, offered) => {
    const labels = { open: "Open", interrupt: "Pause", resume: "Resume", retry: "Retry", stop: "Stop", archive: "Archive" };
    expect(
      actionsFor(status)
        .map((a) => labels[a])
        .join(" "),
    ).toBe(offered);
  });

  it("knows every status with its group", () => {
    const groups = Object.fromEntries(Object.entries(STATUSES).map(([s, info]) => [s, info.group]));
    expect(Object.values(groups).filter((g) => g === "working")).toHaveLength(9);
    expect(Object.keys(groups)).toHaveLength(18);
  });
});

describe("summary sentence", () => {
  const s = (threads: ThreadView[], approvals = 0) => summarySentence(summarize(threads, approvals, []));
  it.each<[string, ThreadView[], number, string]>([
    ["nothing open", [thread("a", "completed")], 0, "No threads are open."],
    ["open, none working", [thread("a", "idle")], 0, "Nothing is working right now."],
    ["one working", [thread("a", "active")], 0, "1 thread is working."],
    [
      "the worked example",
      [
        thread("a", "active"),
        thread("b", "thinking"),
        thread("c", "editing", { workspaceId: "w2" }),
        thread("d", "failed", { workspaceId: "w3" }),
      ],
      2,
      "2 approvals need you and 1 thread failed. 3 threads are working across 2 workspaces.",
    ],
    [
      "three attention parts",
      [thread("a", "waiting_for_user"), thread("b", "waiting_for_user"), thread("c", "failed"), thread("d", "failed")],
      1,
      "1 approval needs you, 2 threads are waiting for your reply and 2 threads failed. Nothing is working right now.",
    ],
    ["one waiting for a reply", [thread("a", "waiting_for_user")], 0, "1 thread is waiting for your reply. Nothing is working right now."],
  ])("%s", (_, threads, approvals, expected) => {
    expect(s(threads, approvals)).toBe(expected);
  });

  it("has its default text until threads are ready", () => {
    expect(summarySentence(null)).toBe("Everything running in Zephalt, as it happens.");
  });
});

describe("durations, sizes and event kinds", () => {
  it.each([
    [59_999, "under 1 min"],
    [Number.NaN, "under 1 min"],
    [60_000, "1 min"],
    [59 * 60_000 + 59_999, "59 min"],
    [60 * 60_000, "1 h"],
    [125 * 60_000, "2 h 5 min"],
    [24 * 3_600_000, "1 d"],
    [50 * 3_600_000 + 59 * 60_000, "2 d 2 h"],
  ])("%d ms is %s", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it("measures a final thread to its last activity and an open one to now, never negative, Unknown when unreadable", () => {
    const now = Date.parse("2026-01-01T02:00:00Z");
    expect(threadDuration(thread("a", "completed"), now)).toBe("10 min");
    expect(threadDuration(thread("a", "active"), now)).toBe("2 h");
    expect(threadDuration(thread("a", "active", { createdAt: "2026-01-01T03:00:00Z" }), now)).toBe("under 1 min");
    expect(threadDuration(thread("a", "failed", { lastActivityAt: "not a time" }), now)).toBe("Unknown");
  });

  it.each([
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [5_347_738, "5.1 MB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    ["thread.created", ["threads"]],
    ["tool.completed", ["threads"]],
    ["file.changed", ["threads"]],
    ["agent.message", ["threads"]],
    ["agent.other", []],
    ["approval.requested", ["threads"]],
    ["permission.mode_changed", ["threads"]],
    ["permission.settings_changed", []],
    ["shell.exited", ["terminals"]],
    ["workspace.opened", ["threads", "terminals"]],
    ["provider.error", ["threads"]],
    ["provider.detected", []],
    ["app.started", []],
  ])("%s reloads %j", (kind, resources) => {
    expect(resourcesFor(kind)).toEqual(resources);
  });

  it("sorts open threads by group, newest activity, then name; an unreadable time is the oldest", () => {
    const sorted = sortOpenThreads([
      thread("old", "active", { lastActivityAt: "??" }),
      thread("b", "active", { name: "B" }),
      thread("a", "active", { name: "A" }),
      thread("new", "active", { lastActivityAt: "2026-01-02T00:00:00Z" }),
      thread("ask", "waiting_for_permission", { lastActivityAt: "2025-01-01T00:00:00Z" }),
      thread("done", "completed"),
    ]);
    expect(sorted.map((t) => t.id)).toEqual(["ask", "new", "a", "b", "old"]);
  });
});

describe("running terminals by workspace", () => {
  it("follows the workspace list, puts unknown workspaces last under a thread's name or Workspace, and numbers repeated titles", () => {
    const groups = groupTerminals(
      [terminal("t1", "w9"), terminal("t2", "w2"), terminal("t3", "w1"), terminal("t4", "w2"), terminal("t5", "w8")],
      [workspace("w1", "alpha"), workspace("w2", "beta")],
      [thread("a", "active", { workspaceId: "w9", workspaceName: "gamma" })],
    );
    expect(groups.map((g) => [g.heading, g.displayPath, g.terminals.map((t) => `${t.terminal.id}:${t.title}`)])).toEqual([
      ["alpha", "~/alpha", ["t3:bash"]],
      ["beta", "~/beta", ["t2:bash", "t4:bash (2)"]],
      ["gamma", null, ["t1:bash"]],
      ["Workspace", null, ["t5:bash"]],
    ]);
  });
});

// A core with threads and terminals that counts its list reads.
function dashboardCore(
  threads: () => ThreadView[],
  overrides: Record<string, (args: Record<string, unknown>) => unknown> = {},
): FakeTransport {
  return quietCore({
    thread_list: () => threads(),
    diagnostics_get: () => {
      throw "Command diagnostics_get not found";
    },
    providers_list: () => [],
    ...overrides,
  });
}

const count = (t: FakeTransport, cmd: string) => t.commands().filter((c) => c === cmd).length;
// The workspace lists read the running terminals too, once with each workspace_list.
const terminalReads = (t: FakeTransport) => count(t, "terminals_running") - count(t, "workspace_list");
const row = (name: string) => screen.getByText(name).closest("li")!;

describe("dashboard", () => {
  afterEach(() => vi.useRealTimers());

  it("reloads threads and terminals once each for a burst of events, and nothing for the events already there", async () => {
    const transport = dashboardCore(() => [thread("a", "active")], {
      events_recent: () => [event(3, "thread.created"), event(2, "shell.started")],
    });
    mountSurface(transport, <Dashboard />);
    await screen.findByText("Thread a");
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    await screen.findByText("1 thread is working.");
    const threads = count(transport, "thread_list");
    const terminals = terminalReads(transport);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => {
      transport.eventListener!(event(4, "shell.started"));
      transport.eventListener!(event(5, "thread.status_changed"));
      transport.eventListener!(event(6, "app.started"));
    });
    act(() => void vi.advanceTimersByTime(RELOAD_BATCH_MS / 2));
    await act(async () => {
      transport.eventListener!(event(7, "thread.message_added"));
      transport.eventListener!(event(8, "shell.exited"));
    });
    act(() => void vi.advanceTimersByTime(RELOAD_BATCH_MS / 2));
    expect([count(transport, "thread_list") - threads, terminalReads(transport) - terminals]).toEqual([1, 1]);
    act(() => void vi.advanceTimersByTime(10 * RELOAD_BATCH_MS));
    expect([count(transport, "thread_list") - threads, terminalReads(transport) - terminals]).toEqual([1, 1]);
    await act(async () => transport.eventListener!(event(9, "app.started")));
    act(() => void vi.advanceTimersByTime(10 * RELOAD_BATCH_MS));
    expect(count(transport, "thread_list") - threads).toBe(1);
  });

  it("shows each retry's attempt the host tells of, though no event was recorded for it", async () => {
    let attempt = 1;
    const transport = dashboardCore(() => [
      thread("a", "recovering", { currentActivity: `Retrying after an API error (attempt ${attempt} of 10)` }),
    ]);
    mountSurface(transport, <Dashboard />);
    await screen.findByText("Retrying after an API error (attempt 1 of 10)");
    attempt = 7;
    act(() => void window.dispatchEvent(new CustomEvent(THREAD_ACTIVITY_EVENT, { detail: { threadIds: ["a"] } })));
    await screen.findByText("Retrying after an API error (attempt 7 of 10)");
  });

  it("under a flood of events reads the threads one list at a time and draws again only the rows that changed", async () => {
    let answer: Promise<ThreadView[]> | ThreadView[] = [thread("a", "active"), thread("b", "idle")];
    const transport = dashboardCore(() => answer as ThreadView[]);
    mountSurface(transport, <Dashboard />);
    await screen.findByText("Thread b");
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    await screen.findByText("1 thread is working.");
    const before = count(transport, "thread_list");
    const slow = deferred<ThreadView[]>();
    answer = slow.promise;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    for (let seq = 1; seq <= 5; seq++) {
      await act(async () => transport.eventListener!(event(seq, "thread.status_changed")));
      act(() => void vi.advanceTimersByTime(RELOAD_BATCH_MS));
    }
    // One read is under way; the events that came meanwhile wait for its answer.
    expect(count(transport, "thread_list") - before).toBe(1);
    const drawn = (id: string) => vi.mocked(threadDuration).mock.calls.filter(([t]) => (t as ThreadView).id === id).length;
    vi.mocked(threadDuration).mockClear();
    answer = [thread("a", "thinking"), thread("b", "idle")];
    await act(async () => slow.resolve([thread("a", "thinking"), thread("b", "idle")]));
    vi.useRealTimers();
    await screen.findByText("Thinking");
    // Then one more read for them all.
    await waitFor(() => expect(count(transport, "thread_list") - before).toBe(2));
    expect(drawn("a")).toBeGreaterThan(0);
    expect(drawn("b")).toBe(0);
  });

  it("draws a streaming row's facts again only when they change, and its buttons act on the thread as last drawn", async () => {
    let shown = thread("a", "thinking", { currentActivity: "Reading", filesChanged: 1 });
    const transport = dashboardCore(() => [shown], { thread_interrupt: () => shown });
    mountSurface(transport, <Dashboard />);
    await screen.findByText("Reading");
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    vi.mocked(threadDuration).mockClear();
    vi.mocked(filesText).mockClear();
    const steps: [Partial<ThreadView>, string, number][] = [
      [{ status: "running_tool", currentActivity: "Running tests", lastActivityAt: "2026-01-01T00:11:00Z" }, "Running tests", 0],
      [{ status: "thinking", currentActivity: "Thinking it over", unreadMessages: 3 }, "Thinking it over", 0],
      [{ currentActivity: "Editing", filesChanged: 2 }, "Editing", 1],
    ];
    let seq = 0;
    for (const [change, text, factDraws] of steps) {
      shown = { ...shown, ...change };
      act(() => transport.eventListener!(event(++seq, "thread.status_changed")));
      await screen.findByText(text);
      expect([text, vi.mocked(threadDuration).mock.calls.length > 0, vi.mocked(filesText).mock.calls.length]).toEqual([
        text,
        true,
        factDraws,
      ]);
      vi.mocked(threadDuration).mockClear();
      vi.mocked(filesText).mockClear();
    }
    expect(within(row("Thread a")).getByText("2 files changed")).toBeTruthy();
    shown = { ...shown, name: "Renamed" };
    act(() => transport.eventListener!(event(++seq, "thread.renamed")));
    await screen.findByText("Renamed");
    fireEvent.click(screen.getByRole("button", { name: "Pause Renamed" }));
    await waitFor(() => expect(count(transport, "thread_interrupt")).toBe(1));
    expect(transport.calls.find((c) => c.cmd === "thread_interrupt")?.args).toMatchObject({ threadId: "a" });
  });

  it("flashes a status label when its tone changes, not when a working thread goes between tools", async () => {
    let status: ThreadView["status"] = "thinking";
    const transport = dashboardCore(() => [thread("a", status)]);
    mountSurface(transport, <Dashboard />);
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    const label = async (text: string) => (await within(row("Thread a")).findByText(text)).closest("[data-tone]")!;
    const steps: [ThreadView["status"], string, boolean][] = [
      ["running_tool", "Using a tool", false],
      ["active", "Working", false],
      ["recovering", "Recovering", true],
    ];
    let seq = 0;
    expect((await label("Thinking")).hasAttribute("data-flash")).toBe(false);
    for (const [next, text, flashes] of steps) {
      status = next;
      act(() => transport.eventListener!(event(++seq, "thread.status_changed")));
      expect([next, (await label(text)).hasAttribute("data-flash")]).toEqual([next, flashes]);
    }
  });

  it("stops loading a list the core does not offer and explains it", async () => {
    const transport = quietCore({
      thread_list: () => {
        throw "Command thread_list not found";
      },
      terminals_running: () => {
        throw "Command terminals_running not allowed";
      },
    });
    mountSurface(transport, <Dashboard />);
    await screen.findByText("Threads arrive with provider support");
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    expect(screen.queryByRole("navigation", { name: "Summary" })).toBeNull();
    expect(screen.queryByRole("heading", { name: "Terminals" })).toBeNull();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    act(() => transport.eventListener!(event(1, "workspace.opened")));
    act(() => void vi.advanceTimersByTime(RELOAD_BATCH_MS));
    vi.useRealTimers();
    expect([count(transport, "thread_list"), terminalReads(transport)]).toEqual([1, 1]);
  });

  it("keeps the threads after a failed reload and offers to try again", async () => {
    let fail = false;
    const transport = dashboardCore(() => {
      if (fail) throw { category: "database", code: "database_busy", message: "The database is busy.", retryable: true };
      return [thread("a", "idle")];
    });
    mountSurface(transport, <Dashboard />);
    await screen.findByText("Thread a");
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    await screen.findByText("Nothing is working right now.");
    fail = true;
    act(() => transport.eventListener!(event(1, "thread.updated")));
    await screen.findByText(/Couldn't refresh: The database is busy\./);
    expect(screen.getByText("Thread a")).toBeTruthy();
  });

  it("runs the row actions: pause announces, retry resumes without text, archive removes, a failure toasts", async () => {
    const threads = [
      thread("b", "active", { name: "Build fix" }),
      thread("f", "failed", { name: "Flaky" }),
      thread("d", "completed", { name: "Docs" }),
    ];
    const transport = dashboardCore(() => threads, {
      // The core's list says paused from now on too: the reload after the action must not bring the old status back.
      thread_interrupt: () => (threads[0] = { ...threads[0]!, status: "paused" }),
      thread_resume: () => ({ ...threads[1]!, status: "starting" }),
      thread_archive: () => {
        // Archived threads leave the core's list too, so the reload after the action keeps it gone.
        threads.splice(2, 1);
        return null;
      },
      thread_stop: () => {
        throw { category: "provider", code: "stop_failed", message: "The agent did not stop.", retryable: false };
      },
    });
    const view = mountSurface(transport, <Dashboard />);
    await screen.findByText("Build fix");

    fireEvent.click(within(row("Build fix")).getByRole("button", { name: "Pause Build fix" }));
    await waitFor(() => expect(view.container.querySelector("[data-announcer=polite]")!.textContent).toBe("Build fix: pause requested"));
    expect(within(row("Build fix")).getByText("Paused")).toBeTruthy();

    fireEvent.click(within(row("Flaky")).getByRole("button", { name: "Retry Flaky" }));
    await waitFor(() => expect(transport.calls.find((c) => c.cmd === "thread_resume")?.args).toEqual({ threadId: "f", text: null }));

    fireEvent.click(within(row("Docs")).getByRole("button", { name: "Archive Docs" }));
    await waitFor(() => expect(screen.queryByText("Docs")).toBeNull());

    fireEvent.click(within(row("Build fix")).getByRole("button", { name: "Stop Build fix" }));
    expect(within(row("Build fix")).getByText("Stop this thread?")).toBeTruthy();
    const confirm = within(row("Build fix")).getByRole("button", { name: "Stop thread" });
    expect(document.activeElement).toBe(confirm);
    fireEvent.keyDown(confirm, { key: "Escape" });
    await waitFor(() => expect(document.activeElement).toBe(within(row("Build fix")).getByRole("button", { name: "Stop Build fix" })));
    fireEvent.click(within(row("Build fix")).getByRole("button", { name: "Stop Build fix" }));
    fireEvent.click(within(row("Build fix")).getByRole("button", { name: "Stop thread" }));
    await screen.findByText("Couldn't stop Build fix");
    expect(screen.getByText("The agent did not stop.")).toBeTruthy();
  });

  it("shows five approval requests, oldest first, and the rest on request", async () => {
    const requests = Array.from({ length: 7 }, (_, i) => approvalRequest(`r${i}`, { createdAt: `2026-01-01T00:0${6 - i}:00Z` }));
    mountSurface(
      dashboardCore(() => [], { approval_list: () => requests }),
      <Dashboard />,
    );
    const section = (await screen.findByRole("heading", { name: /Needs approval/ })).closest("section")!;
    await within(section).findByText("Delete build output r6");
    const titles = () => Array.from(section.querySelectorAll("li h3")).map((h) => h.textContent);
    expect(titles()).toEqual(["r6", "r5", "r4", "r3", "r2"].map((id) => `Delete build output ${id}`));
    fireEvent.click(within(section).getByRole("button", { name: "Show 2 more" }));
    expect(titles()).toHaveLength(7);
    fireEvent.click(within(section).getByRole("button", { name: "Show fewer" }));
    expect(titles()).toHaveLength(5);
  });

  it("the strip leads to a section's heading; an answer given inside a card moves the focus to the card now in its place", async () => {
    const requests = [
      approvalRequest("r1", { createdAt: "2026-01-01T00:01:00Z" }),
      approvalRequest("r2", { createdAt: "2026-01-01T00:02:00Z" }),
    ];
    mountSurface(
      dashboardCore(() => [thread("f", "failed", { name: "Flaky" })], { approval_list: () => requests, approval_decide: () => ({}) }),
      <Dashboard />,
    );
    const strip = await screen.findByRole("navigation", { name: "Summary" });
    // The strip shows its counts once the threads are loaded.
    fireEvent.click(await within(strip).findByRole("button", { name: /Failed/ }));
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Recent completions and failures" }));

    const first = (await screen.findByText("Delete build output r1")).closest("li")!;
    const deny = within(first).getByRole("button", { name: "Deny" });
    deny.focus();
    fireEvent.click(deny);
    await waitFor(() => expect(screen.queryByText("Delete build output r1")).toBeNull());
    const second = screen.getByText("Delete build output r2").closest("li")!;
    await waitFor(() => expect(document.activeElement).toBe(within(second).getByRole("button", { name: "Deny" })));
  });
});
