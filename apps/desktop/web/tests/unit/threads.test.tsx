import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RECORD_STATE_EVENT, THREAD_ACTIVITY_EVENT } from "../../src/host/core";
import { ApiClient } from "../../src/lib/ipc/client";
import { RuntimeProvider } from "../../src/runtime/RuntimeProvider";
import { matchesSearch, providerNote, threadActions, unavailableReason } from "../../src/threads/labels";
import {
  applyStreamEvent,
  applyStreamEvents,
  buildTimeline,
  LIVE_LIMIT,
  pruneLive,
  readStreamEvent,
  type LiveMessage,
  type StreamEvent,
} from "../../src/threads/live";
import type { MessageView, ProviderOption, ToolCallView } from "../../src/threads/types";
import { earlierCursors, shownHistory, withEarlier, withNewest } from "../../src/threads/history";
import { useEventReload } from "../../src/threads/useEventReload";
import { ToastProvider } from "../../src/ui/Toast";
import { threadView as thread } from "../fixtures/records.mjs";
import { deferred, event, FakeTransport, SETTINGS, type Handler } from "./fakes";
import { infoFor, mountShell, quietCore } from "./shell";

function message(id: string, role: MessageView["role"], content: string, createdAt = "2026-01-01T00:00:01Z", seq = 0): MessageView {
  return { seq, id, role, content, createdAt };
}

function toolCall(id: string, requestedAt: string, seq = 0): ToolCallView {
  return { seq, id, tool: "Bash", summary: `run ${id}`, status: "completed", resultSummary: null, requestedAt };
}

// Replaces a property of a prototype until the function returned is called.
function stubProperty(target: object, name: string, descriptor: PropertyDescriptor): () => void {
  const own = Object.getOwnPropertyDescriptor(target, name);
  Object.defineProperty(target, name, { configurable: true, ...descriptor });
  return () => {
    if (own === undefined) delete (target as Record<string, unknown>)[name];
    else Object.defineProperty(target, name, own);
  };
}

function threadEvent(seq: number, type: string, threadId: string | null) {
  const e = event(seq, type);
  return { ...e, correlation: { ...e.correlation, threadId } };
}

function threadsCore(handlers: Record<string, Handler>): FakeTransport {
  return quietCore({ thread_stream: () => 1, thread_messages: () => [], thread_tool_calls: () => [], ...handlers });
}

async function openThreads(transport: FakeTransport) {
  mountShell(transport);
  fireEvent.click(within(screen.getByRole("navigation", { name: "Primary" })).getByRole("button", { name: "Threads" }));
  return screen.findByRole("heading", { level: 1, name: "Threads" });
}

const count = (transport: FakeTransport, cmd: string) => transport.commands().filter((c) => c === cmd).length;
const detailPane = () => screen.getByRole("region", { name: "Thread" });

describe("what a thread offers", () => {
  it("offers actions and a composer mode by status, and nothing when archived", () => {
    const cases: [string, boolean, string, string][] = [
      // status, archived, offered actions, composer
      ["starting", false, "stop", "send"],
      ["recovering", false, "stop", "send"],
      ["active", false, "interrupt stop", "send"],
      ["running_command", false, "interrupt stop", "send"],
      ["waiting_for_permission", false, "interrupt stop", "blocked"],
      ["idle", false, "stop", "send"],
      ["paused", false, "stop resume", "resume"],
      ["completed", false, "resume archive", "resume"],
      ["failed", false, "resume archive", "resume"],
      ["interrupted", false, "resume archive", "resume"],
      ["completed", true, "", "blocked"],
      ["active", true, "", "blocked"],
    ];
    for (const [status, archived, actions, composer] of cases) {
      const offered = threadActions(status, archived);
      const names = (["interrupt", "stop", "resume", "archive"] as const).filter((a) => offered[a]).join(" ");
      expect([names, offered.composer], `${status} archived=${archived}`).toEqual([actions, composer]);
    }
  });

  it("explains why a provider can't take threads, first reason first", () => {
    const detected = (state: string, auth = "authenticated", minimumVersion: string | null = null) => ({ state, auth, minimumVersion });
    const cases: [string, ReturnType<typeof detected> | null, string][] = [
      ["planned", detected("installed"), "Installed, but Zephalt can't run threads with it yet"],
      ["planned", detected("outdated"), "Installed, but Zephalt can't run threads with it yet"],
      ["planned", null, "Zephalt can't run threads with it yet"],
      ["implemented", null, "Not checked yet"],
      ["implemented", detected("not_installed"), "Not installed"],
      ["implemented", detected("outdated", "authenticated", "2.1.0"), "Needs version 2.1.0 or later"],
      ["implemented", detected("outdated"), "Needs an update"],
      ["implemented", detected("error"), "Couldn't be checked"],
      ["implemented", detected("installed", "not_authenticated"), "Signed out"],
      ["implemented", detected("installed", "unknown"), "Not available"],
    ];
    for (const [adapter, detection, reason] of cases) {
      expect(unavailableReason({ id: "p", displayName: "P", adapter, detection }), `${adapter} ${JSON.stringify(detection)}`).toBe(reason);
    }
  });

  it("notes how the chosen provider treats the mode", () => {
    const provider: ProviderOption = {
      id: "claude_code",
      displayName: "Claude Code",
      accountLabel: null,
      models: [],
      hostApprovals: false,
      permissionMappings: [{ mode: "approve", notes: "Edits ask first." }],
    };
    expect(providerNote(provider, "approve")).toBe(" With Claude Code: Edits ask first.");
    expect(providerNote(provider, "custom")).toBe(
      " With Claude Code: Edits ask first. Custom rules aren't applied to this provider yet; it runs as Approve.",
    );
    expect(providerNote(provider, "plan")).toBe(" Claude Code can't hand approvals to Zephalt yet, so anything that would ask is refused.");
    expect(providerNote({ ...provider, hostApprovals: true }, "plan")).toBe("");
  });

  it("searches names, provider, workspace, activity and the status label", () => {
    const t = thread("a", { name: "Fix login", currentActivity: "Reading src/auth.ts", status: "waiting_for_permission" });
    for (const [query, found] of [
      ["", true],
      ["  LOGIN ", true],
      ["claude", true],
      ["ALPHA", true],
      ["auth.ts", true],
      ["needs Approval", true],
      ["waiting_for_permission", false],
      ["beta", false],
    ] as const)
      expect(matchesSearch(t, query), query).toBe(found);
  });
});

