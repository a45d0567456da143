import { describe, expect, it } from "vitest";
import { ApiClient, clampAckBytes, clampLimit, clampTerminalDimension, splitTerminalText } from "../../src/lib/ipc/client";
import { ZephaltError } from "../../src/lib/ipc/errors";
import { FakeTransport } from "./fakes";

describe("argument clamps", () => {
  it.each([
    [0, 2],
    [5000, 1000],
    [Number.NaN, 2],
    [Number.POSITIVE_INFINITY, 2],
    [80.9, 80],
    [-3, 2],
  ])("terminal dimension %s is sent as %s", (given, sent) => {
    expect(clampTerminalDimension(given)).toBe(sent);
  });

  it.each([
    [0, 1],
    [100.7, 100],
    [501, 500],
    [Number.NaN, 1],
  ])("page limit %s is sent as %s", (given, sent) => {
    expect(clampLimit(given)).toBe(sent);
  });

  it.each([
    [-1, 0],
    [10.9, 10],
    [2 ** 32, 4_294_967_295],
  ])("acknowledged byte count %s is sent as %s", (given, sent) => {
    expect(clampAckBytes(given)).toBe(sent);
  });

  it("sends a resize of 0 x 5000 as 2 x 1000", async () => {
    const transport = new FakeTransport({ terminal_resize: () => null });
    await new ApiClient(transport).resizeTerminal("t1", { cols: 0, rows: 5000 });
    expect(transport.calls).toEqual([{ cmd: "terminal_resize", args: { terminalId: "t1", cols: 2, rows: 1000 } }]);
  });
});

describe("terminal writes", () => {
  it("never splits a surrogate pair across pieces", () => {
    const text = "a".repeat(8191) + "\u{1F600}"; // 8,193 units, unit 8,192 is a high surrogate
    expect(text.length).toBe(8193);
    expect(splitTerminalText(text).map((p) => p.length)).toEqual([8191, 2]);
    expect(splitTerminalText("b".repeat(8192 * 2 + 1)).map((p) => p.length)).toEqual([8192, 8192, 1]);
    expect(splitTerminalText("")).toEqual([]);
  });

  it("sends the pieces in order and stops at the first failure", async () => {
    let n = 0;
    const transport = new FakeTransport({
      terminal_write: () => {
        n += 1;
        if (n === 2) throw { category: "terminal", code: "terminal_closed", message: "Closed.", retryable: false };
        return null;
      },
    });
    const write = new ApiClient(transport).writeTerminal("t1", "x".repeat(8192 * 3));
    await expect(write).rejects.toMatchObject({ code: "terminal_closed" });
    expect(transport.calls.length).toBe(2);
  });
});

describe("ApiClient", () => {
  it("sends the arguments each command takes, with the defaults filled in", async () => {
    const transport = new FakeTransport({ events_recent: () => [], thread_list: () => [], thread_resume: () => ({}) });
    const client = new ApiClient(transport);
    await client.recentEvents(1000);
    await client.recentEvents(100, 42);
    await client.listThreads();
    await client.resumeThread("th1");
    expect(transport.calls).toEqual([
      { cmd: "events_recent", args: { limit: 500, beforeSeq: null } },
      { cmd: "events_recent", args: { limit: 100, beforeSeq: 42 } },
      { cmd: "thread_list", args: { workspaceId: null, includeArchived: false } },
      { cmd: "thread_resume", args: { threadId: "th1", text: null } },
    ]);
  });

  it("turns every failure into a ZephaltError named after the refused command", async () => {
    const client = new ApiClient(new FakeTransport());
    const failure = await client.getDiagnostics().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ZephaltError);
    expect((failure as ZephaltError).code).toBe("command_unavailable");
  });

  it("swallows a failure of the native theme call", async () => {
    const transport = new FakeTransport();
    transport.setNativeTheme = () => Promise.reject("no window");
    await expect(new ApiClient(transport).setNativeTheme("light")).resolves.toBeUndefined();
  });
});
