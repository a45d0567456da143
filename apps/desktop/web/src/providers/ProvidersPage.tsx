import { Check, Copy, Minus, RefreshCw } from "lucide-react";
import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { useClock } from "../lib/events/clock";
import { formatDateTime, formatRelativeTime } from "../lib/events/format";
import { errorCode, normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import { modeLabel } from "../permissions/labels";
import { useRuntime } from "../runtime/RuntimeProvider";
import { Badge } from "../ui/Badge";
import { Button, IconButton } from "../ui/Button";
import { Page } from "../ui/Page";
import { KeyValueList, Section, type KeyValueItem } from "../ui/Section";
import { ErrorState, LoadingSkeletons, Skeleton, StatusDot } from "../ui/States";
import { useToast } from "../ui/Toast";
import { Tooltip } from "../ui/Tooltip";
import { detectionLabel, fidelityLabel, latestCheck, modelsText, needsSignIn, signInLabel, splitFlags, type StatusLabel } from "./labels";
import type { ProviderStatus } from "./types";
import styles from "./Providers.module.css";

const DESCRIPTION =
  "Zephalt runs each provider through its own command-line tool, signed in with your own account, subscription or API key. Zephalt never pays for or proxies your AI usage.";

// The provider statuses: listed on arrival, detected again at once when any was never checked, and
// on request.
function useProviderStatuses() {
  const { client } = useRuntime();
  const [statuses, setStatuses] = useState<ProviderStatus[] | null>(null);
  const [listError, setListError] = useState<ZephaltError | null>(null);
  const [checkError, setCheckError] = useState<ZephaltError | null>(null);
  const [checking, setChecking] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const check = useCallback(async () => {
    setChecking(true);
    setCheckError(null);
    try {
      const found = await client.detectProviders();
      if (mounted.current) setStatuses(found);
    } catch (failure) {
      if (mounted.current) setCheckError(normalizeIpcError(failure));
    } finally {
      if (mounted.current) setChecking(false);
    }
  }, [client]);

  useEffect(() => {
    let current = true;
    setListError(null);
    client.listProviders().then(
      (listed) => {
        if (!current) return;
        setStatuses(listed);
        if (listed.some((s) => s.detection === null)) void check();
      },
      (failure) => {
        if (current) setListError(normalizeIpcError(failure));
      },
    );
    return () => {
      current = false;
    };
  }, [client, check, attempt]);

  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  return { statuses, listError, checkError, checking, check, retry };
}

function Status({ label }: { label: StatusLabel }) {
  return (
    <span className={styles.status}>
      <StatusDot tone={label.tone} label={label.label} />
      {label.detail !== null && <span className={styles.detail}>{label.detail}</span>}
    </span>
  );
}

function InstallCommand({ status }: { status: ProviderStatus }) {
  const toast = useToast();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(status.installCommand);
      toast.show({
        tone: "success",
        title: "Install command copied",
        description: "Paste it into a terminal. Zephalt never runs it for you.",
      });
    } catch (failure) {
      const message = failure instanceof Error ? failure.message : normalizeIpcError(failure).message;
      toast.show({ tone: "danger", title: "Couldn't copy the install command", description: message });
    }
  };
  return (
    <div className={styles.install}>
      <span className={styles.command}>
        <code data-selectable="">{status.installCommand}</code>
        <IconButton
          size="sm"
          label={`Copy install command for ${status.displayName}`}
          icon={<Copy aria-hidden="true" />}
          onClick={() => void copy()}
        />
      </span>
      <span className={styles.detail}>
        From the official {status.displayName} documentation. Run it in a terminal, then choose Check again.
      </span>
    </div>
  );
}

function Capabilities({ status }: { status: ProviderStatus }) {
  const c = status.capabilities;
  const rows: [string, boolean][] = [
    ["Streaming", c.streaming],
    ["Interrupt", c.interrupt],
    ["Resume", c.resume],
    ["Host approvals", c.hostApprovals],
  ];
  return (
    <ul className={styles.capabilities} aria-label={`${status.displayName} capabilities in Zephalt`}>
      {rows.map(([name, supported]) => (
        <li key={name} data-supported={String(supported)}>
          <span>{name}</span>
          <span className={styles.flag}>
            {supported ? <Check aria-hidden="true" /> : <Minus aria-hidden="true" />}
            {supported ? "Yes" : "No"}
          </span>
        </li>
      ))}
    </ul>
  );
}

// An option and its value: the option's name stays whole, and a value that lists names joined by
// commas (a tool list) may break after each comma.
function OptionText({ text }: { text: string }) {
  const space = text.indexOf(" ");
  const name = space < 0 ? text : text.slice(0, space);
  const parts = space < 0 ? [] : text.slice(space + 1).split(",");
  return (
    <>
      <span className={styles.optionName}>{name}</span>
      {parts.length > 0 && " "}
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && (
            <>
              ,<wbr />
            </>
          )}
          {part}
        </Fragment>
      ))}
    </>
  );
}

