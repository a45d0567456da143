import { ClipboardCopy, FolderOpen, KeyRound, Monitor, Moon, Sun } from "lucide-react";
import { useDiagnostics, useDiagnosticsActions } from "../app/diagnostics";
import { formatCount } from "../lib/events/format";
import type { DensitySetting, MotionSetting, Settings, ThemeSetting } from "../lib/ipc/types";
import { PermissionsSection } from "../permissions/PermissionsSection";
import { useRuntime } from "../runtime/RuntimeProvider";
import { Button } from "../ui/Button";
import { Tagline, Wordmark } from "../ui/Lettering";
import { Page } from "../ui/Page";
import { KeyValueList, Section } from "../ui/Section";
import { SegmentedControl, type SegmentOption } from "../ui/SegmentedControl";
import { ErrorState, LoadingSkeletons } from "../ui/States";
import { aboutVersion, osText, schemaText, secureStoreText } from "./labels";
import styles from "./Settings.module.css";

interface AppearanceRow<K extends "theme" | "motion" | "density"> {
  id: K;
  label: string;
  help: string;
  options: readonly SegmentOption<Settings[K]>[];
}

const THEME: AppearanceRow<"theme"> = {
  id: "theme",
  label: "Theme",
  help: "System follows your operating system's light or dark setting.",
  options: [
    { value: "system" as ThemeSetting, label: "System", icon: <Monitor aria-hidden="true" /> },
    { value: "light", label: "Light", icon: <Sun aria-hidden="true" /> },
    { value: "dark", label: "Dark", icon: <Moon aria-hidden="true" /> },
  ],
};
const MOTION: AppearanceRow<"motion"> = {
  id: "motion",
  label: "Motion",
  help: "Reduced turns off animations. System follows your operating system's preference.",
  options: [
    { value: "system" as MotionSetting, label: "System" },
    { value: "reduced", label: "Reduced" },
    { value: "full", label: "Full" },
  ],
};
const DENSITY: AppearanceRow<"density"> = {
  id: "density",
  label: "Density",
  help: "Compact fits more rows on screen.",
  options: [
    { value: "comfortable" as DensitySetting, label: "Comfortable" },
    { value: "compact", label: "Compact" },
  ],
};

function Row<K extends "theme" | "motion" | "density">({ row }: { row: AppearanceRow<K> }) {
  const { settings, updateSettings } = useRuntime();
  return (
    <div className={styles.row}>
      <div className={styles.rowText}>
        <span id={`${row.id}-label`} className={styles.label}>
          {row.label}
        </span>
        <span id={`${row.id}-help`} className={styles.help}>
          {row.help}
        </span>
      </div>
      <SegmentedControl
        value={settings[row.id]}
        options={row.options}
        onValueChange={(value) => void updateSettings({ [row.id]: value } as Partial<Settings>)}
        aria-labelledby={`${row.id}-label`}
      />
    </div>
  );
}

function Appearance() {
  return (
    <Section id="appearance" title="Appearance">
      <div className={styles.rows}>
        <Row row={THEME} />
        <Row row={MOTION} />
        <Row row={DENSITY} />
      </div>
    </Section>
  );
}

function Diagnostics() {
  const { data, error, refresh } = useDiagnostics();
  const { copyReport, openLogs, checkSecureStore, checking } = useDiagnosticsActions();
  let body;
  if (data === null && error !== null) {
    body = (
      <ErrorState
        title="Diagnostics unavailable"
        body={error.message}
        actions={<Button onClick={() => void refresh()}>Try again</Button>}
      />
    );
  } else if (data !== null) {
    body = (
      <KeyValueList
        items={[
          { key: "version", label: "Version", value: `${data.app.version} (${data.app.channel})` },
          { key: "os", label: "Operating system", value: osText(data.os) },
          { key: "schema", label: "Database schema", value: schemaText(data.database) },
          { key: "events", label: "Recorded events", value: formatCount(data.database.eventCount) },
          { key: "store", label: "Credential store", value: secureStoreText(data.secureStore) },
          { key: "data", label: "Data folder", value: <code data-selectable="">{data.paths.dataDir}</code> },
          { key: "logs", label: "Logs folder", value: <code data-selectable="">{data.paths.logDir}</code> },
        ]}
      />
    );
  } else {
    body = <LoadingSkeletons label="Loading diagnostics" count={3} className={styles.loading} />;
  }
  return (
    <Section
      id="diagnostics"
      title="Diagnostics"
      description="Health information for support. Reports never include project files, prompts or credentials."
    >
      {body}
      <div className={styles.actions}>
        <Button icon={<ClipboardCopy aria-hidden="true" />} onClick={() => void copyReport()}>
          Copy diagnostic report
        </Button>
        <Button icon={<FolderOpen aria-hidden="true" />} onClick={() => void openLogs()}>
          Open logs folder
        </Button>
        <Button icon={<KeyRound aria-hidden="true" />} busy={checking} onClick={() => void checkSecureStore()}>
          Check credential store
        </Button>
      </div>
    </Section>
  );
}

function About() {
  const { info } = useRuntime();
  return (
    <Section id="about" title="About Zephalt">
      <figure className={styles.figure}>
        <figcaption className={styles.caption}>
          <Wordmark className={styles.captionWordmark} />
          <Tagline className={styles.captionTagline} />
          <span>{aboutVersion(info)}</span>
        </figcaption>
      </figure>
    </Section>
  );
}

export function SettingsPage() {
  return (
    <Page title="Settings" description="Changes apply immediately and are saved on this device.">
      <div className={styles.grid}>
        <div className={styles.column}>
          <Appearance />
          <Diagnostics />
          <About />
        </div>
        <div className={styles.column}>
          <PermissionsSection />
        </div>
      </div>
    </Page>
  );
}
