// Motion and the dark theme's controls, against the fake bridge of run.mjs: the live status dot
// rings on the compositor a few times and not at all when motion is reduced, whichever way that is
// asked for; check boxes are drawn in the theme's colours.
import assert from "node:assert/strict";
import { join } from "node:path";

const REPORT = {
  app: { version: "0.1.1", channel: "stable" },
  os: { family: "linux", version: "6.1.0", arch: "x86_64" },
  uptimeMs: 1_000,
  startedAt: new Date().toISOString(),
  database: { schemaVersion: 4, latestSchemaVersion: 4, sizeBytes: 4096, eventCount: 3, journalMode: "wal" },
  secureStore: { lastCheckedAt: null, lastCheckOk: null, backend: null },
  paths: { dataDir: "/data", logDir: "/data/logs" },
};

const ANSWERS = {
  workspace_list: [],
  workspace_active: null,
  terminals_running: [],
  approval_list: [],
  permission_settings_get: { defaultMode: "approve", defaultProfileId: null },
  permission_profiles_list: [],
  thread_list: [],
  providers_list: [],
  diagnostics_get: REPORT,
};

// What the page shows of the Core row's dot: the ring's display, and the animations running on it.
const coreDot = (page) =>
  page.evaluate(() => {
    const dot = document.querySelector("[aria-label='Runtime health'] [data-pulse]");
    if (dot === null) return null;
    const animations = dot.getAnimations({ subtree: true }).map((a) => ({
      properties: [...new Set(a.effect.getKeyframes().flatMap((k) => Object.keys(k)))]
        .filter((p) => !["offset", "computedOffset", "easing", "composite"].includes(p))
        .sort(),
      iterations: a.effect.getComputedTiming().iterations,
    }));
    return { ring: getComputedStyle(dot, "::after").display, animations };
  });

// The core stores new settings for another caller; the page hears of it through the event.
async function storeSettings(page, settings, seq) {
  await page.evaluate(
    ([stored, n]) => {
      window.__answers.settings_get = () => stored;
      window.__send(window.__eventChannel, {
        id: `evt_${n}`,
        seq: n,
        version: 1,
        occurredAt: new Date().toISOString(),
        source: "core",
        correlation: { workspaceId: null, threadId: null, missionId: null, providerId: null, requestId: null },
        type: "settings.changed",
        payload: { keys: ["appearance.motion"] },
      });
    },
    [settings, seq],
  );
  await page.waitForFunction((motion) => (document.documentElement.getAttribute("data-motion") ?? "system") === motion, settings.motion);
}

// Whether an animation that never ends runs in the page.
const endless = () => document.getAnimations().some((a) => a.effect.getComputedTiming().iterations === Infinity);

export function register({ test, open, shots, INFO, SETTINGS, SURFACES, WORKSPACE, TERMINAL }) {
  const SHOWN = ["dashboard", "code", "threads", "providers", "settings"];
  const info = {
    ...INFO,
    flags: { surfaces: SURFACES.map((id) => ({ id, state: SHOWN.includes(id) ? "available" : "gated", visible: true })) },
  };
  test("motion: the live dot rings on the compositor a few times, and not at all when motion is reduced by the settings or the system", async () => {
    const { page, problems, close } = await open({ info, settings: SETTINGS, answers: ANSWERS });
    await page.getByRole("complementary", { name: "Runtime health" }).getByText("Running", { exact: true }).waitFor();
    await page.waitForFunction(() => document.querySelector("[aria-busy='true']") === null);
    assert.deepEqual(await coreDot(page), { ring: "block", animations: [{ properties: ["opacity", "transform"], iterations: 3 }] });
    // Nothing on the idle screen runs for ever.
    const endless = await page.evaluate(
      () => document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity).length,
    );
    assert.equal(endless, 0);

    await storeSettings(page, { ...SETTINGS, motion: "reduced" }, 1);
    assert.deepEqual(await coreDot(page), { ring: "none", animations: [] });
    await storeSettings(page, { ...SETTINGS, motion: "full" }, 2);
    assert.equal((await coreDot(page)).ring, "block");
    // The system's preference stops it even with motion "full"; with "system" it decides alone.
    await page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await coreDot(page), { ring: "none", animations: [] });
    await storeSettings(page, { ...SETTINGS, motion: "system" }, 3);
    assert.equal((await coreDot(page)).ring, "none");
    await page.emulateMedia({ reducedMotion: "no-preference" });
    assert.equal((await coreDot(page)).ring, "block");
    assert.deepEqual(problems, []);
    await close();
  });

  test("dark theme: a check box is drawn in the theme's colours, not the engine's white box", async () => {
    const { page, problems, close } = await open({ info, settings: SETTINGS, answers: ANSWERS });
    await page.getByRole("navigation", { name: "Primary" }).getByRole("button", { name: "Threads" }).click();
    const box = page.getByRole("checkbox", { name: "Show archived" });
    await box.waitFor();
    const colours = () =>
      box.evaluate((input) => {
        const token = (name) => {
          const probe = document.createElement("span");
          probe.style.color = `var(${name})`;
          document.body.append(probe);
          const value = getComputedStyle(probe).color;
          probe.remove();
          return value;
        };
        const style = getComputedStyle(input);
        return { background: style.backgroundColor, surface: token("--color-surface"), accent: token("--color-accent") };
      });
    const unchecked = await colours();
    assert.equal(unchecked.background, unchecked.surface);
    assert.notEqual(unchecked.background, "rgb(255, 255, 255)");
    await box.check();
    const checked = await colours();
    assert.equal(checked.background, checked.accent);
    const tools = await box.locator("xpath=ancestor::div[1]").boundingBox();
    await page.screenshot({ path: join(shots, "threads-show-archived-dark.png"), animations: "disabled", clip: tools });
    assert.deepEqual(problems, []);
    await close();
  });

  test("code view: the terminal's cursor blinks while it is in use and holds still once nothing happens", async () => {
    const answers = {
      ...ANSWERS,
      workspace_list: [WORKSPACE],
      workspace_active: WORKSPACE,
      terminals_running: [TERMINAL],
      terminal_list: [TERMINAL],
      shells_list: [{ id: "bash", name: "bash", isDefault: true }],
    };
    const { page, problems, close } = await open({ info, settings: SETTINGS, answers, replay: "$ " });
    await page.getByRole("navigation", { name: "Primary" }).getByRole("button", { name: "Code" }).click();
    const input = page.getByRole("textbox", { name: "bash terminal input" });
    await input.focus();
    await page.keyboard.type("ls");
    await page.waitForFunction(endless);
    // The blink stops some seconds after the last input or output, and the next key starts it again.
    await page.waitForFunction(() => !document.getAnimations().some((a) => a.effect.getComputedTiming().iterations === Infinity));
    await page.keyboard.type(" -l");
    await page.waitForFunction(endless);
    assert.deepEqual(problems, []);
    await close();
  });
}
