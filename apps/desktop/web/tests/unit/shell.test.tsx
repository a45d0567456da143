import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { codeViewKey, isNewTerminalKey, isPaletteKey, isSidebarKey, terminalLeavesKey } from "../../src/app/keys";
import { NavigationProvider, useNavigation } from "../../src/app/Navigation";
import { buildText } from "../../src/app/surfaces";
import { ApiClient } from "../../src/lib/ipc/client";
import { RuntimeProvider } from "../../src/runtime/RuntimeProvider";
import { ToastProvider } from "../../src/ui/Toast";
import { approvalRequest, SETTINGS } from "./fakes";
import { infoFor, mountShell, quietCore, workspace } from "./shell";

const sidebar = () => screen.getByRole("navigation", { name: "Primary" });
const mainSurface = () => document.getElementById("main")!.getAttribute("data-surface");

describe("navigation follows the surfaces the core reports", () => {
  it("hides the gated surfaces outside development builds", async () => {
    mountShell(quietCore(), infoFor("beta"));
    const nav = sidebar();
    const names = within(nav)
      .getAllByRole("button")
      .map((b) => b.getAttribute("aria-label") ?? b.textContent);
    for (const shown of ["Dashboard", "Code", "Threads", "Providers", "Settings"]) expect(names).toContain(shown);
    for (const hidden of ["Tobrenix", "Agents", "Memory"]) expect(names).not.toContain(hidden);
    expect(within(nav).queryByText("In development")).toBeNull();
    fireEvent.click(within(nav).getByRole("button", { name: "Threads" }));
    expect(mainSurface()).toBe("threads");
    expect(within(nav).getByRole("button", { name: "Threads" }).getAttribute("aria-current")).toBe("page");
  });

  it("ignores a move to a surface that is not visible", () => {
    let navigation: ReturnType<typeof useNavigation> | undefined;
    const Probe = () => {
      navigation = useNavigation();
      return null;
    };
    render(
      <ToastProvider>
        <RuntimeProvider client={new ApiClient(quietCore())} info={infoFor("stable")} settings={SETTINGS}>
          <NavigationProvider>
            <Probe />
          </NavigationProvider>
        </RuntimeProvider>
      </ToastProvider>,
    );
    for (const [target, expected] of [
      ["agents", "dashboard"],
      ["nowhere", "dashboard"],
      ["providers", "providers"],
      ["tobrenix", "providers"],
    ] as const) {
      act(() => navigation!.navigate(target));
      expect(navigation!.current, target).toBe(expected);
    }
  });

  it("lists gated surfaces under In development in development builds and opens their page", async () => {
    mountShell(quietCore(), infoFor("development"));
    const group = within(sidebar()).getByRole("group", { name: "In development" });
    expect(
      within(group)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Tobrenix", "Agents", "Missions", "Automations", "Skills", "Plugins", "Memory"]);
    fireEvent.click(within(group).getByRole("button", { name: "Agents" }));
    expect(screen.getByRole("heading", { level: 1, name: "Agents" })).toBeTruthy();
    expect(screen.getByText("Not available in this build")).toBeTruthy();
    expect(screen.getByText("Builds on: Threads and permissions. Nothing on this page runs yet.")).toBeTruthy();
  });
});

describe("workspace switcher", () => {
  it("switches workspace from the collapsed sidebar, then shows Code with the focus in the main area", async () => {
    const here = workspace("w1", "alpha");
    let active = here;
    const transport = quietCore({
      workspace_list: () => [here, workspace("w2", "beta"), workspace("w3", "gone", false)],
      workspace_active: () => active,
      workspace_activate: (args) => {
        active = workspace(args.workspaceId as string, "beta");
        return active;
      },
    });
    mountShell(transport, infoFor("stable"), { ...SETTINGS, sidebarCollapsed: true });
    const trigger = await within(sidebar()).findByRole("button", { name: "Workspace: alpha" });
    await waitFor(() => expect(trigger.hasAttribute("disabled")).toBe(false));
    fireEvent.keyDown(trigger, { key: "Enter" });
    const menu = await screen.findByRole("menu");
    expect(
      within(menu)
        .getAllByRole("menuitemradio")
        .map((i) => [i.textContent, i.getAttribute("aria-checked")]),
    ).toEqual([
      ["alpha~/alpha", "true"],
      ["beta~/beta", "false"],
      ["goneFolder not found", "false"],
    ]);
    fireEvent.click(within(menu).getByRole("menuitemradio", { name: /beta/ }));
    await waitFor(() => expect(mainSurface()).toBe("code"));
    expect(document.activeElement?.id).toBe("main");
    await within(sidebar()).findByRole("button", { name: "Workspace: beta" });
  });
});

describe("sidebar footer", () => {
  it("caps the approvals badge at 99+ and names the real count", async () => {
    const many = Array.from({ length: 150 }, (_, i) => approvalRequest(`apr_${i}`));
    mountShell(quietCore({ approval_list: () => many }));
    const entry = await within(sidebar()).findByRole("button", { name: "Approvals, 150 waiting" });
    expect(entry.textContent).toContain("99+");
  });

  it("says none are waiting with an empty list", async () => {
    mountShell(quietCore());
    await within(sidebar()).findByRole("button", { name: "Approvals, none waiting" });
  });

  it("shows the Bypass notice only in bypass and leads to Settings", async () => {
    mountShell(quietCore({ permission_settings_get: () => ({ defaultMode: "bypass", defaultProfileId: null }) }));
    const notice = await within(sidebar()).findByRole("button", { name: "Bypass is on for new threads. Open permission settings" });
    fireEvent.click(notice);
    expect(mainSurface()).toBe("settings");
  });

  it("shows the build text by channel", () => {
    expect(
      [
        ["stable", "0.1.1"],
        ["beta", "0.1.1"],
        ["development", "0.2.0"],
      ].map(([channel, version]) => buildText({ channel: channel!, version: version! })),
    ).toEqual(["Version 0.1.1", "Beta build 0.1.1", "Development build 0.2.0"]);
  });
});

async function openPalette() {
  fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true });
  return screen.findByRole("dialog", { name: "Command palette" });
}

