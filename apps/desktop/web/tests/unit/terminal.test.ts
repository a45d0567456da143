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
import { cutNotice, TerminalInputs, type InputCut } from "../../src/workspaces/terminalInput";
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
  send(bytes: number, attachment = this.outputs.length - 1) {
    this.outputs[attachment]!(new Uint8Array(bytes));
  }
}

const settle = () => new Promise((done) => setTimeout(done, 0));

function start(running = true) {
  const channel = new FakeChannel();
  const screen = new FakeScreen();
  const state = { running };
  const cuts: InputCut[] = [];
  const inputs = new TerminalInputs(channel.client, (cut) => cuts.push(cut));
  const session = new TerminalSession("trm_1", channel, screen, { isRunning: () => state.running }, inputs.forRun("trm_1", "r1", "bash"));
  session.attach();
  return { channel, screen, session, state, cuts, inputs };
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

  it("sends input in order, one call at a time, in 8,192-unit pieces; a failed write drops what waits behind it and says so", async () => {
    const { channel, screen, session, state, cuts } = start();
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
    channel.writeAnswers[2]!.reject({ category: "terminal", code: "closed", message: "Closed.", retryable: false });
    await settle();
    expect(channel.writes.map((w) => w.length)).toEqual([8192, 8192, 3616]);
    expect(cuts).toEqual([{ terminalId: "trm_1", name: "bash", sent: 16_384, total: 20_002, why: "failed", message: "Closed." }]);
    session.input("d");
    await settle();
    expect(channel.writes.at(-1)).toBe("d");
    channel.writeAnswers[3]!.resolve();
    await settle();
    state.running = false;
    session.input("ignored");
    await settle();
    expect(channel.writes).toHaveLength(4);
    expect(cuts).toHaveLength(1);
  });

  it("holds a paste that fills the shell's input queue until the shell reads, with later typing behind it", async () => {
    vi.useFakeTimers();
    try {
      // A host whose queue takes 4 pieces per shell and shells that start reading after a second.
      const shells = new Map<string, { queue: string[]; received: string[]; reading: boolean; alive: boolean }>();
      const shell = (id: string, reads = true) => {
        const made = { queue: [] as string[], received: [] as string[], reading: false, alive: true };
        shells.set(id, made);
        if (reads) setTimeout(() => (made.reading = true), 1000);
        return made;
      };
      setInterval(() => {
        for (const s of shells.values()) if (s.reading && s.queue.length > 0) s.received.push(s.queue.shift()!);
      }, 5);
      let calls = 0;
      const client = new ApiClient(
        new FakeTransport({
          terminal_write: (args) => {
            calls += 1;
            const s = shells.get(args.terminalId as string)!;
            if (!s.alive)
              throw { category: "terminal", code: "terminal_not_running", message: "This terminal has ended.", retryable: false };
            if (s.queue.length >= 4) throw { category: "terminal", code: "terminal_busy", message: "Busy.", retryable: true };
            s.queue.push(args.data as string);
            return null;
          },
        }),
      );
      const channel: TerminalChannel = {
        attachTerminal: async () => "att_1",
        detachTerminal: async () => {},
        ackTerminal: async () => true,
      };
      const cuts: InputCut[] = [];
      const inputs = new TerminalInputs(client, (cut) => cuts.push(cut));
      // A view of the tab's run, as the Code view mounts one.
      const view = (id: string, run = "r1") => {
        const session = new TerminalSession(id, channel, new FakeScreen(), { isRunning: () => true }, inputs.forRun(id, run, id));
        session.attach();
        return session;
      };
      const paste = Array.from({ length: 2000 }, (_, n) => `line ${n} ${"x".repeat(n % 97)}\n`).join("");
      expect(paste.length).toBeGreaterThan(8 * 8192);

      // The view goes away mid-paste (another page is shown) and comes back: the paste goes on,
      // and a key typed in the new view arrives behind it.
      const first = shell("t1");
      const before = view("t1");
      before.input(paste);
      await vi.advanceTimersByTimeAsync(100);
      before.close();
      await vi.advanceTimersByTimeAsync(2000);
      const after = view("t1");
      after.input("\x04");
      await vi.advanceTimersByTimeAsync(10_000);
      expect(first.received.join("")).toBe(paste + "\x04");
      expect(cuts).toEqual([]);

      // A tab closed while its shell reads nothing stops sending, drops what is typed behind the
      // paste and says how much went.
      const stuck = shell("t2", false);
      stuck.queue.push("a", "b", "c");
      view("t2").input(paste);
      await vi.advanceTimersByTimeAsync(100);
      inputs.forRun("t2", "r1", "t2").input("typed");
      inputs.close("t2", "closed");
      await vi.advanceTimersByTimeAsync(1000);
      const settled = calls;
      await vi.advanceTimersByTimeAsync(5000);
      expect(calls).toBe(settled);
      expect(cuts).toEqual([{ terminalId: "t2", name: "t2", sent: 8192, total: paste.length + 5, why: "closed", message: "Busy." }]);

      // A shell that ends mid-paste: the rest is not sent, and neither is what follows it; the
      // tab's next run starts with an empty queue.
      cuts.length = 0;
      const ending = shell("t3");
      ending.queue.push("a", "b", "c");
      const ended = view("t3");
      ended.input(paste);
      await vi.advanceTimersByTimeAsync(100);
      ended.input("rest");
      ending.alive = false;
      await vi.advanceTimersByTimeAsync(1000);
      ended.input("late");
      expect(cuts).toEqual([
        { terminalId: "t3", name: "t3", sent: 8192, total: paste.length + 4, why: "ended", message: "This terminal has ended." },
        { terminalId: "t3", name: "t3", sent: 0, total: 4, why: "ended", message: "" },
      ]);
      ending.alive = true;
      view("t3", "r2").input("fresh");
      await vi.advanceTimersByTimeAsync(2000);
      expect(ending.received.join("")).toBe("abc" + paste.slice(0, 8192) + "fresh");
      expect(cutNotice(cuts[0]!)).toEqual({
        title: "Some input wasn't sent",
        description: `8,192 of ${(paste.length + 4).toLocaleString("en-US")} characters reached t3 before its shell ended. The rest wasn't sent.`,
      });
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