function ModeTable({ status }: { status: ProviderStatus }) {
  const mappings = status.capabilities.permissionMappings;
  if (mappings.length === 0) return null;
  const name = status.displayName;
  return (
    <table className={styles.modes}>
      <caption>
        <strong>Permission modes in {name}</strong>
        <span>
          The setting Zephalt passes for each mode. When {name} can't match a mode exactly, Zephalt uses a stricter setting, never a broader
          one.
        </span>
      </caption>
      <thead>
        <tr>
          <th scope="col">Zephalt mode</th>
          <th scope="col">{name} setting</th>
          <th scope="col">Fidelity</th>
          <th scope="col">What happens</th>
        </tr>
      </thead>
      <tbody>
        {mappings.map((m) => (
          <tr key={m.mode}>
            <th scope="row">{modeLabel(m.mode)}</th>
            <td>
              <span className={styles.flags}>
                {splitFlags(m.providerSetting).map((piece, i) => (
                  <code key={i} data-selectable="">
                    <OptionText text={piece} />
                  </code>
                ))}
              </span>
            </td>
            <td data-fidelity={m.fidelity}>{fidelityLabel(m.fidelity)}</td>
            <td>{m.notes}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function ProviderCard({ status, checking, now }: { status: ProviderStatus; checking: boolean; now: number }) {
  const found = status.detection;
  const signIn = signInLabel(status);
  const left: KeyValueItem[] = [
    {
      key: "status",
      label: "Status",
      value:
        checking && found === null ? (
          <span role="status" aria-busy="true">
            <span className="visually-hidden">Checking {status.displayName}</span>
            <Skeleton width="10rem" />
          </span>
        ) : (
          <Status label={detectionLabel(status)} />
        ),
    },
  ];
  if (signIn !== null) left.push({ key: "sign-in", label: "Sign-in", value: <Status label={signIn} /> });
  if (needsSignIn(status)) {
    left.push({
      key: "how",
      label: "How to sign in",
      value: (
        <span>
          Run <code data-selectable="">{status.signInCommand}</code> in a terminal to sign in to {status.displayName} with your own account,
          then choose Check again.
        </span>
      ),
    });
  }
  if (found?.displayPath) left.push({ key: "location", label: "Location", value: <code data-selectable="">{found.displayPath}</code> });
  if (found?.state === "not_installed") left.push({ key: "install", label: "Install", value: <InstallCommand status={status} /> });
  if (found !== null) {
    left.push({
      key: "checked",
      label: "Last checked",
      value: (
        <Tooltip content={formatDateTime(found.checkedAt)}>
          <span tabIndex={0}>{formatRelativeTime(found.checkedAt, now)}</span>
        </Tooltip>
      ),
    });
  }
  const models = modelsText(status);
  const right: KeyValueItem[] = [
    { key: "integration", label: "Integration", value: status.integration },
    { key: "capabilities", label: "Capabilities", value: <Capabilities status={status} /> },
    { key: "models", label: "Models", value: models ?? <span className={styles.muted}>Not listed without starting a session</span> },
    { key: "docs", label: "Documentation", value: <span data-selectable="">{status.docsUrl}</span> },
  ];
  const ready = status.adapter === "implemented";
  return (
    <Section
      id={`provider-${status.id}`}
      title={status.displayName}
      description={
        ready
          ? "Ready for threads when installed and signed in."
          : "Detection only. Threads can't use it until Zephalt's adapter for it ships."
      }
      actions={ready ? <Badge tone="accent">Adapter ready</Badge> : <Badge tone="outline">Detection only</Badge>}
    >
      <div className={styles.lists}>
        <KeyValueList items={left} />
        <KeyValueList items={right} />
      </div>
      <ModeTable status={status} />
    </Section>
  );
}

export function ProvidersPage() {
  const { statuses, listError, checkError, checking, check, retry } = useProviderStatuses();
  const now = useClock();
  const latest = statuses === null ? null : latestCheck(statuses);
  let line: string | null = null;
  if (checking) line = "Checking providers…";
  else if (latest !== null) line = `Checked ${formatRelativeTime(latest, now)}`;

  let body;
  if (statuses === null && listError !== null) {
    body = (
      <ErrorState
        title="Providers couldn't load"
        code={errorCode(listError)}
        body={listError.message}
        actions={<Button onClick={retry}>Try again</Button>}
      />
    );
  } else if (statuses !== null) {
    body = (
      <>
        {checkError !== null && (
          <ErrorState
            title="Couldn't check providers"
            code={errorCode(checkError)}
            body={`${checkError.message} Nothing on your system was changed.`}
            actions={
              <Button busy={checking} onClick={() => void check()}>
                Try again
              </Button>
            }
          />
        )}
        {statuses.map((s) => (
          <ProviderCard key={s.id} status={s} checking={checking} now={now} />
        ))}
      </>
    );
  } else {
    body = <LoadingSkeletons label="Loading providers" count={4} height="6rem" className={styles.loading} />;
  }

  return (
    <Page
      title="Providers"
      description={DESCRIPTION}
      actions={
        <>
          {line !== null && <span className={styles.checked}>{line}</span>}
          <Button icon={<RefreshCw aria-hidden="true" />} busy={checking} disabled={statuses === null} onClick={() => void check()}>
            Check again
          </Button>
        </>
      }
    >
      <div className={styles.cards}>{body}</div>
    </Page>
  );
}
