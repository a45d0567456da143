import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BootGate } from "../../src/boot/BootGate";
import { RECORD_STATE_EVENT } from "../../src/host/core";
import { FakeTransport, INFO, SETTINGS } from "./fakes";

const schemaTooNew = {
  category: "database",
  code: "schema_too_new",
  message: "The database was written by a newer Zephalt.",
  retryable: false,
};

function setVisibility(state: "hidden" | "visible") {
  Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
}

function host(transport: FakeTransport) {
  return () => Promise.resolve(transport);
}

describe("BootGate", () => {
  beforeEach(() => {
    setVisibility("visible");
    for (const name of ["data-theme", "data-density", "data-motion"]) document.documentElement.removeAttribute(name);
    document.documentElement.setAttribute("data-theme", "dark");
  });
  afterEach(() => vi.restoreAllMocks());

  it("shows the start-up error, reads no settings and still shows the window while hidden", async () => {
    setVisibility("hidden");
    const frame = vi.spyOn(window, "requestAnimationFrame");
    const transport = new FakeTransport({
      boot: () => ({ info: INFO, startupError: schemaTooNew }),
      window_ready: () => null,
    });
    render(<BootGate load={host(transport)} />);
    expect(await screen.findByRole("heading", { level: 1, name: "Zephalt couldn't start" })).toBeTruthy();
    expect(screen.getByText("database/schema_too_new")).toBeTruthy();
    expect(screen.getByText("The database was written by a newer Zephalt.")).toBeTruthy();
    expect(screen.getByText("Zephalt 0.1.1 (stable)")).toBeTruthy();
    await waitFor(() => expect(transport.commands()).toEqual(["boot", "window_ready"]));
    expect(frame).not.toHaveBeenCalled();
  });

  it("opens the data folder from the failure screen and says when that failed", async () => {
    let fail = true;
    const transport = new FakeTransport({
      boot: () => ({ info: INFO, startupError: schemaTooNew }),
      window_ready: () => null,
      diagnostics_open_data_dir: () => {
        if (fail) throw { category: "filesystem", code: "open_failed", message: "No file manager.", retryable: false };
        return null;
      },
    });
    render(<BootGate load={host(transport)} />);
    fireEvent.click(await screen.findByRole("button", { name: "Open data folder" }));
    expect((await screen.findByText("No file manager.")).getAttribute("role")).toBe("alert");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Open data folder" }));
    await waitFor(() => expect(screen.queryByText("No file manager.")).toBeNull());
  });

  it("shows a full disk at start with its own text and code", async () => {
    const diskFull = {
      category: "database",
      code: "disk_full",
      message: "The disk that holds Zephalt's data is full. Free some space, then try again.",
      retryable: true,
    };
    const transport = new FakeTransport({ boot: () => ({ info: INFO, startupError: diskFull }), window_ready: () => null });
    render(<BootGate load={host(transport)} />);
    expect(await screen.findByRole("heading", { level: 1, name: "Zephalt couldn't start" })).toBeTruthy();
    expect(screen.getByText("database/disk_full")).toBeTruthy();
    expect(screen.getByText(diskFull.message)).toBeTruthy();
  });

  // A command's database_error makes the gate ask boot again: the core that stopped writing (its
  // file damaged or moved away) reports it there; a refused row alone leaves the application up.
  it.each([
    { stopped: true, title: "a stopped core gives way to the failure screen" },
    { stopped: false, title: "a database_error of a core that still writes leaves the application up" },
  ])("$title", async ({ stopped }) => {
    const databaseError = {
      category: "database",
      code: "database_error",
      message: "Zephalt couldn't read or write its local database.",
      retryable: false,
    };
    let boots = 0;
    const transport = new FakeTransport({
      boot: () => ({ info: INFO, startupError: stopped && ++boots > 1 ? databaseError : null }),
      settings_get: () => SETTINGS,
      window_ready: () => null,
      events_subscribe: () => 7,
      events_recent: () => {
        throw databaseError;
      },
    });
    render(<BootGate load={host(transport)} />);
    await waitFor(() => expect(transport.commands().filter((c) => c === "boot")).toHaveLength(2));
    if (stopped) {
      expect(await screen.findByRole("heading", { level: 1, name: "Zephalt stopped" })).toBeTruthy();
      expect(screen.getByText("database/database_error")).toBeTruthy();
      expect(screen.getByText(databaseError.message)).toBeTruthy();
    } else {
      expect(screen.getByRole("img", { name: "Zephalt" })).toBeTruthy();
      expect(screen.queryByRole("heading", { level: 1, name: /^Zephalt (stopped|couldn't start)$/ })).toBeNull();
    }
  });

  // A window that makes no calls hears it from the host.
  it("the host's word that the record changed makes the gate ask boot and show the stopped core", async () => {
    const databaseError = {
      category: "database",
      code: "database_error",
      message: "Zephalt stopped writing its database: the file was moved while in use.",
      retryable: false,
    };
    let stopped = false;
    const transport = new FakeTransport({
      boot: () => ({ info: INFO, startupError: stopped ? databaseError : null }),
      settings_get: () => SETTINGS,
      window_ready: () => null,
      events_subscribe: () => 7,
      events_recent: () => [],
    });
    render(<BootGate load={host(transport)} />);
    await waitFor(() => expect(transport.commands()).toContain("events_recent"));
    window.dispatchEvent(new CustomEvent(RECORD_STATE_EVENT));
    await waitFor(() => expect(transport.commands().filter((c) => c === "boot")).toHaveLength(2));
    expect(screen.queryByRole("heading", { level: 1, name: "Zephalt stopped" })).toBeNull();

    stopped = true;
    window.dispatchEvent(new CustomEvent(RECORD_STATE_EVENT));
    expect(await screen.findByRole("heading", { level: 1, name: "Zephalt stopped" })).toBeTruthy();
    expect(screen.getByText(databaseError.message)).toBeTruthy();
    expect(transport.commands().filter((c) => c === "boot")).toHaveLength(3);
  });

  it("says so and sends nothing outside the desktop host", async () => {
    render(<BootGate />);
    expect(await screen.findByRole("heading", { level: 1, name: "Open Zephalt from the desktop app" })).toBeTruthy();
    expect(screen.getByText("bash scripts/run")).toBeTruthy();
  });

  it("without the host library shows the failure with no button and sends nothing", async () => {
    const frame = vi.spyOn(window, "requestAnimationFrame");
    render(<BootGate load={() => Promise.reject(new TypeError("Failed to fetch dynamically imported module"))} />);
    expect(await screen.findByRole("heading", { level: 1, name: "Zephalt couldn't start" })).toBeTruthy();
    expect(screen.getByText("internal/ipc_rejected")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
    expect(frame).not.toHaveBeenCalled();
  });

  it("a failing boot command ends in the failure screen without version line", async () => {
    const transport = new FakeTransport({ window_ready: () => null });
    render(<BootGate load={host(transport)} />);
    expect(await screen.findByText("internal/command_unavailable")).toBeTruthy();
    expect(screen.queryByText(/^Zephalt 0/)).toBeNull();
    await waitFor(() => expect(transport.commands()).toEqual(["boot", "window_ready"]));
  });

  it("applies the settings before the application shows, then loads the feed and shows the window", async () => {
    let checkedAttributes = false;
    const transport = new FakeTransport({
      boot: () => ({ info: INFO, startupError: null }),
      settings_get: () => ({ ...SETTINGS, theme: "light", density: "compact", motion: "reduced" }),
      window_ready: () => {
        checkedAttributes = document.documentElement.getAttribute("data-theme") === "light";
        return null;
      },
      events_subscribe: () => 7,
      events_recent: () => [],
    });
    render(<BootGate load={host(transport)} />);
    await waitFor(() => expect(transport.commands()).toContain("window_ready"));
    const root = document.documentElement;
    expect(root.getAttribute("data-theme")).toBe("light");
    expect(root.getAttribute("data-density")).toBe("compact");
    expect(root.getAttribute("data-motion")).toBe("reduced");
    expect(checkedAttributes).toBe(true);
    expect(transport.nativeThemes).toEqual(["light"]);
    const commands = transport.commands();
    expect(commands.slice(0, 2)).toEqual(["boot", "settings_get"]);
    expect(commands.indexOf("events_subscribe")).toBeLessThan(commands.indexOf("events_recent"));
    expect(screen.getByRole("img", { name: "Zephalt" })).toBeTruthy();
  });
});

it("the entry refuses a page without its root element", async () => {
  document.body.innerHTML = "";
  await expect(import("../../src/main")).rejects.toThrow("Zephalt: #root element missing from index.html");
});
