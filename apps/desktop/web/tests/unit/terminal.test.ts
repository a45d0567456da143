import { describe, expect, it, vi } from "vitest";
import { ApiClient } from "../../src/lib/ipc/client";
import {
  ACK_EVERY_BYTES,
  ENDED_BEFORE_START,
  HIDE_CURSOR,
  SCREEN_AHEAD_BYTES,
  TerminalSession,
  type TerminalChannel,
} from "../../src/workspaces/terminalSession";
import { activeTerminalId, terminalLabels, terminalStatusText, terminalTone } from "../../src/workspaces/terminals";
import { deferred, FakeTransport } from "./fakes";

// A screen that finishes each write when told to, like xterm.js after parsing.
class FakeScreen {
  writes: (string | number)[] = [];
  resets = 0;
  private waiting: (() => void)[] = [];
  write(data: Uint8Array | string, written?: () => void) {
    this.writes.push(typeof data === "string" ? data : data.length);
    if (written !== undefined) this.waiting.push(written);
  }
  reset() {
    this.resets += 1;
  }
  finishWrites() {
    const done = this.waiting;
    this.waiting = [];
    for (const written of done) written();
  }
}

// A channel whose attachments answer when the test says so; output goes to the newest callback.
class FakeChannel implements TerminalChannel {
  log: string[] = [];
  outputs: ((bytes: Uint8Array) => void)[] = [];
  attaches: ReturnType<typeof deferred<string | null>>[] = [];
  acks: ReturnType<typeof deferred<boolean>>[] = [];
  writes: string[] = [];
  writeAnswers: ReturnType<typeof deferred<void>>[] = [];
  readonly client = new ApiClient(
    new FakeTransport({
      terminal_write: (args) => {
        this.writes.push(args.data as string);
        const answer = deferred<void>();
        this.writeAnswers.push(answer);
        return answer.promise;
      },
    }),
  );
  attachTerminal(terminalId: string, onBytes: (bytes: Uint8Array) => void) {
    this.log.push(`attach ${terminalId}`);
    this.outputs.push(onBytes);
    const answer = deferred<string | null>();
    this.attaches.push(answer);
    return answer.promise;
  }
  async detachTerminal(id: string) {
    this.log.push(`detach ${id}`);
  }
  ackTerminal(id: string, bytes: number) {
    this.log.push(`ack ${id} ${bytes}`);
    const answer = deferred<boolean>();
    this.acks.push(answer);
    return answer.promise;
  }
  writeTerminal(id: string, text: string, keepWaiting: () => boolean) {
    return this.client.writeTerminal(id, text, keepWaiting);
  }
  send(bytes: number, attachment = this.outputs.length - 1) {
    this.outputs[attachment]!(new Uint8Array(bytes));
  }
}

const settle = () => new Promise((done) => setTimeout(done, 0));

function start(running = true) {
  const channel = new FakeChannel();
  const screen = new FakeScreen();
  const state = { running };
  const session = new TerminalSession("trm_1", channel, screen, { isRunning: () => state.running });
  session.attach();
  return { channel, screen, session, state };
}

// A running terminal attached as "att_1", its (empty) replay written.
async function attached() {
  const started = start();
  started.channel.attaches[0]!.resolve("att_1");
  await settle();
  started.channel.send(0);
  return started;
}