function paletteGroups(dialog: HTMLElement): Record<string, string[]> {
  const groups: Record<string, string[]> = {};
  for (const group of dialog.querySelectorAll("[cmdk-group]")) {
    const heading = group.querySelector("[cmdk-group-heading]")!.textContent!;
    groups[heading] = [...group.querySelectorAll("[cmdk-item]")].map((item) => item.textContent!);
  }
  return groups;
}

describe("command palette", () => {
  it("offers no new terminal without a workspace, and the shortcut then opens the folder picker", async () => {
    const transport = quietCore({ workspace_open_dialog: () => null });
    mountShell(transport);
    await waitFor(() => expect(transport.commands()).toContain("shells_list"));
    const groups = paletteGroups(await openPalette());
    expect(groups["Code"]).toEqual(["Open folder…"]);
    expect(groups["Appearance"]).toEqual([
      "Use system theme",
      "Use light theme",
      "Use dark themeCurrent",
      "Use compact density",
      "Collapse sidebarCtrl B",
    ]);
    expect(groups["Go to"]).toEqual(["Dashboard", "Code", "Threads", "Providers", "Settings"]);
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.keyDown(window, { key: "~", code: "Backquote", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(transport.commands()).toContain("workspace_open_dialog"));
    expect(mainSurface()).toBe("code");
  });

  it("offers switching only to other workspaces whose folder exists", async () => {
    const here = workspace("w1", "alpha");
    mountShell(
      quietCore({
        workspace_list: () => [here, workspace("w2", "beta"), workspace("w3", "gone", false)],
        workspace_active: () => here,
      }),
    );
    await within(sidebar()).findByText("alpha");
    const groups = paletteGroups(await openPalette());
    expect(groups["Code"]).toEqual(["New terminalCtrl Shift `", "Open folder…", "Switch to beta"]);
    expect(groups["Threads"]).toEqual(["New thread", "Search threads"]);
  });

  it("starts a terminal of the default shell at the last size and goes to Code", async () => {
    const here = workspace("w1", "alpha");
    const transport = quietCore({
      workspace_list: () => [here],
      workspace_active: () => here,
      terminal_create: () => ({ id: "t1" }),
      terminal_set_active: () => null,
    });
    mountShell(transport);
    await within(sidebar()).findByText("alpha");
    const dialog = await openPalette();
    fireEvent.click([...dialog.querySelectorAll("[cmdk-item]")].find((i) => i.textContent!.startsWith("New terminal"))!);
    await waitFor(() =>
      expect(transport.calls.find((c) => c.cmd === "terminal_create")?.args).toEqual({
        workspaceId: "w1",
        shellId: null,
        cols: 120,
        rows: 30,
      }),
    );
    expect(mainSurface()).toBe("code");
  });

  it("closes before running the chosen item", async () => {
    const transport = quietCore();
    mountShell(transport);
    const dialog = await openPalette();
    const item = [...dialog.querySelectorAll("[cmdk-item]")].find((i) => i.textContent === "Use light theme")!;
    fireEvent.click(item);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull());
    await waitFor(() => expect(transport.calls.find((c) => c.cmd === "settings_update")?.args).toEqual({ patch: { theme: "light" } }));
  });
});

