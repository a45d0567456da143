import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ProvidersPage } from "../../src/providers/ProvidersPage";
import { detectionLabel, signInLabel, splitFlags } from "../../src/providers/labels";
import type { ProviderDetection, ProviderStatus } from "../../src/providers/types";
import { providerDetection as detection, providerStatus as provider } from "../fixtures/records.mjs";
import { deferred } from "./fakes";
import { quietCore } from "./shell";
import { fakeClipboard, mountSurface } from "./surface";

describe("provider settings split into flags", () => {
  it.each([
    ["--permission-mode plan --permission-prompts none --verbose", ["--permission-mode plan", "--permission-prompts none", "--verbose"]],
    ["--restricted --setting-sources user", ["--restricted", "--setting-sources user"]],
    ["  --sandbox   read-only  extra ", ["--sandbox read-only", "extra"]],
    ["plain words here", ["plain", "words", "here"]],
    ["-a x -b", ["-a x", "-b"]],
    ["", []],
  ])("%j", (setting, pieces) => {
    expect(splitFlags(setting)).toEqual(pieces);
  });
});

describe("detection and sign-in labels", () => {
  it.each<[string, ProviderDetection | null, string | null, [string, string, string | null]]>([
    ["never checked", null, null, ["idle", "Not checked yet", null]],
    ["installed", detection(), null, ["success", "Installed, version 2.1.0", null]],
    ["installed without a version", detection({ version: null }), null, ["success", "Installed", null]],
    [
      "outdated with a message",
      detection({ state: "outdated", message: "Too old." }),
      null,
      ["waiting", "Outdated, version 2.1.0", "Too old."],
    ],
    [
      "outdated with a minimum",
      detection({ state: "outdated", minimumVersion: "3.0.0" }),
      null,
      ["waiting", "Outdated, version 2.1.0", "Zephalt needs version 3.0.0 or later."],
    ],
    ["outdated, nothing known", detection({ state: "outdated", version: null }), null, ["waiting", "Outdated", null]],
    ["not installed", detection({ state: "not_installed" }), null, ["idle", "Not installed", null]],
    ["error, nothing known", detection({ state: "error" }), null, ["danger", "Couldn't check", null]],
    [
      "error with both",
      detection({ state: "error", message: "Timed out." }),
      "version_timeout",
      ["danger", "Couldn't check", "Timed out. Error code: version_timeout."],
    ],
    ["error with a code", detection({ state: "error" }), "spawn_failed", ["danger", "Couldn't check", "Error code: spawn_failed."]],
  ])("%s", (_, found, code, [tone, label, detail]) => {
    expect(detectionLabel({ detection: found, detectionErrorCode: code })).toEqual({ tone, label, detail });
  });

  it.each<[string, ProviderDetection | null, string | null, [string, string, string | null] | null]>([
    ["never checked", null, "claude auth status", null],
    ["not installed", detection({ state: "not_installed" }), null, null],
    ["error", detection({ state: "error" }), null, null],
    ["signed in", detection(), "claude auth status", ["success", "Signed in", "Checked with claude auth status."]],
    ["signed out", detection({ auth: "not_authenticated" }), null, ["waiting", "Signed out", null]],
    [
      "unknown with a check",
      detection({ auth: "unknown" }),
      "codex login status",
      ["idle", "Sign-in status unknown", "codex login status didn't give a clear answer."],
    ],
    [
      "signed out with the check's reason",
      detection({ auth: "not_authenticated", message: 'The sign-in check exited with code 1. Claude Code said: "Config is corrupted"' }),
      "claude auth status",
      ["waiting", "Signed out", 'The sign-in check exited with code 1. Claude Code said: "Config is corrupted"'],
    ],
    [
      "unknown with the check's reason",
      detection({ auth: "unknown", message: 'The sign-in check exited with code 1. Codex said: "Bad config"' }),
      "codex login status",
      ["idle", "Sign-in status unknown", 'The sign-in check exited with code 1. Codex said: "Bad config"'],
    ],
    [
      "outdated: the reason shows with the status",
      detection({ state: "outdated", auth: "not_authenticated", message: "Too old. Said why." }),
      null,
      ["waiting", "Signed out", null],
    ],
    [
      "unknown without a check",
      detection({ state: "outdated", auth: "unknown" }),
      null,
      ["idle", "Sign-in status unknown", "Gemini CLI has no documented way to check sign-in without starting a session."],
    ],
  ])("%s", (_, found, authCheck, expected) => {
    const label = signInLabel({ detection: found, authCheck, displayName: "Gemini CLI" });
    expect(label).toEqual(expected === null ? null : { tone: expected[0], label: expected[1], detail: expected[2] });
  });
});

