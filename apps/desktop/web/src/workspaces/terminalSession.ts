// The stream between one terminal view and its shell: attach with replay, acknowledged flow
// control, and input handed to the tab's own queue (which outlives the view).
import { normalizeIpcError } from "../lib/ipc/errors";

export const ACK_EVERY_BYTES = 65_536;
// Live output handed to the screen and not yet written by it stays under this; the rest waits
// here and goes out in pieces of up to WRITE_PIECE_BYTES. A screen that falls behind so parses
// fewer, larger writes, and a fresh attachment drops the waiting output instead of parsing it
// before the replay that supersedes it.
export const SCREEN_AHEAD_BYTES = 131_072;
export const WRITE_PIECE_BYTES = 65_536;
export const ENDED_BEFORE_START = "\x1b[2mThis shell ended before Zephalt last started; its output isn't kept.\x1b[0m";
export const HIDE_CURSOR = "\x1b[?25l";

export interface TerminalScreen {
  write(data: Uint8Array | string, written?: () => void): void;
  reset(): void;
}

export interface TerminalChannel {
  attachTerminal(terminalId: string, onBytes: (bytes: Uint8Array) => void): Promise<string | null>;
  detachTerminal(attachmentId: string): Promise<void>;
  ackTerminal(attachmentId: string, bytes: number): Promise<boolean>;
}

// Where typed and pasted text goes: the tab's input (TerminalInput).
export interface InputSink {
  input(text: string): void;
}

export interface SessionHooks {
  isRunning(): boolean;
  // Called once an attachment exists, so the view can fit and report its size.
  attached?(): void;
}

export class TerminalSession {
  private generation = 0;
  private attachments = 0;
  private attachmentId: string | null = null;
  private unacknowledged = 0;
  private replaying = false;
  private closed = false;
  private held = "";
  private waiting: Uint8Array[] = [];
  private ahead = 0;

  constructor(
    private readonly terminalId: string,
    private readonly channel: TerminalChannel,
    private readonly screen: TerminalScreen,
    private readonly hooks: SessionHooks,
    private readonly sink: InputSink,
  ) {}

  get attachment(): string | null {
    return this.attachmentId;
  }

  attach(reset = false): void {
    const generation = ++this.generation;
    const first = this.attachments++ === 0;
    if (this.attachmentId !== null) void this.channel.detachTerminal(this.attachmentId).catch(() => {});
    this.attachmentId = null;
    this.unacknowledged = 0;
    this.replaying = false;
    this.release();
    this.waiting = [];
    this.ahead = 0;
    if (reset) this.screen.reset();
    let replay = true;
    const onBytes = (bytes: Uint8Array) => {
      if (generation !== this.generation || this.closed) return;
      if (replay) {
        replay = false;
        if (bytes.length === 0) return;
        this.replaying = true;
        this.screen.write(bytes, () => {
          if (generation !== this.generation || this.closed) return;
          this.replaying = false;
          if (!this.hooks.isRunning()) this.screen.write(HIDE_CURSOR);
          this.count(bytes.length);
          this.release();
        });
        return;
      }
      this.waiting.push(bytes);
      this.pump(generation);
    };
    this.channel.attachTerminal(this.terminalId, onBytes).then(
      (id) => {
        if (generation !== this.generation || this.closed) {
          if (id !== null) void this.channel.detachTerminal(id).catch(() => {});
          return;
        }
        this.attachmentId = id;
        this.count(0);
        if (id === null && first) this.screen.write(ENDED_BEFORE_START);
        this.hooks.attached?.();
      },
      (failure) => {
        if (generation !== this.generation || this.closed) return;
        this.screen.write(`\r\n${normalizeIpcError(failure).message}\r\n`);
      },
    );
  }

  // Hands waiting output to the screen while it is less than SCREEN_AHEAD_BYTES ahead.
  private pump(generation: number): void {
    while (this.ahead < SCREEN_AHEAD_BYTES && this.waiting.length > 0) {
      const piece = this.nextPiece();
      this.ahead += piece.length;
      this.screen.write(piece, () => {
        if (generation !== this.generation || this.closed) return;
        this.ahead -= piece.length;
        this.count(piece.length);
        this.pump(generation);
      });
    }
  }

  // The oldest waiting chunks joined up to WRITE_PIECE_BYTES (a larger chunk goes alone).
  private nextPiece(): Uint8Array {
    let size = this.waiting[0]!.length;
    let taken = 1;
    while (taken < this.waiting.length && size + this.waiting[taken]!.length <= WRITE_PIECE_BYTES) {
      size += this.waiting[taken]!.length;
      taken += 1;
    }
    if (taken === 1) return this.waiting.shift()!;
    const piece = new Uint8Array(size);
    let at = 0;
    for (const chunk of this.waiting.splice(0, taken)) {
      piece.set(chunk, at);
      at += chunk.length;
    }
    return piece;
  }

  // Written output is counted; past the threshold the count is acknowledged. A refused
  // acknowledgement means the core dropped this attachment: attach again from a clean screen.
  private count(bytes: number): void {
    this.unacknowledged += bytes;
    const id = this.attachmentId;
    if (id === null || this.unacknowledged < ACK_EVERY_BYTES) return;
    const total = this.unacknowledged;
    this.unacknowledged = 0;
    const generation = this.generation;
    this.channel.ackTerminal(id, total).then(
      (kept) => {
        if (!kept && generation === this.generation && !this.closed) this.attach(true);
      },
      () => {},
    );
  }

  // Keystrokes, pastes and raw input. Nothing is taken while the shell is not running; input
  // typed during a replay waits for its end, the rest goes to the tab's input at once.
  input(text: string): void {
    if (this.closed || !this.hooks.isRunning() || text === "") return;
    this.held += text;
    if (!this.replaying) this.release();
  }

  private release(): void {
    const text = this.held;
    this.held = "";
    if (text !== "") this.sink.input(text);
  }

  // What was typed during an unfinished replay still goes: the tab is open.
  close(): void {
    this.release();
    this.closed = true;
    this.waiting = [];
    this.generation += 1;
    if (this.attachmentId !== null) void this.channel.detachTerminal(this.attachmentId).catch(() => {});
    this.attachmentId = null;
  }
}
