import { act, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { ApiClient } from "../../src/lib/ipc/client";
import type { Settings } from "../../src/lib/ipc/types";
import { RuntimeProvider, useRuntime, type RuntimeValue } from "../../src/runtime/RuntimeProvider";
import { useEvents } from "../../src/runtime/useEvents";
import { ToastProvider } from "../../src/ui/Toast";
import { deferred, event, FakeTransport, INFO, SETTINGS } from "./fakes";

let runtime: RuntimeValue;
let feedView: ReturnType<typeof useEvents>;
function Probe() {
  runtime = useRuntime();
  feedView = useEvents();
  return <p data-testid="theme">{runtime.settings.theme}</p>;
}

function mount(transport: FakeTransport) {
  render(
    <ToastProvider>
      <RuntimeProvider client={new ApiClient(transport)} info={INFO} settings={SETTINGS}>
        <Probe />
      </RuntimeProvider>
    </ToastProvider>,
  );
}

const shownTheme = () => screen.getByTestId("theme").textContent;

describe("settings updates", () => {
  it("shows the newest choice at once and ends in the stored settings", async () => {
    const answers = [deferred<Settings>(), deferred<Settings>()];
    let n = 0;
    const transport = new FakeTransport({
      events_subscribe: () => 1,
      events_recent: () => [],
      settings_update: () => answers[n++]!.promise,
      settings_get: () => ({ ...SETTINGS, theme: "system" }),
    });
    mount(transport);
    let done: Promise<void>[] = [];
    act(() => {
      done = [runtime.updateSettings({ theme: "light" }), runtime.updateSettings({ theme: "system" })];
    });
    expect(shownTheme()).toBe("system");
    await act(async () => {
      answers[1]!.resolve({ ...SETTINGS, theme: "system" });
      answers[0]!.resolve({ ...SETTINGS, theme: "light" });
      await Promise.all(done);
    });
    expect(transport.commands().filter((c) => c === "settings_get")).toHaveLength(1);
    expect(shownTheme()).toBe("system");
  });

  it("says a failed update was not saved and returns to the stored settings", async () => {
    const transport = new FakeTransport({
      events_subscribe: () => 1,
      events_recent: () => [],
      settings_update: () => {
        throw { category: "database", code: "write_failed", message: "Disk full.", retryable: true };
      },
      settings_get: () => SETTINGS,
    });
    mount(transport);
    await act(() => runtime.updateSettings({ theme: "light" }));
    expect(shownTheme()).toBe("dark");
    expect(screen.getByText("Settings not saved")).toBeTruthy();
    expect(screen.getByText("Disk full.")).toBeTruthy();
  });
});

describe("settings stored by another caller", () => {
  it("reads the settings again after a new settings.changed event, and only then", async () => {
    let stored = SETTINGS;
    const transport = new FakeTransport({
      events_subscribe: () => 1,
      events_recent: () => [event(2, "settings.changed", { keys: ["appearance.motion"] }), event(1)],
      settings_get: () => stored,
    });
    mount(transport);
    await waitFor(() => expect(feedView.state).toBe("ready"));
    act(() => transport.eventListener!(event(3, "app.started")));
    expect(transport.commands()).not.toContain("settings_get");
    stored = { ...SETTINGS, theme: "light", motion: "reduced" };
    act(() => transport.eventListener!(event(4, "settings.changed", { keys: ["appearance.theme", "appearance.motion"] })));
    await waitFor(() => expect(runtime.settings).toEqual(stored));
    expect(transport.commands().filter((c) => c === "settings_get")).toHaveLength(1);
  });
});

describe("event feed loading", () => {
  it("holds an event delivered both live and in the history once, and marks a short history complete", async () => {
    const transport = new FakeTransport({ events_subscribe: () => 1 });
    transport.on("events_recent", () => {
      transport.eventListener!(event(3));
      return [event(3), event(2), event(1)];
    });
    mount(transport);
    await waitFor(() => expect(feedView.state).toBe("ready"));
    expect(feedView.events.map((e) => e.seq)).toEqual([3, 2, 1]);
    expect(feedView.reachedStart).toBe(true);
    await act(() => feedView.loadOlder());
    expect(transport.commands().filter((c) => c === "events_recent")).toHaveLength(1);
  });

  it("pages older events below the oldest held and reports a failed page", async () => {
    let page = 0;
    const transport = new FakeTransport({
      events_subscribe: () => 1,
      events_recent: (args) => {
        page += 1;
        if (page === 1) return Array.from({ length: 100 }, (_, i) => event(300 - i));
        expect(args).toEqual({ limit: 100, beforeSeq: 201 });
        if (page === 2) throw { category: "database", code: "busy", message: "Database busy.", retryable: true };
        return [event(200), event(199)];
      },
    });
    mount(transport);
    await waitFor(() => expect(feedView.state).toBe("ready"));
    expect(feedView.reachedStart).toBe(false);
    await act(() => feedView.loadOlder());
    expect(screen.getByText("Couldn't load older activity")).toBeTruthy();
    expect(feedView.events).toHaveLength(100);
    await act(() => feedView.loadOlder());
    expect(feedView.events).toHaveLength(102);
    expect(feedView.reachedStart).toBe(true);
  });

  it("shows a failed subscription as an error and subscribes anew on retry", async () => {
    let attempts = 0;
    const transport = new FakeTransport({
      events_subscribe: () => {
        attempts += 1;
        if (attempts === 1) throw { category: "internal", code: "core_unavailable", message: "No core.", retryable: true };
        return attempts;
      },
      events_recent: () => [event(1)],
      events_unsubscribe: () => true,
    });
    mount(transport);
    await waitFor(() => expect(feedView.state).toBe("error"));
    expect(feedView.error?.code).toBe("core_unavailable");
    act(() => feedView.retry());
    await waitFor(() => expect(feedView.state).toBe("ready"));
    expect(feedView.error).toBeNull();
    expect(feedView.events.map((e) => e.seq)).toEqual([1]);
  });
});

it("names its provider when used outside it", () => {
  const quiet = console.error;
  console.error = () => {};
  try {
    expect(() => render(<Probe />)).toThrow("useRuntime must be used inside <RuntimeProvider>");
  } finally {
    console.error = quiet;
  }
});
