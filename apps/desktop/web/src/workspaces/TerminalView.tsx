import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef } from "react";
import type { TerminalRecord } from "../lib/ipc/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { useResolvedTheme } from "../runtime/useResolvedTheme";
import { terminalLeavesKey } from "../app/keys";
import { HIDE_CURSOR, TerminalSession } from "./terminalSession";
import { monoFontFamily, TERMINAL_THEMES } from "./terminalTheme";
import { useWorkspaces } from "./WorkspaceProvider";
import styles from "./CodeView.module.css";

export const RESIZE_SETTLE_MS = 80;
// How long the cursor blinks after the last input or output (the desktop's usual blink timeout).
export const BLINK_IDLE_MS = 10_000;

export function isPlainAscii(data: string): boolean {
  for (let i = 0; i < data.length; i += 1) if (data.charCodeAt(i) >= 128) return false;
  return true;
}

// One live terminal: output streamed from the shell, keystrokes sent to it, size kept in step.
export function TerminalView({ terminal, label, shown }: { terminal: TerminalRecord; label: string; shown: boolean }) {
  const { client } = useRuntime();
  const { lastSize, focusRequest, inputs } = useWorkspaces();
  const theme = useResolvedTheme();
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const running = useRef(terminal.status === "running");
  running.current = terminal.status === "running";
  const sendSize = useRef<() => void>(() => {});
  const wakeBlink = useRef<() => void>(() => {});

  useEffect(() => {
    const element = host.current!;
    const xterm = new Terminal({
      fontFamily: monoFontFamily(),
      fontSize: 13,
      lineHeight: 1.25,
      cursorBlink: running.current,
      cursorStyle: "bar",
      cursorInactiveStyle: "outline",
      scrollback: 5000,
      minimumContrastRatio: 4.5,
      drawBoldTextInBrightColors: false,
      fontWeightBold: "600",
      theme: TERMINAL_THEMES[theme],
      macOptionIsMeta: true,
      disableStdin: !running.current,
    });
    const fit = new FitAddon();
    xterm.loadAddon(fit);
    xterm.open(element);
    xterm.textarea?.setAttribute("aria-label", `${label} terminal input`);
    term.current = xterm;

    const session = new TerminalSession(
      terminal.id,
      client,
      { write: (data, done) => xterm.write(data, done), reset: () => xterm.reset() },
      {
        isRunning: () => running.current,
        attached: () => {
          fitNow();
          if (session.attachment !== null) scheduleResize();
        },
      },
      // The tab's input, not the view's: a paste goes on after the view is gone.
      inputs.forRun(terminal.id, terminal.startedAt, label),
    );

    xterm.attachCustomKeyEventHandler((event) => {
      if (event.type !== "keydown") return true;
      if (!terminalLeavesKey(event, xterm.hasSelection())) return true;
      if (event.ctrlKey && event.key.toLowerCase() === "c" && xterm.hasSelection()) {
        void navigator.clipboard?.writeText(xterm.getSelection()).catch(() => {});
      }
      return false;
    });
    // The cursor blinks while the terminal is in use and holds still once nothing has been typed
    // or written for a while, as the desktop's text cursors do: every blink redraws the window.
    let blinkTimer: ReturnType<typeof setTimeout> | undefined;
    const wake = () => {
      clearTimeout(blinkTimer);
      if (!running.current) return;
      if (!xterm.options.cursorBlink) xterm.options.cursorBlink = true;
      blinkTimer = setTimeout(() => {
        xterm.options.cursorBlink = false;
      }, BLINK_IDLE_MS);
    };
    wakeBlink.current = wake;
    wake();
    xterm.textarea?.addEventListener("focus", wake);
    const written = xterm.onWriteParsed(wake);
    const typed = xterm.onData((data) => {
      wake();
      session.input(data);
    });
    const raw = xterm.onBinary((data) => {
      if (isPlainAscii(data)) session.input(data);
    });

    let resizeTimer: ReturnType<typeof setTimeout> | undefined;
    const scheduleResize = () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        if (running.current) void client.resizeTerminal(terminal.id, { cols: xterm.cols, rows: xterm.rows }).catch(() => {});
      }, RESIZE_SETTLE_MS);
    };
    sendSize.current = scheduleResize;
    const resized = xterm.onResize(({ cols, rows }) => {
      lastSize.cols = cols;
      lastSize.rows = rows;
      scheduleResize();
    });
    const fitNow = () => {
      if (element.clientWidth > 0 && element.clientHeight > 0) {
        try {
          fit.fit();
        } catch {
          // Not measurable yet; the next size change fits again.
        }
      }
    };
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(fitNow);
    });
    observer.observe(element);
    let disposed = false;
    void document.fonts?.load(`13px ${monoFontFamily()}`).then(
      () => {
        if (disposed) return;
        xterm.options.fontFamily = monoFontFamily();
        fitNow();
      },
      () => {},
    );

    session.attach();
    return () => {
      disposed = true;
      observer.disconnect();
      cancelAnimationFrame(frame);
      clearTimeout(resizeTimer);
      clearTimeout(blinkTimer);
      written.dispose();
      typed.dispose();
      raw.dispose();
      resized.dispose();
      session.close();
      xterm.dispose();
      term.current = null;
    };
    // The view is made again for a new terminal or a restart; the rest is followed below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [terminal.id, terminal.startedAt, client, inputs]);

  useEffect(() => {
    if (term.current !== null) term.current.options.theme = TERMINAL_THEMES[theme];
  }, [theme]);

  useEffect(() => {
    term.current?.textarea?.setAttribute("aria-label", `${label} terminal input`);
  }, [label]);

  const isRunning = terminal.status === "running";
  const first = useRef(true);
  useEffect(() => {
    const xterm = term.current;
    if (xterm === null) return;
    xterm.options.disableStdin = !isRunning;
    if (isRunning) wakeBlink.current();
    else xterm.options.cursorBlink = false;
    if (!isRunning && !first.current) xterm.write(HIDE_CURSOR);
    first.current = false;
  }, [isRunning]);

  const request = focusRequest?.terminalId === terminal.id ? focusRequest.n : 0;
  useEffect(() => {
    if (request === 0 || !shown) return;
    const frame = requestAnimationFrame(() => term.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [request, shown]);

  return <div ref={host} className={styles.terminal} data-terminal={terminal.id} />;
}