const card = (name: string) => screen.getByRole("region", { name });
const detects = (t: ReturnType<typeof quietCore>) => t.commands().filter((c) => c === "providers_detect").length;

describe("providers page", () => {
  afterEach(() => vi.useRealTimers());

  it("checks at once when a provider was never checked; meanwhile only that one shows a skeleton", async () => {
    const answer = deferred<ProviderStatus[]>();
    const claude = provider("claude-code", "Claude Code", detection());
    const codex = provider("codex", "Codex", null, { adapter: "detection_only" });
    const transport = quietCore({ providers_list: () => [claude, codex], providers_detect: () => answer.promise });
    mountSurface(transport, <ProvidersPage />);
    await screen.findByText("Checking providers…");
    expect(detects(transport)).toBe(1);
    expect(within(card("Claude Code")).getByText("Installed, version 2.1.0")).toBeTruthy();
    expect(within(card("Codex")).getByText("Checking Codex")).toBeTruthy();
    expect(within(card("Codex")).getByText("Detection only")).toBeTruthy();
    expect(within(card("Codex")).getByText("Detection only. Threads can't use it until Zephalt's adapter for it ships.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check again" }).hasAttribute("disabled")).toBe(true);

    await act(async () => answer.resolve([claude, { ...codex, detection: detection({ state: "not_installed", displayPath: null }) }]));
    await screen.findByText("Checked just now");
    const codexCard = card("Codex");
    expect(within(codexCard).getByText("Not installed")).toBeTruthy();
    expect(within(codexCard).getByText("npm install -g codex")).toBeTruthy();
    expect(within(codexCard).queryByText("Sign-in")).toBeNull();
    expect(within(card("Claude Code")).getByText("Adapter ready")).toBeTruthy();
  });

  it("does not check on its own when every provider has a detection, and shows the card's facts", async () => {
    const claude = provider("claude-code", "Claude Code", detection({ auth: "not_authenticated" }), {
      authCheck: "claude auth status",
      capabilities: {
        streaming: true,
        interrupt: false,
        resume: true,
        hostApprovals: false,
        models: [
          { id: "sonnet", displayName: "Sonnet", isDefault: true },
          { id: "opus", displayName: "Opus", isDefault: false },
        ],
        permissionMappings: [
          { mode: "plan", fidelity: "exact", providerSetting: "--permission-mode plan --verbose", notes: "Reads only." },
          {
            mode: "bypass",
            fidelity: "approximate_stricter",
            providerSetting: "--restricted --setting-sources user",
            notes: "Asks anyway.",
          },
        ],
      },
    });
    const gemini = provider("gemini-cli", "Gemini CLI", detection(), { modelSource: "not_discoverable" });
    const transport = quietCore({ providers_list: () => [claude, gemini] });
    mountSurface(transport, <ProvidersPage />);
    const c = await screen.findByRole("region", { name: "Claude Code" });
    expect(detects(transport)).toBe(0);
    expect(within(c).getByText("Signed out")).toBeTruthy();
    expect(within(c).getByText("Checked with claude auth status.")).toBeTruthy();
    expect(c.textContent).toContain(
      "Run claude-code login in a terminal to sign in to Claude Code with your own account, then choose Check again.",
    );
    expect(within(c).getByText("Sonnet (default), Opus")).toBeTruthy();
    const caps = within(c).getByRole("list", { name: "Claude Code capabilities in Zephalt" });
    expect(Array.from(caps.querySelectorAll("li")).map((li) => `${li.textContent}:${li.getAttribute("data-supported")}`)).toEqual([
      "StreamingYes:true",
      "InterruptNo:false",
      "ResumeYes:true",
      "Host approvalsNo:false",
    ]);
    const table = within(c).getByRole("table");
    expect(
      within(table)
        .getAllByRole("columnheader")
        .map((h) => h.textContent),
    ).toEqual(["Zephalt mode", "Claude Code setting", "Fidelity", "What happens"]);
    const rows = within(table).getAllByRole("row").slice(1);
    expect(rows.map((r) => Array.from(r.querySelectorAll("code")).map((code) => code.textContent))).toEqual([
      ["--permission-mode plan", "--verbose"],
      ["--restricted", "--setting-sources user"],
    ]);
    expect(rows.map((r) => r.children[0]!.textContent + "|" + r.children[2]!.textContent)).toEqual([
      "Plan|Exact",
      "Bypass|Stricter than requested",
    ]);
    expect(within(card("Gemini CLI")).getByText("Not listed without starting a session")).toBeTruthy();
    expect(within(card("Gemini CLI")).queryByRole("table")).toBeNull();
  });

  it("keeps the statuses when a check fails, and shows the list's error with a retry", async () => {
    const claude = provider("claude-code", "Claude Code", detection());
    let listFails = true;
    const transport = quietCore({
      providers_list: () => {
        if (listFails) throw { category: "provider", code: "registry_unavailable", message: "No registry.", retryable: true };
        return [claude];
      },
      providers_detect: () => {
        throw { category: "provider", code: "detect_failed", message: "Detection failed.", retryable: true };
      },
    });
    mountSurface(transport, <ProvidersPage />);
    await screen.findByRole("heading", { name: "Providers couldn't load" });
    expect(document.body.textContent).toContain("Error code: provider/registry_unavailable");
    listFails = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await screen.findByRole("region", { name: "Claude Code" });
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await screen.findByRole("heading", { name: "Couldn't check providers" });
    expect(document.body.textContent).toContain("Error code: provider/detect_failed");
    expect(screen.getByText("Detection failed. Nothing on your system was changed.")).toBeTruthy();
    expect(within(card("Claude Code")).getByText("Installed, version 2.1.0")).toBeTruthy();
  });

  it.each([
    [null, "success", "Install command copied", "Paste it into a terminal. Zephalt never runs it for you."],
    [new Error("Clipboard refused."), "danger", "Couldn't copy the install command", "Clipboard refused."],
  ])("copies the install command (failure %s)", async (failure, _tone, title, description) => {
    const written = fakeClipboard(failure);
    const codex = provider("codex", "Codex", detection({ state: "not_installed", displayPath: null }));
    mountSurface(quietCore({ providers_list: () => [codex] }), <ProvidersPage />);
    fireEvent.click(await screen.findByRole("button", { name: "Copy install command for Codex" }));
    await screen.findByText(title);
    expect(screen.getByText(description)).toBeTruthy();
    expect(written).toEqual(failure === null ? ["npm install -g codex"] : []);
  });

  it("moves the checked line from just now to the minute wording as the clock turns", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    const claude = provider("claude-code", "Claude Code", detection({ checkedAt: new Date().toISOString() }));
    mountSurface(quietCore({ providers_list: () => [claude] }), <ProvidersPage />);
    await waitFor(() => expect(screen.getByText("Checked just now")).toBeTruthy());
    act(() => void vi.advanceTimersByTime(60_000));
    expect(screen.getByText("Checked 1 minute ago")).toBeTruthy();
  });
});