describe("terminal stream", () => {
  it("writes the replay first and holds typed input until it is written", async () => {
    const { channel, screen, session } = start();
    channel.send(1000);
    session.input("ls\r");
    await settle();
    expect(channel.writes).toEqual([]);
    screen.finishWrites();
    await settle();
    expect(channel.writes).toEqual(["ls\r"]);
    expect(screen.writes).toEqual([1000]);
  });

  it("acknowledges every 65,536 written bytes, and a replay that large as soon as attached", async () => {
    const { channel, screen } = start();
    channel.send(ACK_EVERY_BYTES + 10);
    screen.finishWrites();
    expect(channel.log).toEqual(["attach trm_1"]);
    channel.attaches[0]!.resolve("att_1");
    await settle();
    expect(channel.log).toEqual(["attach trm_1", "ack att_1 65546"]);
    channel.send(40_000);
    channel.send(25_535);
    screen.finishWrites();
    expect(channel.log).toHaveLength(2);
    channel.send(1);
    screen.finishWrites();
    expect(channel.log.at(-1)).toBe("ack att_1 65536");
  });

  it("attaches again from a clean screen when an acknowledgement is refused, dropping the old stream", async () => {
    const { channel, screen } = await attached();
    channel.send(ACK_EVERY_BYTES);
    screen.finishWrites();
    channel.acks[0]!.resolve(false);
    await settle();
    expect(channel.log).toEqual(["attach trm_1", "ack att_1 65536", "detach att_1", "attach trm_1"]);
    expect(screen.resets).toBe(1);
    channel.send(500, 0);
    expect(screen.writes).toEqual([ACK_EVERY_BYTES]);
    channel.send(300);
    expect(screen.writes).toEqual([ACK_EVERY_BYTES, 300]);
  });

  it("holds output while the screen is far behind, writes it joined, and drops it on attaching again", async () => {
    const { channel, screen } = await attached();
    channel.send(SCREEN_AHEAD_BYTES);
    for (let i = 0; i < 5; i += 1) channel.send(30_000);
    expect(screen.writes).toEqual([SCREEN_AHEAD_BYTES]);
    screen.finishWrites();
    expect(screen.writes).toEqual([SCREEN_AHEAD_BYTES, 60_000, 60_000, 30_000]);
    for (let i = 0; i < 3; i += 1) channel.send(30_000);
    channel.acks[0]!.resolve(false);
    await settle();
    expect(screen.resets).toBe(1);
    screen.finishWrites();
    channel.send(0);
    channel.send(10);
    expect(screen.writes).toEqual([SCREEN_AHEAD_BYTES, 60_000, 60_000, 30_000, 10]);
    expect(channel.log).toEqual(["attach trm_1", "ack att_1 131072", "detach att_1", "attach trm_1"]);
  });

  it("ignores a failed acknowledgement and keeps streaming", async () => {
    const { channel, screen } = await attached();
    channel.send(ACK_EVERY_BYTES);
    screen.finishWrites();
    channel.acks[0]!.reject(new Error("gone"));
    await settle();
    expect(channel.log).toEqual(["attach trm_1", "ack att_1 65536"]);
    expect(screen.resets).toBe(0);
  });

  it("tells what happened when there is nothing to attach to", async () => {
    const ended = start(false);
    ended.channel.send(2000);
    ended.screen.finishWrites();
    ended.channel.attaches[0]!.resolve(null);
    await settle();
    expect(ended.screen.writes).toEqual([2000, HIDE_CURSOR, ENDED_BEFORE_START]);

    const failed = start();
    failed.channel.attaches[0]!.reject({ category: "terminal", code: "not_found", message: "No such terminal.", retryable: false });
    await settle();
    expect(failed.screen.writes).toEqual(["\r\nNo such terminal.\r\n"]);
  });

  it("sends input in order, one call at a time, in 8,192-unit pieces, and goes on after a failed write", async () => {
    const { channel, screen, session, state } = start();
    channel.send(0);
    screen.finishWrites();
    session.input("a".repeat(20_000));
    session.input("b");
    session.input("c");
    await settle();
    expect(channel.writes.map((w) => w.length)).toEqual([8192]);
    channel.writeAnswers[0]!.resolve();
    await settle();
    channel.writeAnswers[1]!.resolve();
    await settle();
    channel.writeAnswers[2]!.reject({ category: "terminal", code: "closed", message: "closed", retryable: false });
    await settle();
    expect(channel.writes.map((w) => w.length)).toEqual([8192, 8192, 3616, 2]);
    expect(channel.writes[3]).toBe("bc");
    channel.writeAnswers[3]!.resolve();
    await settle();
    state.running = false;
    session.input("ignored");
    await settle();
    expect(channel.writes).toHaveLength(4);
  });

  it("holds a paste that fills the shell's input queue until the shell reads, with later typing behind it", async () => {
    vi.useFakeTimers();
    try {
      // A host whose queue takes 4 pieces and a shell that starts reading after a second.
      const queue: string[] = [];
      const received: string[] = [];
      let calls = 0;
      let reading = false;
      setInterval(() => reading && queue.length > 0 && received.push(queue.shift()!), 5);
      setTimeout(() => (reading = true), 1000);
      const client = new ApiClient(
        new FakeTransport({
          terminal_write: (args) => {
            calls += 1;
            if (queue.length >= 4) throw { category: "terminal", code: "terminal_busy", message: "Busy.", retryable: true };
            queue.push(args.data as string);
            return null;
          },
        }),
      );
      const channel: TerminalChannel = {
        attachTerminal: async () => "att_1",
        detachTerminal: async () => {},
        ackTerminal: async () => true,
        writeTerminal: (id, text, keepWaiting) => client.writeTerminal(id, text, keepWaiting),
      };
      const screen = new FakeScreen();
      const session = new TerminalSession("trm_1", channel, screen, { isRunning: () => true });
      session.attach();
      const paste = Array.from({ length: 2000 }, (_, n) => `line ${n} ${"x".repeat(n % 97)}\n`).join("");
      expect(paste.length).toBeGreaterThan(8 * 8192);
      session.input(paste);
      await vi.advanceTimersByTimeAsync(100);
      session.input("typed");
      await vi.advanceTimersByTimeAsync(10_000);
      expect(received.join("")).toBe(paste + "typed");

      // A view closed while its shell reads nothing stops sending.
      reading = false;
      const stuck = new TerminalSession("trm_2", channel, screen, { isRunning: () => true });
      queue.push("a", "b", "c", "d");
      stuck.input("waits");
      await vi.advanceTimersByTimeAsync(1000);
      stuck.close();
      await vi.advanceTimersByTimeAsync(1000);
      const after = calls;
      await vi.advanceTimersByTimeAsync(5000);
      expect(calls).toBe(after);
    } finally {
      vi.useRealTimers();
    }
  });

  it("detaches on close and drops later output", async () => {
    const { channel, screen, session } = start();
    channel.attaches[0]!.resolve("att_1");
    await settle();
    session.close();
    channel.send(10);
    expect(channel.log).toEqual(["attach trm_1", "detach att_1"]);
    expect(screen.writes).toEqual([]);
    const late = start();
    late.session.close();
    late.channel.attaches[0]!.resolve("att_9");
    await settle();
    expect(late.channel.log).toEqual(["attach trm_1", "detach att_9"]);
  });
});

