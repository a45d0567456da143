import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler } from "react";
import { describe, expect, it } from "vitest";
import { RuntimeProviders } from "../../src/app/AppProviders";
import { ApiClient } from "../../src/lib/ipc/client";
import { PermissionsProvider } from "../../src/permissions/PermissionsProvider";
import { ApprovalCard } from "../../src/permissions/ApprovalCard";
import { actionDetail, statusText } from "../../src/permissions/labels";
import type { ApprovalView } from "../../src/permissions/types";
import { approvalRequest as request, deferred, event, SETTINGS } from "./fakes";
import { infoFor, mountShell, quietCore } from "./shell";

const buttons = (root: HTMLElement) =>
  within(root)
    .queryAllByRole("button")
    .map((b) => b.textContent);

describe("approval card", () => {
  it("offers the allowed decisions in a fixed order, never allow via rule", () => {
    const cases: [string[], string[]][] = [
      [["deny"], ["Deny"]],
      [
        ["approve_once", "allow_via_rule", "deny"],
        ["Deny", "Approve once"],
      ],
      [
        ["approve_once", "approve_for_thread", "approve_for_workspace", "deny"],
        ["Deny", "Allow for workspace", "Allow for thread", "Approve once"],
      ],
    ];
    for (const [allowed, shown] of cases) {
      const { container, unmount } = render(
        <ApprovalCard request={request("a", { allowedDecisions: allowed })} onDecide={async () => null} />,
      );
      expect(buttons(container), allowed.join()).toEqual(shown);
      if (allowed.length === 1) expect(container.querySelector("ul:not([aria-label])")).toBeNull();
      unmount();
    }
  });

  it("notes what a grant covers and ties each note to its button", () => {
    const { container } = render(<ApprovalCard request={request("a")} onDecide={async () => null} />);
    expect(screen.getByText("Allow for thread: Commands starting with rm, in this thread until it stops (24 hours at most).")).toBeTruthy();
    const note = screen.getByText("Allow for workspace: Commands starting with rm, in every thread of this workspace for 30 days.");
    expect(within(container).getByRole("button", { name: "Allow for workspace" }).getAttribute("aria-describedby")).toBe(note.id);
    render(
      <ApprovalCard
        request={request("b", { grantCoverage: null, allowedDecisions: ["approve_for_thread"] })}
        onDecide={async () => null}
      />,
    );
    expect(screen.getByText("Allow for thread: This request, in this thread until it stops (24 hours at most).")).toBeTruthy();
  });

  it("falls back to ids without context names and shows hidden characters as marks, not markup", () => {
    const sneaky = request("a", {
      context: null,
      permissionMode: "bypass",
      action: {
        ...request("a").action,
        summary: "Run <b>tests</b>\u202Etxt.exe\u001b[2J",
        action: { kind: "command", command: "", argv: ["ls", "-la"] },
      },
    });
    const { container } = render(<ApprovalCard request={sneaky} onDecide={async () => null} />);
    const facts = [...container.querySelectorAll("dd")].map((d) => d.textContent);
    expect(facts).toEqual(["claude_code", "Thread thr_0123", "Workspace wsp_fedc", "Bypass"]);
    expect(container.querySelector("dd[data-tone='danger']")?.textContent).toBe("Bypass");
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe("Run <b>tests</b>\u27e8U+202E\u27e9txt.exe\u241b[2J");
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("pre")?.textContent).toBe("ls -la");
    expect(within(container).getByRole("list", { name: "Permissions this needs" }).textContent).toBe(
      "Changing files in the workspaceDestructive operations",
    );
  });

  it("marks the pressed option busy and holds the others until the answer is done", async () => {
    const answer = deferred<unknown>();
    const { container } = render(<ApprovalCard request={request("a")} onDecide={() => answer.promise} />);
    fireEvent.click(within(container).getByRole("button", { name: "Approve once" }));
    expect(within(container).getByRole("button", { name: "Approve once" }).getAttribute("aria-busy")).toBe("true");
    expect(within(container).getByRole("button", { name: "Deny" }).hasAttribute("disabled")).toBe(true);
    await act(async () => answer.reject(new Error("refused")));
    await waitFor(() => expect(within(container).getByRole("button", { name: "Deny" }).hasAttribute("disabled")).toBe(false));
  });

  it("describes each kind of action and each outcome", () => {
    const details: [Record<string, unknown>, string][] = [
      [{ kind: "command", command: "npm test", argv: ["npm"] }, "npm test"],
      [{ kind: "file_delete", path: "/w/a.txt" }, "/w/a.txt"],
      [{ kind: "package_install", manager: "npm", packages: ["left-pad", "zod"] }, "npm install left-pad zod"],
      [{ kind: "package_install", manager: "pip", packages: [] }, "pip install"],
      [{ kind: "git", operation: "push", remote: "origin" }, "git push origin"],
      [{ kind: "git", operation: "status", remote: null }, "git status"],
      [{ kind: "network", url: null, host: "example.org" }, "example.org"],
      [{ kind: "browser", action: "open", url: "https://a.test" }, "open https://a.test"],
      [{ kind: "deploy", target: "production" }, "production"],
      [{ kind: "tool", tool: "search", inputSummary: "query" }, "search: query"],
      [{ kind: "unheard_of" }, ""],
    ];
    for (const [action, text] of details) expect(actionDetail(action as never), JSON.stringify(action)).toBe(text);
    const outcomes: [Partial<ApprovalView>, string][] = [
      [{ status: "pending" }, "Approval needed"],
      [{ status: "approved", resolvedDecision: "approve_for_workspace" }, "Allowed for this workspace"],
      [{ status: "approved", resolvedDecision: "allow_via_rule" }, "Allowed by a rule"],
      [{ status: "denied", resolvedDecision: null }, "denied"],
      [{ status: "expired", expireReason: "superseded" }, "Expired: a newer request replaced it"],
      [{ status: "expired", expireReason: null }, "Expired: it can no longer be approved"],
    ];
    for (const [fields, text] of outcomes)
      expect(statusText({ resolvedDecision: null, expireReason: null, ...fields } as ApprovalView)).toBe(text);
  });
});

