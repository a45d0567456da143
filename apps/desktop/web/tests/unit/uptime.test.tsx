import { act, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { DiagnosticsReport } from "../../src/app/diagnostics";
import { nextDurationChange, RuntimeCard } from "../../src/dashboard/RuntimeCard";
import { formatDuration } from "../../src/lib/events/format";
import { quietCore } from "./shell";
import { mountSurface } from "./surface";

const STARTED = Date.parse("2026-03-01T10:00:00.000Z");

// Moves the fake clock on in half seconds, letting the page render after each.
async function advance(ms: number) {
  for (let left = ms; left > 0; left -= 500) await act(() => vi.advanceTimersByTimeAsync(Math.min(500, left)));
}

function report(uptimeMs: number, startedAt: string): DiagnosticsReport {
  return {
    app: { version: "0.1.1", channel: "stable" },
    os: { family: "linux", version: "6.1.0", arch: "x86_64" },
    uptimeMs,
    startedAt,
    database: { schemaVersion: 4, latestSchemaVersion: 4, sizeBytes: 4096, eventCount: 3, journalMode: "wal" },
    secureStore: { lastCheckedAt: null, lastCheckOk: null, backend: null },
    paths: { dataDir: "/data", logDir: "/data/logs" },
  };
}

describe("the core's running time", () => {
  afterEach(() => vi.useRealTimers());

  it("waits exactly until the shown text changes, at every kind of moment", () => {
    for (const ms of [0, 499, 500, 1_234, 58_999, 59_499, 59_500, 60_000, 89_499, 89_500, 3_599_000, 86_400_000]) {
      const wait = nextDurationChange(ms);
      expect(wait, String(ms)).toBeGreaterThan(0);
      expect(formatDuration(ms + wait - 1), String(ms)).toBe(formatDuration(ms));
      expect(formatDuration(ms + wait), String(ms)).not.toBe(formatDuration(ms));
    }
  });

  it.each([
    ["a start time it can read", new Date(STARTED).toISOString()],
    ["an unreadable start time, counted on from the report", "not a time"],
  ])("advances while the card is shown, with %s", async (_, startedAt) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(STARTED);
    mountSurface(quietCore({ diagnostics_get: () => report(0, startedAt), providers_list: () => [] }), <RuntimeCard />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const shown = () => screen.getByText(/^For /).textContent;
    expect(shown()).toBe("For 0 s");
    const steps: [number, string][] = [
      [1_000, "For 1 s"],
      [58_000, "For 59 s"],
      [1_000, "For 1 min"],
      [29_000, "For 1 min"],
      [1_000, "For 2 min"],
      [60 * 60_000, "For 1 h 2 min"],
    ];
    for (const [ms, text] of steps) {
      await advance(ms);
      expect(shown()).toBe(text);
    }
  });

  it("ticks no more often than its text changes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(STARTED + 120_000);
    const ticks: number[] = [];
    const schedule = globalThis.setTimeout;
    vi.spyOn(globalThis, "setTimeout").mockImplementation(((run: () => void, ms?: number) => {
      ticks.push(ms ?? 0);
      return schedule(run, ms);
    }) as typeof setTimeout);
    mountSurface(
      quietCore({ diagnostics_get: () => report(120_000, new Date(STARTED).toISOString()), providers_list: () => [] }),
      <RuntimeCard />,
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    ticks.length = 0;
    await advance(10 * 60_000);
    expect(screen.getByText(/^For /).textContent).toBe("For 12 min");
    // Other timers of the page may come and go; the card's own is a minute apart.
    expect(ticks.filter((ms) => ms > 1_000 && ms <= 60_000).length).toBeLessThanOrEqual(11);
    expect(ticks.filter((ms) => ms > 0 && ms <= 1_000)).toEqual([]);
  });
});
