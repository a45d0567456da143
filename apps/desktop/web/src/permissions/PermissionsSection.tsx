import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { TriangleAlert } from "lucide-react";
import { useId, useState } from "react";
import { visibleText } from "../lib/text/visible";
import { Button } from "../ui/Button";
import { Section } from "../ui/Section";
import { SegmentedControl } from "../ui/SegmentedControl";
import { EFFECT_LABELS, MODE_DESCRIPTIONS, MODE_LABELS, scopeChip } from "./labels";
import { usePermissions } from "./PermissionsProvider";
import type { PermissionMode, PermissionProfile } from "./types";
import styles from "./Permissions.module.css";

const MODES: PermissionMode[] = ["plan", "approve", "auto", "bypass", "custom"];

export function BypassConfirmDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { setDefaultMode } = usePermissions();
  const [understood, setUnderstood] = useState(false);
  const [saving, setSaving] = useState(false);
  const box = useId();
  const change = (next: boolean) => {
    if (next) setUnderstood(false);
    onOpenChange(next);
  };
  const confirm = async () => {
    setSaving(true);
    const ok = await setDefaultMode("bypass", null, true);
    setSaving(false);
    setUnderstood(false);
    if (ok) onOpenChange(false);
  };
  return (
    <AlertDialog.Root open={open} onOpenChange={change}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={styles.overlay} />
        <AlertDialog.Content className={styles.dialog}>
          <AlertDialog.Title className={styles.sheetTitle}>Turn on Bypass for new threads?</AlertDialog.Title>
          <AlertDialog.Description asChild>
            <div className={styles.dialogBody}>
              <p>New threads will get broad local authority. Without asking you, agents will be able to:</p>
              <ul>
                <li>change and delete files in the workspace, including recursive deletes</li>
                <li>run any local command and install packages</li>
                <li>commit to the local Git repository and use the network</li>
              </ul>
              <p>
                These still ask every time: pushing to Git remotes, deploying, changing cloud resources, sending messages, spending money,
                reading secrets, and files outside the workspace. Commands Zephalt can't fully check always ask.
              </p>
              <p>
                Claude Code threads can't show Zephalt's questions yet. For them, Zephalt refuses pushes, publishes, deploys, cloud tools
                and reading credential files. Other commands follow Claude Code's own rules and your Claude Code settings.
              </p>
              <p>Agents and Tobrenix can never turn Bypass on. You can switch back at any time.</p>
            </div>
          </AlertDialog.Description>
          <label className={styles.check} htmlFor={box}>
            <input id={box} type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />I understand that
            agents will act without asking for local work.
          </label>
          <div className={styles.dialogActions}>
            <AlertDialog.Cancel asChild>
              <Button>Keep current mode</Button>
            </AlertDialog.Cancel>
            <Button variant="danger" disabled={!understood} busy={saving} onClick={() => void confirm()}>
              Turn on Bypass
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}

const MARKERS: Record<string, string> = { allow: "●", ask: "◆", deny: "■", never: "▬" };

export function ruleCounts(profile: PermissionProfile): string {
  const count = (...effects: string[]) => profile.rules.filter((r) => effects.includes(r.effect)).length;
  return `${count("allow")} allowed · ${count("ask")} ask · ${count("deny", "never")} blocked`;
}

