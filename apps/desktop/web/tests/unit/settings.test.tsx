import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DIAGNOSTICS_RELOAD_MS, type DiagnosticsReport } from "../../src/app/diagnostics";
import { aboutVersion, osText, schemaText, secureStoreText } from "../../src/settings/labels";
import { SettingsPage } from "../../src/settings/SettingsPage";
import { event, type FakeTransport } from "./fakes";
import { infoFor, quietCore } from "./shell";
import { fakeClipboard, mountSurface } from "./surface";

function report(fields: Partial<DiagnosticsReport> = {}): DiagnosticsReport {
  return {
    app: { version: "0.1.1", channel: "beta" },
    os: { family: "linux", version: "6.1.0", arch: "x86_64" },
    uptimeMs: 5_000,
    startedAt: "2026-01-01T00:00:00Z",
    database: { schemaVersion: 4, latestSchemaVersion: 4, sizeBytes: 4096, eventCount: 12345, journalMode: "wal" },
    secureStore: { lastCheckedAt: null, lastCheckOk: null, backend: null },
    paths: { dataDir: "~/.local/share/dev.zephalt.app", logDir: "~/.local/share/dev.zephalt.app/logs" },
    ...fields,
  };
}

const row = (label: string) => screen.getByText(label, { selector: "dt" }).nextElementSibling!.textContent;

describe("diagnostics texts", () => {
  it.each([
    [osText({ family: "linux", version: "6.1", arch: "x86_64" }), "Linux 6.1, x86_64"],
    [osText({ family: "windows", version: "10.0.22631", arch: "x86_64" }), "Windows 10.0.22631, x86_64"],
    [osText({ family: "macos", version: "14.2", arch: "aarch64" }), "macOS 14.2, aarch64"],
    [osText({ family: "haiku", version: "1", arch: "x86" }), "haiku 1, x86"],
    [schemaText(report().database), "Version 4 of 4, WAL journal"],
    [schemaText({ ...report().database, schemaVersion: 3, journalMode: "delete" }), "Version 3 of 4, DELETE journal"],
    [secureStoreText(report().secureStore), "Not checked yet"],
    [aboutVersion({ version: "0.1.1", channel: "stable" }), "Version 0.1.1"],
    [aboutVersion({ version: "0.1.1", channel: "beta" }), "Version 0.1.1, beta build"],
  ])("%s", (got, expected) => {
    expect(got).toBe(expected);
  });

  it("writes the store's last check with its time and backend", () => {
    const at = "2026-03-04T05:06:07Z";
    const when = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" }).format(new Date(at));
    expect(secureStoreText({ lastCheckedAt: at, lastCheckOk: true, backend: "Secret Service" })).toBe(`Verified ${when}, Secret Service`);
    expect(secureStoreText({ lastCheckedAt: at, lastCheckOk: false, backend: null })).toBe(`Failed ${when}`);
  });
});

function diagnosticsCore(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}): FakeTransport {
  let current = report();
  const transport = quietCore({
    diagnostics_get: () => current,
    secure_store_check: () => {
      current = report({ secureStore: { lastCheckedAt: "2026-03-04T05:06:07Z", lastCheckOk: false, backend: "Secret Service" } });
      return { ok: false, backend: "Secret Service", message: "The keyring is locked." };
    },
    diagnostics_open_log_dir: () => {
      throw { category: "filesystem", code: "open_folder_failed", message: "Your system couldn't open that folder.", retryable: false };
    },
    ...overrides,
  });
  return transport;
}

const reads = (t: FakeTransport) => t.commands().filter((c) => c === "diagnostics_get").length;

