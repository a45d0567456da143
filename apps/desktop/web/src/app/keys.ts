// Keyboard shortcuts shared by the shell, the Code view and the terminals.

export const IS_APPLE = typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform ?? "");
export const MOD_HINT = IS_APPLE ? "⌘" : "Ctrl";
export const NEW_TERMINAL_HINT = "Ctrl Shift `";

type Keys = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

function modifier(e: Keys): boolean {
  return IS_APPLE ? e.metaKey : e.ctrlKey;
}

export function isPaletteKey(e: Keys): boolean {
  return modifier(e) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "k";
}

export function isSidebarKey(e: Keys): boolean {
  return modifier(e) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "b";
}

export function isNewTerminalKey(e: Keys): boolean {
  return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && e.code === "Backquote";
}

export type CodeViewKey = "next" | "previous" | "close" | "leave";

// Ctrl without Alt or Meta.
export function codeViewKey(e: Keys): CodeViewKey | null {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  if (e.key === "Tab") return e.shiftKey ? "previous" : "next";
  if (!e.shiftKey) return null;
  if (e.code === "KeyW") return "close";
  if (e.code === "KeyE") return "leave";
  return null;
}

// Keys a focused terminal leaves to the page: the Code-view and new-terminal shortcuts, and
// copy and paste. Everything else goes to the shell.
export function terminalLeavesKey(e: Keys, hasSelection: boolean): boolean {
  if (isNewTerminalKey(e) || codeViewKey(e) !== null) return true;
  if (!e.ctrlKey || e.altKey || e.metaKey) return false;
  const key = e.key.toLowerCase();
  if (key === "c") return e.shiftKey || hasSelection;
  if (key === "v") return !e.shiftKey;
  return false;
}