describe("pending approvals", () => {
  it("reloads on newer approval events, drops an answered request at once, and reloads after a refused answer", async () => {
    let list = [request("a"), request("b")];
    const transport = quietCore({
      approval_list: () => list,
      approval_decide: (args) => {
        if (args.requestId === "b")
          throw { category: "permission", code: "request_expired", message: "That request expired.", retryable: false };
        return { ok: true };
      },
    });
    mountShell(transport);
    fireEvent.click(await screen.findByRole("button", { name: "Approvals, 2 waiting" }));
    const sheet = await screen.findByRole("dialog", { name: "Approvals" });
    expect(within(sheet).getByText("2 requests are waiting. Agents pause until you answer.")).toBeTruthy();
    const lists = () => transport.commands().filter((c) => c === "approval_list").length;
    const before = lists();

    const cards = within(sheet).getAllByRole("article");
    fireEvent.click(within(cards[0]!).getByRole("button", { name: "Approve once" }));
    await waitFor(() => expect(within(sheet).getAllByRole("article")).toHaveLength(1));
    expect(transport.calls.find((c) => c.cmd === "approval_decide")?.args).toEqual({ requestId: "a", decision: "approve_once" });
    expect(lists()).toBe(before);

    list = [];
    fireEvent.click(within(sheet).getByRole("button", { name: "Deny" }));
    await screen.findByText("Couldn't record your answer");
    await within(sheet).findByText("You're all caught up");
    expect(within(sheet).getByText("Nothing is waiting for you.")).toBeTruthy();

    list = [request("c")];
    act(() => transport.eventListener!(event(7, "app.started")));
    expect(lists()).toBe(before + 1);
    act(() => transport.eventListener!(event(8, "approval.requested")));
    await within(sheet).findByText("Delete build output c");
  });

  it("is drawn again for approval events only, not for each batch of other events", async () => {
    const transport = quietCore({ approval_list: () => [] });
    let draws = 0;
    render(
      <RuntimeProviders client={new ApiClient(transport)} info={infoFor("stable")} settings={SETTINGS}>
        <Profiler id="permissions" onRender={() => void draws++}>
          <PermissionsProvider>
            <span>inside</span>
          </PermissionsProvider>
        </Profiler>
      </RuntimeProviders>,
    );
    await waitFor(() => expect(transport.eventListener).not.toBeNull());
    const lists = () => transport.commands().filter((c) => c === "approval_list").length;
    await waitFor(() => expect(lists()).toBe(1));
    await act(async () => {});
    draws = 0;
    for (let seq = 1; seq <= 5; seq++) await act(async () => transport.eventListener!(event(seq, "agent.message")));
    expect(draws).toBe(0);
    await act(async () => transport.eventListener!(event(6, "approval.requested")));
    expect(draws).toBeGreaterThan(0);
    await waitFor(() => expect(lists()).toBe(2));
  });

  it("gives the focus back to where it was when the sheet closes", async () => {
    mountShell(quietCore());
    const entry = await screen.findByRole("button", { name: "Approvals, none waiting" });
    entry.focus();
    fireEvent.click(entry);
    const sheet = await screen.findByRole("dialog", { name: "Approvals" });
    expect(within(sheet).getByText("Nothing is waiting for you.")).toBeTruthy();
    fireEvent.keyDown(sheet, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(document.activeElement).toBe(entry);
  });

  it("keeps the newest of overlapping reloads", async () => {
    const answers = [deferred<ApprovalView[]>(), deferred<ApprovalView[]>()];
    let n = 0;
    const transport = quietCore({ approval_list: () => (n < 2 ? answers[n++]!.promise : []) });
    mountShell(transport);
    await waitFor(() => expect(n).toBe(1));
    act(() => transport.eventListener!(event(3, "approval.expired")));
    await waitFor(() => expect(n).toBe(2));
    await act(async () => answers[1]!.resolve([request("new")]));
    await act(async () => answers[0]!.resolve([request("old1"), request("old2")]));
    expect(await screen.findByRole("button", { name: "Approvals, 1 waiting" })).toBeTruthy();
  });

  it("announces what is waiting, then each arrival", async () => {
    let list = [request("a"), request("b")];
    const transport = quietCore({ approval_list: () => list });
    mountShell(transport);
    const announcer = screen.getByTestId("approvals-announcer");
    await waitFor(() => expect(announcer.textContent).toBe("2 approvals are waiting for you."));
    list = [request("c", { context: null }), request("d"), request("a")];
    act(() => transport.eventListener!(event(5, "approval.requested")));
    await waitFor(() =>
      expect(announcer.textContent).toBe(
        "Approval needed. An agent wants to: Delete build output c. Open Approvals in the sidebar to answer. 1 more waiting.",
      ),
    );
  });
});

describe("default mode for new threads", () => {
  async function openSettings(transport = quietCore()) {
    mountShell(transport);
    fireEvent.click(within(screen.getByRole("navigation", { name: "Primary" })).getByRole("button", { name: "Settings" }));
    const group = await screen.findByRole("radiogroup", { name: "Default mode for new threads" });
    await waitFor(() => expect(group.hasAttribute("data-disabled")).toBe(false));
    return group;
  }
  const updates = (transport: ReturnType<typeof quietCore>) =>
    transport.calls.filter((c) => c.cmd === "permission_settings_update").map((c) => c.args);

  it("asks before Bypass every time it is chosen and saves nothing when kept", async () => {
    const transport = quietCore();
    const group = await openSettings(transport);
    for (let round = 0; round < 2; round += 1) {
      fireEvent.click(within(group).getByRole("radio", { name: "Bypass" }));
      const dialog = await screen.findByRole("alertdialog", { name: "Turn on Bypass for new threads?" });
      expect(within(dialog).getByRole("button", { name: "Turn on Bypass" }).hasAttribute("disabled")).toBe(true);
      fireEvent.click(within(dialog).getByRole("button", { name: "Keep current mode" }));
      await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    }
    expect(updates(transport)).toEqual([]);
    expect(within(group).getByRole("radio", { name: "Approve" }).getAttribute("aria-checked")).toBe("true");
  });

  it("saves Bypass only with the box ticked, and clears the box after a refusal", async () => {
    let refuse = true;
    const transport = quietCore({
      permission_settings_update: (args) => {
        if (refuse) throw { category: "permission", code: "bypass_not_confirmed", message: "Bypass needs confirmation.", retryable: false };
        return { defaultMode: args.defaultMode, defaultProfileId: null };
      },
    });
    const group = await openSettings(transport);
    fireEvent.click(within(group).getByRole("radio", { name: "Bypass" }));
    const dialog = await screen.findByRole("alertdialog");
    const box = within(dialog).getByRole("checkbox", { name: "I understand that agents will act without asking for local work." });
    fireEvent.click(box);
    fireEvent.click(within(dialog).getByRole("button", { name: "Turn on Bypass" }));
    await screen.findByText("Permission mode not changed");
    await waitFor(() => expect((box as HTMLInputElement).checked).toBe(false));
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    refuse = false;
    fireEvent.click(box);
    fireEvent.click(within(dialog).getByRole("button", { name: "Turn on Bypass" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(updates(transport)).toEqual([
      { defaultMode: "bypass", profileId: null, confirmBypass: true },
      { defaultMode: "bypass", profileId: null, confirmBypass: true },
    ]);
    await screen.findByText("Bypass is on for new threads");
    await screen.findByRole("button", { name: "Bypass is on for new threads. Open permission settings" });
  });

  it("saves Custom with the first custom profile, or with none when there is none", async () => {
    const cases: [unknown[], string | null][] = [
      [[{ id: "pro_plan", name: "Plan", mode: "plan", rules: [] }], null],
      [
        [
          { id: "pro_rev", name: "Code Reviewer", mode: "custom", rules: [{ scope: "git.push", effect: "never", matcher: null }] },
          { id: "pro_build", name: "Local Builder", mode: "custom", rules: [] },
        ],
        "pro_rev",
      ],
    ];
    for (const [profiles, profileId] of cases) {
      const transport = quietCore({
        permission_profiles_list: () => profiles,
        permission_settings_update: (args) => ({ defaultMode: args.defaultMode, defaultProfileId: args.profileId }),
      });
      const group = await openSettings(transport);
      fireEvent.click(within(group).getByRole("radio", { name: "Custom" }));
      await waitFor(() => expect(updates(transport)).toEqual([{ defaultMode: "custom", profileId, confirmBypass: null }]));
      document.body.innerHTML = "";
    }
  });

  it("lists profiles by group with their rule counts", async () => {
    await openSettings(
      quietCore({
        permission_profiles_list: () => [
          {
            id: "pro_auto",
            name: "Auto",
            mode: "auto",
            rules: [
              { scope: "filesystem.read", effect: "allow", matcher: null },
              { scope: "package.install", effect: "ask", matcher: "npm *" },
              { scope: "git.push", effect: "deny", matcher: null },
              { scope: "billing.spend", effect: "never", matcher: null },
            ],
          },
          { id: "pro_rev", name: "Code Reviewer", mode: "custom", rules: [] },
        ],
      }),
    );
    const modes = await screen.findByRole("group", { name: "Modes" });
    expect(within(modes).getByText("1 allowed · 1 ask · 2 blocked")).toBeTruthy();
    expect(within(modes).getByRole("table", { name: "Auto rules" }).textContent).toContain("Installing packages npm *◆ Asks");
    expect(within(screen.getByRole("group", { name: "Custom profiles" })).getByText("Code Reviewer")).toBeTruthy();
  });
});