describe("settings page", () => {
  afterEach(() => vi.useRealTimers());

  it("shows the diagnostics rows, the about line and the permission defaults", async () => {
    mountSurface(diagnosticsCore(), <SettingsPage />, infoFor("beta"));
    await screen.findByText("Version 4 of 4, WAL journal");
    expect(row("Version")).toBe("0.1.1 (beta)");
    expect(row("Operating system")).toBe("Linux 6.1.0, x86_64");
    expect(row("Recorded events")).toBe(new Intl.NumberFormat().format(12345));
    expect(row("Credential store")).toBe("Not checked yet");
    expect(row("Data folder")).toBe("~/.local/share/dev.zephalt.app");
    expect(screen.getByText("Version 0.1.1, beta build")).toBeTruthy();
    expect(screen.getByRole("radiogroup", { name: "Theme" })).toBeTruthy();
    expect(screen.getByRole("region", { name: "Permissions" })).toBeTruthy();
  });

  it("a failed credential-store check toasts the core's message and the row follows its event", async () => {
    const transport = diagnosticsCore();
    mountSurface(transport, <SettingsPage />);
    await screen.findByText("Not checked yet");
    fireEvent.click(screen.getByRole("button", { name: "Check credential store" }));
    await screen.findByText("Credential store check failed");
    expect(screen.getByText("The keyring is locked.")).toBeTruthy();
    act(() => transport.eventListener!(event(7, "secure_store.checked", { ok: false })));
    await waitFor(() => expect(row("Credential store")).toMatch(/^Failed .+, Secret Service$/));
  });

  it("reads the diagnostics once per burst of events", async () => {
    const transport = diagnosticsCore();
    mountSurface(transport, <SettingsPage />);
    await screen.findByText("Not checked yet");
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    const before = reads(transport);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => {
      for (let seq = 1; seq <= 5; seq++) transport.eventListener!(event(seq, "thread.message_added"));
    });
    act(() => void vi.advanceTimersByTime(DIAGNOSTICS_RELOAD_MS - 1));
    expect(reads(transport)).toBe(before);
    act(() => void vi.advanceTimersByTime(1));
    expect(reads(transport)).toBe(before + 1);
    act(() => void vi.advanceTimersByTime(10 * DIAGNOSTICS_RELOAD_MS));
    expect(reads(transport)).toBe(before + 1);
  });

  it("copies the report with its header and reports the open-logs failure", async () => {
    const written = fakeClipboard();
    mountSurface(diagnosticsCore(), <SettingsPage />);
    await screen.findByText("Not checked yet");
    fireEvent.click(screen.getByRole("button", { name: "Copy diagnostic report" }));
    await screen.findByText("Diagnostic report copied");
    const lines = written[0]!.split("\n");
    expect(lines.slice(0, 3)).toEqual([
      "Zephalt diagnostic report",
      "Contains build, OS and runtime health only. No project files, prompts or credentials.",
      "",
    ]);
    expect(lines.slice(3).join("\n")).toBe(JSON.stringify(report(), null, 2));
    fireEvent.click(screen.getByRole("button", { name: "Open logs folder" }));
    await screen.findByText("Couldn't open the logs folder");
  });

  it("keeps the rows when a later read fails and shows the error state when none arrived", async () => {
    let fail = false;
    const transport = diagnosticsCore({
      diagnostics_get: () => {
        if (fail) throw { category: "database", code: "database_busy", message: "The database is busy.", retryable: true };
        return report();
      },
    });
    const view = mountSurface(transport, <SettingsPage />);
    await screen.findByText("Version 4 of 4, WAL journal");
    fail = true;
    act(() => transport.eventListener!(event(3, "app.started")));
    await waitFor(() => expect(reads(transport)).toBe(2));
    expect(screen.getByText("Version 4 of 4, WAL journal")).toBeTruthy();
    view.unmount();

    mountSurface(transport, <SettingsPage />);
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("Diagnostics unavailable")).toBeTruthy();
    expect(within(alert).getByText("The database is busy.")).toBeTruthy();
    fail = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Try again" }));
    await screen.findByText("Version 4 of 4, WAL journal");
  });
});
