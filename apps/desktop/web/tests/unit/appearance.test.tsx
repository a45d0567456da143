import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiClient } from "../../src/lib/ipc/client";
import type { Settings } from "../../src/lib/ipc/types";
import { applyAppearance } from "../../src/runtime/appearance";
import { AppearanceBinding } from "../../src/runtime/AppearanceBinding";
import { RuntimeProvider } from "../../src/runtime/RuntimeProvider";
import { useResolvedTheme } from "../../src/runtime/useResolvedTheme";
import { ToastProvider } from "../../src/ui/Toast";
import { FakeTransport, INFO, SETTINGS } from "./fakes";

const root = document.documentElement;

describe("appearance attributes", () => {
  it.each([
    [{ theme: "light", density: "compact", motion: "reduced" }, false, ["light", "compact", "reduced"]],
    [{ theme: "dark", density: "comfortable", motion: "full" }, false, ["dark", "comfortable", "full"]],
    [{ theme: "system", density: "comfortable", motion: "system" }, true, ["dark", "comfortable", null]],
    [{ theme: "system", density: "comfortable", motion: "system" }, false, ["light", "comfortable", null]],
  ] as const)("%j with a dark system %s", (settings, prefersDark, expected) => {
    root.setAttribute("data-motion", "full");
    applyAppearance({ ...SETTINGS, ...settings }, prefersDark);
    expect(["data-theme", "data-density", "data-motion"].map((a) => root.getAttribute(a))).toEqual(expected);
  });
});

// A colour-scheme query whose answer the test switches.
function fakeSystemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.spyOn(window, "matchMedia").mockImplementation(() => query as unknown as MediaQueryList);
  return (next: boolean) => {
    dark = next;
    for (const listener of listeners) listener();
  };
}

function ThemeProbe() {
  return <p data-testid="resolved">{useResolvedTheme()}</p>;
}

describe("the system theme", () => {
  afterEach(() => vi.restoreAllMocks());

  it("follows the system's switch without a reload, and the window frame follows the system", async () => {
    if (typeof window.matchMedia !== "function") window.matchMedia = () => ({}) as MediaQueryList;
    const switchSystem = fakeSystemScheme(true);
    const transport = new FakeTransport({ events_subscribe: () => 1, events_recent: () => [] });
    const settings: Settings = { ...SETTINGS, theme: "system" };
    render(
      <ToastProvider>
        <RuntimeProvider client={new ApiClient(transport)} info={INFO} settings={settings}>
          <AppearanceBinding>
            <ThemeProbe />
          </AppearanceBinding>
        </RuntimeProvider>
      </ToastProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("resolved").textContent).toBe("dark"));
    act(() => switchSystem(false));
    await waitFor(() => expect(screen.getByTestId("resolved").textContent).toBe("light"));
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(transport.nativeThemes).toEqual([null]);
  });
});