describe("shortcut routing", () => {
  const key = (init: Partial<KeyboardEvent>) =>
    ({ key: "", code: "", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...init }) as KeyboardEvent;

  it("matches each shortcut only with its exact modifiers", () => {
    const cases: [Partial<KeyboardEvent>, string][] = [
      [{ key: "k", ctrlKey: true }, "palette"],
      [{ key: "K", ctrlKey: true, shiftKey: true }, "none"],
      [{ key: "k", ctrlKey: true, altKey: true }, "none"],
      [{ key: "b", ctrlKey: true }, "sidebar"],
      [{ key: "~", code: "Backquote", ctrlKey: true, shiftKey: true }, "terminal"],
      [{ key: "~", code: "Backquote", ctrlKey: true, shiftKey: true, altKey: true }, "none"],
      [{ key: "`", code: "Backquote", ctrlKey: true }, "none"],
    ];
    for (const [init, expected] of cases) {
      const e = key(init);
      const got = isPaletteKey(e) ? "palette" : isSidebarKey(e) ? "sidebar" : isNewTerminalKey(e) ? "terminal" : "none";
      expect(got, JSON.stringify(init)).toBe(expected);
    }
  });

  it("leaves only the page's shortcuts and copy and paste out of a focused terminal", () => {
    const cases: [Partial<KeyboardEvent>, boolean, boolean][] = [
      [{ key: "c", code: "KeyC", ctrlKey: true }, false, false],
      [{ key: "c", code: "KeyC", ctrlKey: true }, true, true],
      [{ key: "C", code: "KeyC", ctrlKey: true, shiftKey: true }, false, true],
      [{ key: "v", code: "KeyV", ctrlKey: true }, false, true],
      [{ key: "k", code: "KeyK", ctrlKey: true }, false, false],
      [{ key: "b", code: "KeyB", ctrlKey: true }, false, false],
      [{ key: "Tab", code: "Tab", ctrlKey: true }, false, true],
      [{ key: "Tab", code: "Tab", ctrlKey: true, shiftKey: true }, false, true],
      [{ key: "W", code: "KeyW", ctrlKey: true, shiftKey: true }, false, true],
      [{ key: "w", code: "KeyW", ctrlKey: true }, false, false],
      [{ key: "E", code: "KeyE", ctrlKey: true, shiftKey: true }, false, true],
      [{ key: "~", code: "Backquote", ctrlKey: true, shiftKey: true }, false, true],
      [{ key: "d", code: "KeyD", ctrlKey: true }, false, false],
      [{ key: "Tab", code: "Tab" }, false, false],
    ];
    for (const [init, selection, leaves] of cases) expect(terminalLeavesKey(key(init), selection), JSON.stringify(init)).toBe(leaves);
    expect(codeViewKey(key({ key: "Tab", ctrlKey: true, altKey: true }))).toBeNull();
  });
});