describe("live assistant text", () => {
  it("grows deltas, takes completions (again too), ignores the rest, and leaves once stored", () => {
    const stream: unknown[] = [
      { kind: "message_delta", messageId: "m1", text: "Hel" },
      { kind: "status", status: "thinking" },
      { kind: "message_delta", messageId: "m1", text: "lo" },
      { kind: "message_delta", messageId: "m2", text: "  " },
      { kind: "message_completed", messageId: "m9", text: "nobody asked" },
      { kind: "message_completed", messageId: "m1", text: "Hello!" },
      { kind: "message_completed", messageId: "m1", text: "Hello there" },
      { kind: "message_delta", messageId: 3, text: "bad id" },
      "not an object",
    ];
    let live: LiveMessage[] = [];
    for (const m of stream) {
      const e = readStreamEvent(m);
      if (e !== null) live = applyStreamEvent(live, e);
    }
    expect(live).toEqual([
      { messageId: "m1", text: "Hello there", done: true },
      { messageId: "m2", text: "  ", done: false },
    ]);
    // Only finished text equal to a stored assistant message leaves.
    expect(pruneLive(live, [message("x", "user", "Hello there")])).toEqual(live);
    expect(pruneLive(live, [message("x", "assistant", "Hello there")])).toEqual([live[1]]);
    expect(pruneLive([{ messageId: "m3", text: "Hi", done: false }], [message("x", "assistant", "Hi")])).toHaveLength(1);
  });

  it("orders the timeline as stored, whatever the clock said, then live text that is not blank", () => {
    // The clock was set back before the second turn: its message and tool call carry earlier times
    // than the first turn's, and still come after it.
    const items = buildTimeline(
      [
        message("m1", "user", "first", "2026-01-01T10:00:00Z", 1),
        message("m2", "assistant", "first answer", "2026-01-01T10:00:05Z", 3),
        message("m3", "user", "second", "2026-01-01T09:00:00Z", 4),
        message("m4", "assistant", "second answer", "not a time", 6),
      ],
      [toolCall("t1", "2026-01-01T10:00:02Z", 2), toolCall("t2", "2026-01-01T09:00:01Z", 5)],
      [
        { messageId: "l1", text: " \n", done: false },
        { messageId: "l2", text: "writing", done: false },
      ],
    );
    expect(items.map((i) => i.key)).toEqual(["m:m1", "t:t1", "m:m2", "m:m3", "t:t2", "m:m4", "l:l2"]);
  });

  it("applies a delivery's stream events as one change and keeps at most the newest live messages", () => {
    const many: StreamEvent[] = [];
    for (let n = 0; n < LIVE_LIMIT + 50; n++) {
      many.push({ kind: "message_delta", messageId: `m${n}`, text: `a${n}` });
      many.push({ kind: "message_delta", messageId: `m${n}`, text: "b" });
      many.push({ kind: "message_completed", messageId: `m${n}`, text: `done ${n}` });
    }
    const live = applyStreamEvents([], many);
    expect(live).toHaveLength(LIVE_LIMIT);
    expect(live[0]).toEqual({ messageId: "m50", text: "done 50", done: true });
    expect(live.at(-1)).toEqual({ messageId: `m${LIVE_LIMIT + 49}`, text: `done ${LIVE_LIMIT + 49}`, done: true });
    // One at a time gives the same.
    expect(many.reduce(applyStreamEvent, [] as LiveMessage[])).toEqual(live);
  });
});

