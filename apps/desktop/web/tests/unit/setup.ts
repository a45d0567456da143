import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// A loaded machine can take long to get there; waiting ends as soon as the condition holds.
configure({ asyncUtilTimeout: 60_000 });

afterEach(() => cleanup());

// jsdom lacks what the command palette and menus measure with.
class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= NoResizeObserver as unknown as typeof ResizeObserver;
Element.prototype.scrollIntoView ??= function scrollIntoView() {};
// Nor does it draw; the terminal's colour helpers read no canvas then.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
// Nor does it lay anything out: every element reports a client area as tall as a window, so a
// windowed list (whose rows all measure 0) draws every row.
Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 800 });
