// What is typed and pasted into one run of a tab's shell. It belongs to the tab, not to the view
// that shows it: a view that goes away (another page, another workspace) leaves a paste going on
// until the shell has taken all of it. Only the tab's close, or the end of the shell, ends it.
import { normalizeIpcError } from "../lib/ipc/errors";

export interface TerminalWriter {
  // Sends the text in order, waiting for room in the shell's input queue while `keepWaiting`
  // holds; `sent` hears of each piece the shell's queue took (see ApiClient.writeTerminal).
  writeTerminal(terminalId: string, text: string, keepWaiting: () => boolean, sent?: (units: number) => void): Promise<void>;
}

// Input that did not reach the shell: `sent` of `total` characters of the text were sent, the
// rest and everything queued behind it was dropped.
export interface InputCut {
  terminalId: string;
  name: string;
  sent: number;
  total: number;
  why: "closed" | "ended" | "failed";
  message: string;
}

export class TerminalInput {
  private queued = "";
  private sending = false;
  private ended: "closed" | "ended" | null = null;

  constructor(
    readonly terminalId: string,
    // The start time of the run this input goes to; a restart makes a new run.
    readonly run: string | null,
    // What the user calls the tab, for telling of a cut.
    private readonly name: string,
    private readonly writer: TerminalWriter,
    private readonly onCut: (cut: InputCut) => void,
    private readonly onEnd: () => void = () => {},
  ) {}

  // Queues the text behind what waits; the queue goes out with one write at a time, its whole
  // content at once, so keystrokes reach the shell in order.
  input(text: string): void {
    if (text === "") return;
    if (this.ended !== null) {
      this.cut(0, text.length, this.ended, "");
      return;
    }
    this.queued += text;
    this.flush();
  }

  // The tab was closed, or its shell ended (a restart replaces the run): what waits is not sent,
  // and that is said.
  close(why: "closed" | "ended" = "closed"): void {
    if (this.ended !== null) return;
    this.end(why);
    if (!this.sending) this.dropQueued();
  }

  private end(why: "closed" | "ended"): void {
    this.ended = why;
    this.onEnd();
  }

  private flush(): void {
    if (this.sending || this.ended !== null || this.queued === "") return;
    const text = this.queued;
    this.queued = "";
    this.sending = true;
    let sent = 0;
    this.writer
      .writeTerminal(
        this.terminalId,
        text,
        () => this.ended === null,
        (units) => (sent += units),
      )
      .then(
        () => {
          this.sending = false;
          if (this.ended !== null) this.dropQueued();
          else this.flush();
        },
        (failure) => {
          this.sending = false;
          const error = normalizeIpcError(failure);
          if (this.ended === null && error.code === "terminal_not_running") this.end("ended");
          // What was typed behind a cut text would reach the program as if the text ended where
          // it was cut: it goes too.
          const total = text.length + this.queued.length;
          this.queued = "";
          this.cut(sent, total, this.ended ?? "failed", error.message);
        },
      );
  }

  private dropQueued(): void {
    if (this.queued === "") return;
    const total = this.queued.length;
    this.queued = "";
    this.cut(0, total, this.ended ?? "closed", "");
  }

  private cut(sent: number, total: number, why: InputCut["why"], message: string): void {
    this.onCut({ terminalId: this.terminalId, name: this.name, sent, total, why, message });
  }
}

// The input of every open tab of the page, one per run, kept as long as the page.
export class TerminalInputs {
  private readonly inputs = new Map<string, TerminalInput>();

  constructor(
    private readonly writer: TerminalWriter,
    private readonly onCut: (cut: InputCut) => void,
  ) {}

  // The input of this run of the tab; the input of an earlier run is ended first.
  forRun(terminalId: string, run: string | null, name: string): TerminalInput {
    const current = this.inputs.get(terminalId);
    if (current !== undefined && current.run === run) return current;
    current?.close("ended");
    const made: TerminalInput = new TerminalInput(terminalId, run, name, this.writer, this.onCut, () => {
      if (this.inputs.get(terminalId) === made) this.inputs.delete(terminalId);
    });
    this.inputs.set(terminalId, made);
    return made;
  }

  // The tab is closed ("closed"), or its ended run is being replaced ("ended").
  close(terminalId: string, why: "closed" | "ended"): void {
    this.inputs.get(terminalId)?.close(why);
  }
}

// How a cut is told: a toast, seen from any page.
export function cutNotice(cut: InputCut): { title: string; description: string } {
  const count = (n: number) => n.toLocaleString("en-US");
  const reached = `${count(cut.sent)} of ${count(cut.total)} characters reached ${cut.name}`;
  const description =
    cut.why === "closed"
      ? `${reached} before the terminal was closed. The rest wasn't sent.`
      : cut.why === "ended"
        ? `${reached} before its shell ended. The rest wasn't sent.`
        : `${reached}. The rest wasn't sent: ${cut.message}`;
  return { title: "Some input wasn't sent", description };
}