describe("a thread's record read back a page at a time", () => {
  // Rows of one kind at the given seqs.
  const messagesAt = (...seqs: number[]) => seqs.map((seq) => message(`m${seq}`, "assistant", `m${seq}`, undefined, seq));
  const callsAt = (...seqs: number[]) => seqs.map((seq) => toolCall(`t${seq}`, "2026-01-01T00:00:00Z", seq));
  const shownSeqs = (h: Parameters<typeof shownHistory>[0]) => {
    const shown = shownHistory(h);
    return [[...shown.messages, ...shown.calls].map((row) => row.seq).sort((a, b) => a - b), shown.hasEarlier];
  };

  it("shows no row before the other kind's oldest read, pages back by the kind holding it back, and keeps earlier pages across reloads", () => {
    // Pages of 3: messages 1, 2, 6, 8, 9; tool calls 3, 4, 5, 7, 10.
    let h = withNewest(null, messagesAt(6, 8, 9), callsAt(5, 7, 10), 3);
    expect(shownSeqs(h)).toEqual([[6, 7, 8, 9, 10], true]);
    expect(earlierCursors(h)).toEqual({ messages: "m6" });

    h = withEarlier(h, "messages", "m6", messagesAt(1, 2), 3);
    expect(shownSeqs(h)).toEqual([[5, 6, 7, 8, 9, 10], true]);
    expect(earlierCursors(h)).toEqual({ calls: "t5" });
    // An answer for a cursor that is no longer the oldest row is dropped.
    expect(withEarlier(h, "messages", "m6", messagesAt(0), 3)).toBe(h);

    h = withEarlier(h, "calls", "t5", callsAt(3, 4), 3);
    expect(shownSeqs(h)).toEqual([[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], false]);
    expect(earlierCursors(h)).toEqual({});

    // A reload's newest pages replace the rows they hold and keep the earlier ones.
    const reloaded = withNewest(h, messagesAt(8, 9, 11), callsAt(5, 7, 10), 3);
    expect(shownSeqs(reloaded)).toEqual([[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], false]);
    // One that doesn't reach back to them (more rows arrived than a page holds) starts that kind afresh.
    const gap = withNewest(h, messagesAt(12, 13, 14), callsAt(5, 7, 10), 3);
    expect(shownSeqs(gap)).toEqual([[12, 13, 14], true]);
    expect(earlierCursors(gap)).toEqual({ messages: "m12" });
  });
});

describe("event-driven reload", () => {
  afterEach(() => vi.useRealTimers());

  function Probe({ accept, onReload }: { accept(threadId: string | null): boolean; onReload(): void }) {
    useEventReload(accept, onReload);
    return null;
  }

  it("reloads once per burst of accepted thread events, ignoring other kinds, other threads and what was there at start", async () => {
    const transport = quietCore({ events_recent: () => [threadEvent(1, "thread.created", "thr_a")] });
    const reloads = { list: 0, detail: 0 };
    const client = new ApiClient(transport);
    const tree = (probes: boolean) => (
      <ToastProvider>
        <RuntimeProvider client={client} info={infoFor("stable")} settings={SETTINGS}>
          {probes && <Probe accept={() => true} onReload={() => reloads.list++} />}
          {probes && <Probe accept={(id) => id === "thr_a"} onReload={() => reloads.detail++} />}
        </RuntimeProvider>
      </ToastProvider>
    );
    // The readers start once the history is in the feed.
    const { rerender } = render(tree(false));
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    await waitFor(() => expect(count(transport, "events_recent")).toBeGreaterThan(0));
    await act(async () => {});
    rerender(tree(true));
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    // The feed takes what one task delivered once that task is done.
    const emit = (seq: number, type: string, threadId: string | null) =>
      act(async () => transport.eventListener!(threadEvent(seq, type, threadId)));
    const settle = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

    settle(1000);
    expect(reloads).toEqual({ list: 0, detail: 0 });

    for (const [seq, type, id] of [
      [2, "shell.started", "thr_a"],
      [3, "terminal.exited", null],
      [4, "workspace.opened", null],
    ] as const)
      await emit(seq, type, id);
    settle(1000);
    expect(reloads).toEqual({ list: 0, detail: 0 });

    await emit(5, "agent.message_completed", "thr_a");
    await emit(6, "tool.started", "thr_b");
    await emit(7, "approval.requested", "thr_a");
    settle(79);
    expect(reloads).toEqual({ list: 0, detail: 0 });
    await emit(8, "file.changed", "thr_a");
    settle(1);
    expect(reloads).toEqual({ list: 1, detail: 1 });
    settle(1000);
    expect(reloads).toEqual({ list: 1, detail: 1 });

    const kinds: [string, string | null, { list: number; detail: number }][] = [
      ["thread.status_changed", "thr_b", { list: 2, detail: 1 }],
      ["provider.error", "thr_a", { list: 3, detail: 2 }],
      ["permission.mode_changed", "thr_a", { list: 4, detail: 3 }],
      ["provider.detected", "thr_a", { list: 4, detail: 3 }],
      ["threads.x", null, { list: 4, detail: 3 }],
    ];
    let seq = 9;
    for (const [type, id, expected] of kinds) {
      await emit(seq++, type, id);
      settle(80);
      expect(reloads, type).toEqual(expected);
    }

    // The host's word that output is kept only in memory (no event can tell of it) reloads every
    // reader once per burst.
    act(() => {
      window.dispatchEvent(new CustomEvent(RECORD_STATE_EVENT));
      window.dispatchEvent(new CustomEvent(RECORD_STATE_EVENT));
    });
    settle(80);
    expect(reloads).toEqual({ list: 5, detail: 4 });

    // The host's word that threads' activity changed with their status (an agent's next retry, for
    // which no event is recorded) reloads the readers of those threads.
    const activity = (threadIds: unknown) =>
      act(async () => void window.dispatchEvent(new CustomEvent(THREAD_ACTIVITY_EVENT, { detail: { threadIds } })));
    await activity(["thr_b"]);
    settle(80);
    expect(reloads).toEqual({ list: 6, detail: 4 });
    await activity(["thr_b", "thr_a"]);
    await activity(["thr_a"]);
    settle(80);
    expect(reloads).toEqual({ list: 7, detail: 5 });
    await activity("thr_a");
    settle(80);
    expect(reloads).toEqual({ list: 7, detail: 5 });
  });
});