describe("terminal labels and states", () => {
  it("numbers repeated titles in list order", () => {
    const labels = terminalLabels([
      { id: "1", title: "pwsh" },
      { id: "2", title: "bash" },
      { id: "3", title: "pwsh" },
      { id: "4", title: "pwsh" },
    ]);
    expect([...labels.values()]).toEqual(["pwsh", "bash", "pwsh (2)", "pwsh (3)"]);
  });

  it("words each status and picks its tone", () => {
    const cases: [string, number | null, string, string][] = [
      ["running", null, "Running", "live"],
      ["exited", 0, "Exited", "idle"],
      ["exited", null, "Exited", "idle"],
      ["exited", 2, "Exited with code 2", "danger"],
      ["ended_by_app", null, "Ended when Zephalt closed", "idle"],
    ];
    for (const [status, exitCode, text, tone] of cases) {
      const t = { status: status as never, exitCode };
      expect([terminalStatusText(t), terminalTone(t)]).toEqual([text, tone]);
    }
  });

  it("chooses the active terminal from the local pick, the stored one, then the first", () => {
    const listed = [{ id: "a" }, { id: "b" }, { id: "c" }];
    const cases: [string | null, { workspaceId: string; terminalId: string } | null, string | null][] = [
      ["b", { workspaceId: "w1", terminalId: "c" }, "c"],
      ["b", { workspaceId: "w2", terminalId: "c" }, "b"],
      ["b", { workspaceId: "w1", terminalId: "gone" }, "b"],
      ["gone", null, "a"],
      [null, null, "a"],
    ];
    for (const [stored, selection, expected] of cases) {
      expect(activeTerminalId({ id: "w1", activeTerminalId: stored }, listed, selection)).toBe(expected);
    }
    expect(activeTerminalId({ id: "w1", activeTerminalId: null }, [], null)).toBeNull();
  });
});
