import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { RECORD_STATE_EVENT } from "../../src/host/core";
import { event } from "./fakes";
import { mountShell, quietCore, workspace } from "./shell";

function terminal(id: string, title: string, status = "ended_by_app", exitCode: number | null = null) {
  return { id, workspaceId: "w1", shellId: "bash", title, position: 0, status, startedAt: "2026-01-01T00:00:00Z", endedAt: null, exitCode };
}

async function openCode() {
  fireEvent.click(within(screen.getByRole("navigation", { name: "Primary" })).getByRole("button", { name: "Code" }));
}

describe("Code view", () => {
  it("offers a folder and the recent workspaces when none is active", async () => {
    const transport = quietCore({
      workspace_list: () => [workspace("w1", "alpha"), workspace("w2", "gone", false)],
      workspace_activate: () => ({}),
      workspace_remove: () => ({}),
    });
    mountShell(transport);
    await openCode();
    await screen.findByRole("heading", { name: "Open a project folder" });
    const recent = screen.getByRole("region", { name: "Recent workspaces" });
    expect(
      within(recent)
        .getAllByRole("button", { name: /^Open / })
        .map((b) => b.getAttribute("aria-label")),
    ).toEqual(["Open alpha"]);
    expect(within(recent).getByText("Folder not found")).toBeTruthy();
    fireEvent.click(within(recent).getByRole("button", { name: "Remove gone from Zephalt" }));
    await screen.findByText("gone removed from Zephalt");
    expect(transport.calls.find((c) => c.cmd === "workspace_remove")?.args).toEqual({ workspaceId: "w2" });
  });

  it("shows a load failure with its code and loads again on request", async () => {
    let fail = true;
    const transport = quietCore({
      shells_list: () => {
        if (fail) throw { category: "database", code: "busy", message: "Database busy.", retryable: true };
        return [];
      },
    });
    mountShell(transport);
    await openCode();
    await screen.findByRole("heading", { name: "Workspaces couldn't load" });
    expect(screen.getByText("database/busy")).toBeTruthy();
    expect(screen.getByText("Database busy. Your folders are unchanged.")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByRole("heading", { name: "Open a project folder" });
  });

  it("says why a missing folder has no terminals", async () => {
    const gone = workspace("w1", "alpha", false);
    mountShell(quietCore({ workspace_list: () => [gone], workspace_active: () => gone }));
    await openCode();
    await screen.findByRole("heading", { name: "This folder can't be found" });
    expect(
      screen.getByText(
        "~/alpha was moved or deleted outside Zephalt. Terminals can't start until it's back. Removing the workspace only forgets it here.",
      ),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: "New terminal" }).hasAttribute("disabled")).toBe(true);
  });

  it("labels tabs, moves between them by keyboard and closes the active one to its neighbour", async () => {
    const here = { ...workspace("w1", "alpha"), activeTerminalId: "t2" };
    let terminals = [terminal("t1", "bash"), terminal("t2", "bash"), terminal("t3", "zsh", "ended_by_app")];
    const transport = quietCore({
      workspace_list: () => [here],
      workspace_active: () => here,
      terminal_list: () => terminals,
      terminal_set_active: () => null,
      terminal_close: (args) => {
        terminals = terminals.filter((t) => t.id !== args.terminalId);
        return null;
      },
    });
    mountShell(transport);
    await openCode();
    const tabs = await screen.findByRole("tablist", { name: "Terminals" });
    await waitFor(() => expect(within(tabs).getAllByRole("tab")).toHaveLength(3));
    const labels = () =>
      within(tabs)
        .getAllByRole("tab")
        .map((t) => t.textContent);
    const selected = () => within(tabs).getByRole("tab", { selected: true }).id;
    expect(labels()).toEqual(["bashEnded", "bash (2)Ended", "zshEnded"]);
    expect(selected()).toBe("terminal-tab-t2");

    fireEvent.keyDown(within(tabs).getByRole("tab", { selected: true }), { key: "ArrowRight" });
    expect(selected()).toBe("terminal-tab-t3");
    expect(document.activeElement?.id).toBe("terminal-tab-t3");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(selected()).toBe("terminal-tab-t1");
    fireEvent.keyDown(window, { key: "Tab", code: "Tab", ctrlKey: true, shiftKey: true });
    expect(selected()).toBe("terminal-tab-t3");
    fireEvent.keyDown(window, { key: "W", code: "KeyW", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(labels()).toEqual(["bashEnded", "bash (2)Ended"]));
    expect(selected()).toBe("terminal-tab-t2");
    expect(transport.calls.filter((c) => c.cmd === "terminal_set_active").map((c) => c.args.terminalId)).toEqual(["t3", "t1", "t3", "t2"]);

    fireEvent.keyDown(window, { key: "E", code: "KeyE", ctrlKey: true, shiftKey: true });
    expect(document.activeElement?.id).toBe("terminal-tab-t2");
    expect(document.getElementById("terminal-panel-t2")!.textContent).toContain("This terminal ended when Zephalt closed");
  });

  it("reports the core's refusal of another terminal in a toast", async () => {
    const here = workspace("w1", "alpha");
    mountShell(
      quietCore({
        workspace_list: () => [here],
        workspace_active: () => here,
        terminal_create: () => {
          throw {
            category: "terminal",
            code: "limit",
            message: "A workspace can have up to 12 terminals. Close one to open another.",
            retryable: false,
          };
        },
      }),
    );
    await openCode();
    fireEvent.click(await screen.findByRole("button", { name: "New bash terminal" }));
    await screen.findByText("Couldn't start a terminal");
    expect(screen.getByText("A workspace can have up to 12 terminals. Close one to open another.")).toBeTruthy();
  });

  it("refreshes once after a burst of workspace events, and when the host tells of an end no event carries", async () => {
    const transport = quietCore();
    mountShell(transport);
    await waitFor(() => expect(transport.commands()).toContain("shells_list"));
    const lists = () => transport.commands().filter((c) => c === "workspace_list").length;
    const before = lists();
    act(() => {
      transport.eventListener!(event(1, "workspace.opened"));
      transport.eventListener!(event(2, "shell.exited"));
      transport.eventListener!(event(3, "thread.created"));
    });
    await waitFor(() => expect(lists()).toBe(before + 1));
    act(() => transport.eventListener!(event(4, "thread.created")));
    expect(lists()).toBe(before + 1);
    act(() => void window.dispatchEvent(new CustomEvent(RECORD_STATE_EVENT)));
    await waitFor(() => expect(lists()).toBe(before + 2));
  });
});