describe("Threads page", () => {
  it("selects the first open thread, shows its streamed answer, and keeps only live text the reload didn't store", async () => {
    let stored: MessageView[] = [message("u1", "user", "Say hello", "2026-01-01T00:00:00Z")];
    const transport = threadsCore({
      thread_list: () => [thread("thr_a", { status: "thinking", currentActivity: "Thinking it over" }), thread("thr_b")],
      thread_get: (args) => thread(String(args.threadId), { status: "thinking" }),
      thread_messages: () => stored,
    });
    await openThreads(transport);
    const pane = detailPane();
    await within(pane).findByRole("heading", { level: 2, name: "Thread thr_a" });
    expect(screen.getByRole("list", { name: "Threads" }).querySelector("[aria-current='true']")?.textContent).toContain("Thread thr_a");
    expect(transport.calls.filter((c) => c.cmd.startsWith("thread_") && c.cmd !== "thread_list").map((c) => [c.cmd, c.args])).toEqual(
      expect.arrayContaining([
        ["thread_get", { threadId: "thr_a" }],
        ["thread_messages", { threadId: "thr_a", limit: 200, before: null }],
        ["thread_tool_calls", { threadId: "thr_a", limit: 200, before: null }],
        ["thread_stream", { threadId: "thr_a" }],
      ]),
    );
    await within(pane).findByText("Say hello");

    const stream = (kind: string, messageId: string, text: string) => act(() => transport.emitThreadStream({ kind, messageId, text }));
    stream("message_delta", "m1", "Hel");
    stream("message_delta", "m1", "lo <b>there</b>\u202e");
    const live = () => pane.querySelectorAll("[data-kind='live']");
    await waitFor(() => expect(live()).toHaveLength(1));
    expect(live()[0]!.textContent).toBe("Claude CodeWritingHello <b>there</b>\u27e8U+202E\u27e9");
    expect(live()[0]!.getAttribute("aria-busy")).toBe("true");
    expect(pane.querySelector("b")).toBeNull();
    stream("message_completed", "m1", "Hello there");
    stream("message_completed", "m1", "Hello there");
    stream("message_completed", "m2", "never streamed");
    stream("message_delta", "m3", "Draft");
    stream("message_completed", "m3", "Draft, final");
    await waitFor(() => expect([...live()].map((l) => l.textContent)).toEqual(["Claude CodeHello there", "Claude CodeDraft, final"]));

    // The worker stored m1 as sent and m3 with other text; only m1's live copy leaves.
    stored = [
      ...stored,
      message("a1", "assistant", "Hello there", "2026-01-01T00:00:02Z"),
      message("a3", "assistant", "Draft", "2026-01-01T00:00:03Z"),
    ];
    const loads = count(transport, "thread_messages");
    act(() => transport.eventListener!(threadEvent(10, "agent.message_completed", "thr_a")));
    await waitFor(() => expect(count(transport, "thread_messages")).toBe(loads + 1));
    await waitFor(() => expect([...live()].map((l) => l.textContent)).toEqual(["Claude CodeDraft, final"]));
    const items = [...pane.querySelectorAll("[data-kind='message']")].map((m) => [
      m.getAttribute("data-role"),
      m.querySelector("[data-selectable]")?.textContent,
    ]);
    expect(items).toEqual([
      ["user", "Say hello"],
      ["assistant", "Hello there"],
      ["assistant", "Draft"],
    ]);

    // Leaving the thread mutes its stream.
    fireEvent.click(within(screen.getByRole("list", { name: "Threads" })).getByText("Thread thr_b"));
    await within(detailPane()).findByRole("heading", { level: 2, name: "Thread thr_b" });
    expect(transport.streams.map((s) => [s.threadId, s.muted])).toEqual([
      ["thr_a", true],
      ["thr_b", false],
    ]);
  });

  it("reads a long thread back to its task as the reader scrolls up, and keeps what was read while answers arrive", async () => {
    // The task, 300 answers and a tool call after every second one, paged as the core does.
    type Row = { kind: "message"; view: MessageView } | { kind: "tool"; view: ToolCallView };
    const record: Row[] = [{ kind: "message", view: message("task", "user", "The task", undefined, 1) }];
    const add = (row: (seq: number) => Row) => record.push(row(record.length + 1));
    for (let i = 0; i < 300; i++) {
      add((seq) => ({ kind: "message", view: message(`a${i}`, "assistant", `Answer ${i}`, undefined, seq) }));
      if (i % 2 === 1) add((seq) => ({ kind: "tool", view: toolCall(`t${i}`, "2026-01-01T00:00:00Z", seq) }));
    }
    const page = (kind: Row["kind"]) => (args: Record<string, unknown>) => {
      const all = record.filter((row) => row.kind === kind).map((row) => row.view);
      const end = (args.before ?? null) === null ? all.length : all.findIndex((view) => view.id === args.before);
      return all.slice(Math.max(0, end - Number(args.limit)), end);
    };
    // jsdom lays nothing out: here every item is 40 px high, a scroller's content is as high as the
    // list it holds, and it keeps its offset within that content, as a browser does: an offset past
    // the end is taken back to it, also when the content gets shorter under the view (as its items
    // are measured), and a scroll is told of then.
    const ITEM_PX = 40;
    const offsets = new WeakMap<Element, number>();
    const contentHeight = (el: Element) => {
      const list = el.querySelector("ol");
      return list === null ? 0 : Number.parseFloat(list.style.height || "0");
    };
    const inContent = (el: Element, value: number) => Math.max(0, Math.min(value, contentHeight(el) - el.clientHeight));
    const restore = [
      stubProperty(HTMLLIElement.prototype, "offsetHeight", { get: () => ITEM_PX }),
      stubProperty(HTMLElement.prototype, "scrollHeight", {
        get(this: HTMLElement) {
          return contentHeight(this);
        },
      }),
      stubProperty(Element.prototype, "scrollTop", {
        get(this: Element) {
          const offset = offsets.get(this) ?? 0;
          const kept = inContent(this, offset);
          if (kept !== offset) {
            offsets.set(this, kept);
            setTimeout(() => this.dispatchEvent(new Event("scroll")), 0);
          }
          return kept;
        },
        set(this: Element, value: number) {
          offsets.set(this, inContent(this, value));
        },
      }),
      // As a browser, it tells of a scroll it was asked for after the call.
      stubProperty(Element.prototype, "scrollTo", {
        value(this: Element, options: ScrollToOptions) {
          offsets.set(this, inContent(this, options.top ?? 0));
          setTimeout(() => this.dispatchEvent(new Event("scroll")), 0);
        },
      }),
    ];
    try {
      const transport = threadsCore({
        thread_list: () => [thread("thr_a")],
        thread_get: () => thread("thr_a", { status: "thinking" }),
        thread_messages: page("message"),
        thread_tool_calls: page("tool"),
      });
      await openThreads(transport);
      const conversation = await within(detailPane()).findByRole("list", { name: "Conversation" });
      const timeline = conversation.parentElement!;
      const texts = () => [...conversation.querySelectorAll("[data-selectable]")].map((item) => item.textContent);
      // Each drawn item's first text and where its top lies in the view: the list's space above the
      // drawn items, the drawn items before it, less the offset scrolled.
      const placed = () => {
        const above = Number.parseFloat(conversation.style.paddingTop || "0");
        return [...conversation.children].map(
          (item, i) => [item.querySelector("[data-selectable]")?.textContent, above + i * ITEM_PX - timeline.scrollTop] as const,
        );
      };
      // The items drawn before that are still drawn lie where they were in the view, the one nearest
      // the view's top among them. Items drawn further off may leave the list's overscan meanwhile:
      // which ones it draws follows how far the measuring of items has come.
      const stayPut = (before: ReturnType<typeof placed>) => {
        const now = new Map(placed());
        const nearest = before.reduce((a, b) => (Math.abs(b[1]) < Math.abs(a[1]) ? b : a));
        expect([nearest[0], now.get(nearest[0])]).toEqual(nearest);
        const kept = before.filter(([text]) => now.has(text));
        expect(kept.map(([text]) => [text, now.get(text)])).toEqual(kept);
      };
      // Opened at the end, and nothing earlier asked for yet.
      await waitFor(() => expect(texts().at(-1)).toBe("run t299"));
      const earlierPages = () => transport.calls.filter((c) => typeof c.args.before === "string").length;
      expect(earlierPages()).toBe(0);

      // A wheel step up from the end leaves it at once: an answer stored before the browser tells of
      // the scroll doesn't take the reader back to the end, and once it has told, the items in view
      // stay where they are as the next answer is stored. (The offset itself may move: an item
      // above them drawn for the first time is measured, and the offset follows its height.)
      const end = timeline.scrollTop;
      act(() => {
        fireEvent.wheel(timeline, { deltaY: -20 });
        timeline.scrollTop = end - 20;
      });
      add((seq) => ({ kind: "message", view: message("w", "assistant", "Stored after the wheel", undefined, seq) }));
      act(() => transport.eventListener!(threadEvent(97, "agent.message_completed", "thr_a")));
      await waitFor(() => expect(texts().at(-1)).toBe("Stored after the wheel"));
      act(() => void fireEvent.scroll(timeline));
      const wheeled = placed();
      add((seq) => ({ kind: "message", view: message("w2", "assistant", "Stored after the scroll", undefined, seq) }));
      act(() => transport.eventListener!(threadEvent(98, "agent.message_completed", "thr_a")));
      await waitFor(() => expect(texts()).toContain("Stored after the scroll"));
      await waitFor(() => stayPut(wheeled), { timeout: 10_000 });

      // Scrolled back, the reader keeps the items read while answers are stored at the end.
      act(() => {
        timeline.scrollTop = 5_000;
        fireEvent.scroll(timeline);
      });
      await waitFor(() => expect(texts()).not.toContain("run t299"));
      const read = placed();
      for (let i = 0; i < 3; i++) {
        add((seq) => ({ kind: "message", view: message(`n${i}`, "assistant", `New answer ${i}`, undefined, seq) }));
        const loads = count(transport, "thread_messages");
        act(() => transport.eventListener!(threadEvent(100 + i, "agent.message_completed", "thr_a")));
        await waitFor(() => expect(count(transport, "thread_messages")).toBe(loads + 1));
      }
      // What the stored answers set in motion (measuring, anchoring, the scroll events they cause)
      // settles with the items read where they were in the view. The offset itself may move: an item
      // above them drawn for the first time meanwhile is measured, and the offset follows its height.
      await waitFor(() => stayPut(read), { timeout: 10_000 });

      // Each time the reader reaches the top, the page before comes in above, until the task.
      for (let round = 0; round < 10 && texts()[0] !== "The task"; round++) {
        const first = texts()[0];
        act(() => {
          timeline.scrollTop = 0;
          fireEvent.scroll(timeline);
        });
        await waitFor(() => expect(texts()[0]).not.toBe(first));
      }
      expect(texts().slice(0, 3)).toEqual(["The task", "Answer 0", "Answer 1"]);
      expect(earlierPages()).toBeGreaterThan(0);
    } finally {
      for (const undo of restore) undo();
    }
  });

  it("marks threads missing from the open list as archived, and an archived thread offers nothing", async () => {
    const transport = threadsCore({
      thread_list: (args) => (args.includeArchived ? [thread("thr_old", { status: "completed" }), thread("thr_a")] : [thread("thr_a")]),
      thread_get: (args) => thread(String(args.threadId), { status: "completed" }),
    });
    await openThreads(transport);
    await within(detailPane()).findByRole("heading", { level: 2, name: "Thread thr_a" });
    expect(within(detailPane()).getByRole("button", { name: "Archive" })).toBeTruthy();
    const before = transport.calls.length;
    fireEvent.click(screen.getByRole("checkbox", { name: "Show archived" }));
    const rows = await screen.findByRole("list", { name: "Threads" });
    await within(rows).findByText("Thread thr_old");
    expect(
      transport.calls
        .slice(before)
        .filter((c) => c.cmd === "thread_list")
        .map((c) => c.args.includeArchived),
    ).toEqual([true, false]);
    const row = within(rows).getByText("Thread thr_old").closest("button")!;
    const other = within(rows).getByText("Thread thr_a").closest("button")!;
    row.focus();
    for (const [key, focused] of [
      ["ArrowDown", other],
      ["ArrowDown", other],
      ["ArrowUp", row],
      ["End", other],
      ["Home", row],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(document.activeElement, key).toBe(focused);
    }
    expect(within(row).getByText("Archived")).toBeTruthy();
    expect(within(within(rows).getByText("Thread thr_a").closest("button")!).queryByText("Archived")).toBeNull();

    fireEvent.click(row);
    const pane = detailPane();
    await within(pane).findByRole("heading", { level: 2, name: "Thread thr_old" });
    expect(within(pane).getByText("Archived")).toBeTruthy();
    expect(within(pane).queryByRole("button", { name: /^(Interrupt|Resume|Stop|Archive)$/ })).toBeNull();
    expect(within(pane).getByRole("textbox", { name: "Message" }).hasAttribute("disabled")).toBe(true);
    expect(within(pane).getByText("Archived threads are read-only.")).toBeTruthy();
  });

  it("shows a list that can't load as unavailable, and loads it again on Try again", async () => {
    const transport = threadsCore({});
    await openThreads(transport);
    const list = screen.getByRole("region", { name: "Thread list" });
    await within(list).findByRole("heading", { name: "Threads couldn't load" });
    expect(within(list).getByText("internal/command_unavailable")).toBeTruthy();
    expect(within(list).getByText("This build of Zephalt doesn't include that yet. Your data is unchanged.")).toBeTruthy();
    transport.on("thread_list", () => []);
    fireEvent.click(within(list).getByRole("button", { name: "Try again" }));
    await within(list).findByText("No threads yet.");
    expect(within(detailPane()).getByRole("heading", { name: "No threads yet" })).toBeTruthy();
  });

  it("starts a thread from the form and selects it, with a toast when the provider couldn't start", async () => {
    const created = thread("thr_new", {
      status: "failed",
      error: { code: "provider_not_authenticated", message: "Claude Code isn't signed in." },
    });
    const transport = threadsCore({
      thread_list: () => [],
      thread_options: () => ({
        providers: [
          {
            id: "claude_code",
            displayName: "Claude Code",
            accountLabel: "me@example.org",
            models: [{ id: "opus", displayName: "Opus" }],
            hostApprovals: false,
            permissionMappings: [{ mode: "approve", notes: "Edits ask first." }],
          },
        ],
        workspaces: [
          { id: "wsp_1", name: "alpha" },
          { id: "wsp_2", name: "beta" },
        ],
        permissionModes: ["plan", "approve", "custom"],
        defaultPermissionMode: "approve",
      }),
      providers_list: () => [
        {
          id: "codex",
          displayName: "Codex",
          adapter: "implemented",
          detection: { state: "not_installed", minimumVersion: null, auth: "unknown" },
        },
      ],
      thread_create: () => created,
      thread_get: () => created,
    });
    await openThreads(transport);
    await screen.findByText("No threads yet.");
    const header = screen.getByRole("heading", { level: 1, name: "Threads" }).closest("header")!;
    fireEvent.click(within(header).getByRole("button", { name: "New thread" }));
    const form = await screen.findByRole("form", { name: "New thread" });
    // The form shows at once; the choices come with the options.
    await within(form).findByRole("option", { name: "Claude Code (me@example.org)" });
    expect(within(form).getByRole("list", { name: "Not available for threads" }).textContent).toBe("CodexNot installed");
    expect(within(header).getByRole("button", { name: "New thread" }).hasAttribute("disabled")).toBe(true);
    const task = within(form).getByRole("textbox", { name: "Task" });
    expect(document.activeElement).toBe(task);
    expect(within(form).getByRole("button", { name: "Start thread" }).hasAttribute("disabled")).toBe(true);

    fireEvent.click(within(form).getByRole("radio", { name: "Custom" }));
    await within(form).findByText(
      "A named rule set. With Claude Code: Edits ask first. Custom rules aren't applied to this provider yet; it runs as Approve.",
    );
    fireEvent.change(within(form).getByRole("combobox", { name: "Workspace" }), { target: { value: "wsp_2" } });
    fireEvent.change(task, { target: { value: "Fix the login bug\n" } });
    fireEvent.change(within(form).getByRole("textbox", { name: /Name/ }), { target: { value: "  Login  " } });
    fireEvent.keyDown(task, { key: "Enter", ctrlKey: true });

    await screen.findByText("The provider couldn't start");
    expect(screen.getByText("Claude Code isn't signed in.", { selector: "p" })).toBeTruthy();
    expect(transport.calls.find((c) => c.cmd === "thread_create")?.args).toEqual({
      providerId: "claude_code",
      workspaceId: "wsp_2",
      model: null,
      permissionMode: "custom",
      prompt: "Fix the login bug\n",
      name: "Login",
    });
    await within(detailPane()).findByRole("heading", { level: 2, name: "Thread thr_new" });
    expect(within(detailPane()).getByText("This thread failed")).toBeTruthy();
  });

  it("takes the task while the providers are checked, and keeps what was typed across a load that failed", async () => {
    const loads = [deferred<unknown>(), deferred<unknown>()];
    const transport = threadsCore({
      thread_list: () => [],
      thread_options: () => loads[count(transport, "thread_options") - 1]!.promise,
      providers_list: () => [],
      thread_create: () => thread("thr_new"),
      thread_get: () => thread("thr_new"),
    });
    await openThreads(transport);
    await screen.findByText("No threads yet.");
    fireEvent.click(screen.getAllByRole("button", { name: "New thread" })[0]!);
    const pane = () => screen.getByRole("heading", { level: 2, name: "New thread" }).parentElement!.parentElement!;
    const field = (name: string | RegExp) => within(pane()).getByRole("textbox", { name }) as HTMLInputElement;
    const start = () => within(pane()).getByRole("button", { name: "Start thread" });

    // Still checking: the task has the focus and takes text; nothing can start yet.
    await within(pane()).findByText("Loading providers and workspaces");
    expect(document.activeElement).toBe(field("Task"));
    fireEvent.change(field("Task"), { target: { value: "Fix the login" } });
    fireEvent.change(field(/Name/), { target: { value: "Login" } });
    expect(start().hasAttribute("disabled")).toBe(true);
    fireEvent.keyDown(field("Task"), { key: "Enter", ctrlKey: true });
    expect(count(transport, "thread_create")).toBe(0);

    await act(async () =>
      loads[0]!.reject({
        category: "internal",
        code: "detection_interrupted",
        message: "Checking providers was interrupted.",
        retryable: false,
      }),
    );
    await within(pane()).findByRole("heading", { name: "Thread options couldn't load" });
    fireEvent.click(within(pane()).getByRole("button", { name: "Try again" }));
    expect(field("Task").value).toBe("Fix the login");
    fireEvent.change(field("Task"), { target: { value: "Fix the login bug" } });

    // The options come while the task has the focus: the choices appear around it.
    await act(async () =>
      loads[1]!.resolve({
        providers: [
          { id: "claude_code", displayName: "Claude Code", accountLabel: null, models: [], hostApprovals: false, permissionMappings: [] },
        ],
        workspaces: [{ id: "wsp_1", name: "alpha" }],
        permissionModes: ["plan", "approve", "auto"],
        defaultPermissionMode: "plan",
      }),
    );
    await within(pane()).findByRole("combobox", { name: "Workspace" });
    expect(document.activeElement).toBe(field("Task"));
    expect([field("Task").value, field(/Name/).value]).toEqual(["Fix the login bug", "Login"]);
    fireEvent.keyDown(field("Task"), { key: "Enter", ctrlKey: true });
    await waitFor(() => expect(count(transport, "thread_create")).toBe(1));
    expect(transport.calls.find((c) => c.cmd === "thread_create")?.args).toEqual({
      providerId: "claude_code",
      workspaceId: "wsp_1",
      model: null,
      permissionMode: "plan",
      prompt: "Fix the login bug",
      name: "Login",
    });
  });

  it("acts on the thread at once and shows each failure under the action's title", async () => {
    let current = thread("thr_a", { status: "waiting_for_permission", currentActivity: "Waiting for approval: git push origin" });
    const transport = threadsCore({
      thread_list: () => [current],
      thread_get: () => current,
      thread_stop: () => (current = { ...current, status: "interrupted", currentActivity: null }),
      thread_resume: () => {
        throw { category: "provider", code: "provider_not_authenticated", message: "Sign in first.", retryable: false };
      },
    });
    await openThreads(transport);
    const pane = detailPane();
    await within(pane).findByText("Waiting for 1 permission decision");
    expect(within(pane).getByText("Requested: git push origin")).toBeTruthy();
    expect(
      within(pane)
        .getAllByRole("button", { name: /^(Interrupt|Resume|Stop|Archive)$/ })
        .map((b) => b.textContent),
    ).toEqual(["Interrupt", "Stop"]);
    expect(within(pane).getByText("Messages can be sent once the permission decision is made.")).toBeTruthy();

    fireEvent.click(within(pane).getByRole("button", { name: "Stop" }));
    await waitFor(() =>
      expect(
        within(pane)
          .getAllByRole("button", { name: /^(Interrupt|Resume|Stop|Archive)$/ })
          .map((b) => b.textContent),
      ).toEqual(["Resume", "Archive"]),
    );
    expect(screen.queryByRole("alertdialog")).toBeNull();

    const box = within(pane).getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "carry on" } });
    fireEvent.click(within(pane).getByRole("button", { name: "Resume and send" }));
    await screen.findByText("Couldn't resume the thread");
    expect(transport.calls.find((c) => c.cmd === "thread_resume")?.args).toEqual({ threadId: "thr_a", text: "carry on" });
    expect((box as HTMLTextAreaElement).value).toBe("carry on");
  });

  it("shows a stopped thread archived while open as archived at once, before and after the list drops it", async () => {
    const stopped = thread("thr_a", { status: "interrupted" });
    let archived = false;
    const reread = deferred<unknown>();
    const transport = threadsCore({
      thread_list: () => (archived ? reread.promise : [stopped]),
      thread_get: () => stopped,
      thread_archive: () => {
        archived = true;
        return stopped;
      },
    });
    await openThreads(transport);
    const pane = detailPane();
    const offered = () => within(pane).queryAllByRole("button", { name: /^(Interrupt|Resume|Stop|Archive|Resume and send)$/ });
    await waitFor(() => expect(offered().map((b) => b.textContent)).toEqual(["Resume", "Archive", "Resume and send"]));

    fireEvent.click(within(pane).getByRole("button", { name: "Archive" }));
    await screen.findByText("Thread archived");
    const showsArchived = () => {
      expect(within(pane).getByRole("status").textContent).toContain("Archived");
      expect(offered().filter((b) => !b.hasAttribute("disabled"))).toEqual([]);
      expect(within(pane).getByRole("textbox", { name: "Message" }).hasAttribute("disabled")).toBe(true);
      expect(within(pane).getByText("Archived threads are read-only.")).toBeTruthy();
    };
    // The list still holds it (its reload hasn't answered yet), then no longer does.
    expect(within(screen.getByRole("list", { name: "Threads" })).getByText("Thread thr_a")).toBeTruthy();
    showsArchived();
    await act(async () => reread.resolve([]));
    await within(screen.getByRole("region", { name: "Thread list" })).findByText("No threads yet.");
    showsArchived();
    expect(count(transport, "thread_resume")).toBe(0);
  });

  it("follows the palette's intents once each, and renames the shown thread", async () => {
    let renamed: string | null = null;
    const transport = threadsCore({
      thread_list: () => [thread("thr_a"), thread("thr_b")],
      thread_get: (args) => thread(String(args.threadId), renamed !== null && args.threadId === "thr_a" ? { name: renamed } : {}),
      thread_rename: (args) => thread(String(args.threadId), { name: (renamed = String(args.name)) }),
    });
    await openThreads(transport);
    fireEvent.click(await screen.findByText("Thread thr_b"));
    await within(detailPane()).findByRole("heading", { level: 2, name: "Thread thr_b" });

    const palette = async (label: string) => {
      fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
      const dialog = await screen.findByRole("dialog", { name: "Command palette" });
      fireEvent.click([...dialog.querySelectorAll("[cmdk-item]")].find((i) => i.textContent === label)!);
      await waitFor(() => expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull());
    };
    await palette("Search threads");
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("searchbox", { name: "Search threads" })));
    expect(within(detailPane()).getByRole("heading", { level: 2, name: "Thread thr_b" })).toBeTruthy();

    await palette("New thread");
    // The form shows at once and gives way to the failed load (this core has no thread options);
    // Cancel is pressed once the pane has settled.
    const newPane = screen.getByRole("region", { name: "New thread" });
    await within(newPane).findByRole("heading", { name: "Thread options couldn't load" });
    fireEvent.click(within(newPane).getByRole("button", { name: "Cancel" }));
    await within(detailPane()).findByRole("heading", { level: 2, name: "Thread thr_b" });

    // Shown again, the page starts afresh and doesn't act on the intent it already followed.
    const nav = within(screen.getByRole("navigation", { name: "Primary" }));
    fireEvent.click(nav.getByRole("button", { name: "Code" }));
    fireEvent.click(nav.getByRole("button", { name: "Threads" }));
    await within(detailPane()).findByRole("heading", { level: 2, name: "Thread thr_a" });

    const pane = detailPane();
    const renameButton = within(pane).getByRole("button", { name: "Rename thread" });
    fireEvent.click(renameButton);
    const input = within(pane).getByRole("textbox", { name: "Thread name" }) as HTMLInputElement;
    expect([input.value, input.selectionStart, input.selectionEnd, input.maxLength]).toEqual(["Thread thr_a", 0, 12, 80]);
    fireEvent.keyDown(input, { key: "Escape" });
    await waitFor(() => expect(document.activeElement?.getAttribute("aria-label")).toBe("Rename thread"));
    expect(transport.commands()).not.toContain("thread_rename");

    fireEvent.click(within(pane).getByRole("button", { name: "Rename thread" }));
    fireEvent.change(within(pane).getByRole("textbox", { name: "Thread name" }), { target: { value: " Login fix " } });
    fireEvent.click(within(pane).getByRole("button", { name: "Save" }));
    await waitFor(() => expect(document.activeElement?.getAttribute("aria-label")).toBe("Rename thread"));
    expect(transport.calls.find((c) => c.cmd === "thread_rename")?.args).toEqual({ threadId: "thr_a", name: " Login fix " });
    expect(within(pane).getByRole("heading", { level: 2 }).textContent).toBe(" Login fix ");
  });
});