function ProfileItem({ profile }: { profile: PermissionProfile }) {
  return (
    <details className={styles.profile}>
      <summary>
        <span className={styles.profileName}>{visibleText(profile.name)}</span>
        <span className={styles.profileCounts}>{ruleCounts(profile)}</span>
      </summary>
      <table className={styles.rules}>
        <caption className="visually-hidden">{visibleText(profile.name)} rules</caption>
        <thead>
          <tr>
            <th scope="col">Permission</th>
            <th scope="col">Behaviour</th>
          </tr>
        </thead>
        <tbody>
          {profile.rules.map((rule, i) => (
            <tr key={i}>
              <td>
                {visibleText(scopeChip(rule.scope).label)}
                {rule.matcher !== null && rule.matcher !== "" && (
                  <>
                    {" "}
                    <code data-selectable="">{visibleText(rule.matcher)}</code>
                  </>
                )}
              </td>
              <td data-effect={rule.effect}>
                <span aria-hidden="true">{MARKERS[rule.effect] ?? ""} </span>
                {EFFECT_LABELS[rule.effect] ?? rule.effect}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </details>
  );
}

export function PermissionProfileList({ profiles }: { profiles: readonly PermissionProfile[] }) {
  if (profiles.length === 0) return null;
  const groups: [string, PermissionProfile[]][] = [
    ["Modes", profiles.filter((p) => p.mode !== "custom")],
    ["Custom profiles", profiles.filter((p) => p.mode === "custom")],
  ];
  return (
    <div className={styles.profiles}>
      {groups
        .filter(([, list]) => list.length > 0)
        .map(([title, list]) => (
          <div key={title} role="group" aria-label={title}>
            <h3 className={styles.groupTitle}>{title}</h3>
            {list.map((p) => (
              <ProfileItem key={p.id} profile={p} />
            ))}
          </div>
        ))}
    </div>
  );
}

// The default permission settings for new threads.
export function PermissionsSection() {
  const { settings, profiles, setDefaultMode } = usePermissions();
  const [confirming, setConfirming] = useState(false);
  const shown: PermissionMode = settings?.defaultMode ?? "approve";
  const custom = profiles.filter((p) => p.mode === "custom");
  const chosenProfile = settings?.defaultProfileId ?? custom[0]?.id ?? null;
  const choose = (mode: PermissionMode) => {
    if (mode === "bypass") setConfirming(true);
    else if (mode === "custom") void setDefaultMode("custom", chosenProfile);
    else void setDefaultMode(mode);
  };
  return (
    <Section
      id="permissions"
      title="Permissions"
      description="How much agents, providers and Tobrenix may do without asking. Every mode is available on every plan."
    >
      {shown === "bypass" && (
        <div className={styles.banner} role="status">
          <TriangleAlert className={styles.statusIcon} aria-hidden="true" />
          <div>
            <p className={styles.bannerTitle}>Bypass is on for new threads</p>
            <p>
              Local commands, file changes and deletions run without asking. Pushes, deploys, cloud changes, messages, spending, secrets and
              files outside the workspace still ask.
            </p>
          </div>
          <Button size="sm" onClick={() => void setDefaultMode("approve")}>
            Switch to Approve
          </Button>
        </div>
      )}
      <div className={styles.row}>
        <div>
          <p id="default-mode-label" className={styles.rowLabel}>
            Default mode for new threads
          </p>
          <p className={styles.rowHelp}>{MODE_DESCRIPTIONS[shown]}</p>
        </div>
        <SegmentedControl
          aria-labelledby="default-mode-label"
          value={shown}
          options={MODES.map((m) => ({ value: m, label: MODE_LABELS[m] }))}
          onValueChange={choose}
          disabled={settings === null}
        />
      </div>
      {shown === "custom" && custom.length > 0 && (
        <div className={styles.row}>
          <div>
            <p id="custom-profile-label" className={styles.rowLabel}>
              Custom profile
            </p>
            <p className={styles.rowHelp}>The rule set new threads use in Custom mode.</p>
          </div>
          <SegmentedControl
            aria-labelledby="custom-profile-label"
            value={chosenProfile ?? ""}
            options={custom.map((p) => ({ value: p.id, label: visibleText(p.name) }))}
            onValueChange={(id) => void setDefaultMode("custom", id)}
          />
        </div>
      )}
      <PermissionProfileList profiles={profiles} />
      <BypassConfirmDialog open={confirming} onOpenChange={setConfirming} />
    </Section>
  );
}
