import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { useNavigation } from "../app/Navigation";
import { MOD_HINT } from "../app/keys";
import { errorCode, normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import { modeLabel } from "../permissions/labels";
import type { PermissionMode } from "../permissions/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { Button } from "../ui/Button";
import { Field, Select, TextArea, TextInput } from "../ui/Form";
import { SegmentedControl } from "../ui/SegmentedControl";
import { EmptyState, ErrorState, Skeleton } from "../ui/States";
import { NEW_THREAD_MODE_DESCRIPTIONS, providerNote, THREAD_NAME_MAX, unavailableProviders } from "./labels";
import type { ProviderStatus, ThreadOptions, ThreadView } from "./types";
import styles from "./Threads.module.css";
import { useLatestRequest } from "../lib/load/latest";

type Unavailable = ReturnType<typeof unavailableProviders>;

function UnavailableList({ providers }: { providers: Unavailable }) {
  const id = useId();
  if (providers.length === 0) return null;
  return (
    <div>
      <p id={id} className={styles.unavailableTitle}>
        Not available for threads
      </p>
      <ul className={styles.unavailable} aria-labelledby={id}>
        {providers.map((p) => (
          <li key={p.id}>
            <span>{p.name}</span>
            <span>{p.reason}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

export interface NewThreadPaneProps {
  onCancel(): void;
  onCreated(thread: ThreadView): void;
}

type Loaded =
  { state: "loading" } | { state: "error"; error: ZephaltError } | { state: "ready"; options: ThreadOptions; unavailable: Unavailable };

export function NewThreadPane({ onCancel, onCreated }: NewThreadPaneProps) {
  const { client } = useRuntime();
  const { navigate } = useNavigation();
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const loads = useLatestRequest();

  const load = useCallback(async () => {
    const current = loads.begin();
    setLoaded({ state: "loading" });
    try {
      const options = await client.threadOptions();
      let statuses: ProviderStatus[] = [];
      try {
        statuses = await client.listProviders();
      } catch {
        // Without the provider list there is just no list of unavailable providers.
      }
      if (!current()) return;
      setLoaded({ state: "ready", options, unavailable: unavailableProviders(statuses, options.providers) });
    } catch (failure) {
      if (current()) setLoaded({ state: "error", error: normalizeIpcError(failure) });
    }
  }, [client, loads]);

  useEffect(() => {
    void load();
  }, [load]);

  let body;
  if (loaded.state === "loading") {
    body = (
      <div className={styles.skeletons}>
        <span className="visually-hidden">Loading providers and workspaces</span>
        {[0, 1, 2].map((i) => (
          <Skeleton key={i} />
        ))}
      </div>
    );
  } else if (loaded.state === "error") {
    body = (
      <ErrorState
        title="Thread options couldn't load"
        code={errorCode(loaded.error)}
        body={<p>{loaded.error.message}</p>}
        actions={
          <>
            <Button onClick={() => void load()}>Try again</Button>
            <Button onClick={onCancel}>Cancel</Button>
          </>
        }
      />
    );
  } else if (loaded.options.providers.length === 0) {
    body = (
      <EmptyState
        title="No provider is ready for threads"
        body={
          <>
            <p>
              Threads run Claude Code with your own sign-in. Install it or sign in with its CLI, then check again on the Providers page.
            </p>
            <UnavailableList providers={loaded.unavailable} />
          </>
        }
        actions={
          <>
            <Button variant="primary" onClick={() => navigate("providers")}>
              Go to Providers
            </Button>
            <Button onClick={onCancel}>Back to threads</Button>
          </>
        }
      />
    );
  } else if (loaded.options.workspaces.length === 0) {
    body = (
      <EmptyState
        title="No workspaces yet"
        body={<p>A thread works inside a project folder. Open one in Code first; it appears here as a workspace.</p>}
        actions={
          <>
            <Button variant="primary" onClick={() => navigate("code")}>
              Open Code
            </Button>
            <Button onClick={onCancel}>Back to threads</Button>
          </>
        }
      />
    );
  } else {
    body = <NewThreadForm options={loaded.options} unavailable={loaded.unavailable} onCancel={onCancel} onCreated={onCreated} />;
  }

  return (
    <div className={styles.newPane}>
      <div className={styles.newHeading}>
        <h2>New thread</h2>
        <p>Give a provider a task in one of your workspaces.</p>
      </div>
      {body}
    </div>
  );
}

interface NewThreadFormProps extends NewThreadPaneProps {
  options: ThreadOptions;
  unavailable: Unavailable;
}

export function NewThreadForm({ options, unavailable, onCancel, onCreated }: NewThreadFormProps) {
  const { client } = useRuntime();
  const base = useId();
  const [providerId, setProviderId] = useState(options.providers[0]?.id ?? "");
  const [model, setModel] = useState("");
  const [workspaceId, setWorkspaceId] = useState(options.workspaces[0]?.id ?? "");
  const [mode, setMode] = useState<PermissionMode>(options.defaultPermissionMode);
  const [task, setTask] = useState("");
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const running = useRef(false);
  const taskRef = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    taskRef.current?.focus();
  }, []);

  const provider = options.providers.find((p) => p.id === providerId) ?? options.providers[0]!;

  const submit = async () => {
    if (running.current) return;
    if (task.trim() === "") {
      setError(null);
      taskRef.current?.focus();
      return;
    }
    running.current = true;
    setCreating(true);
    try {
      const trimmed = name.trim();
      const thread = await client.createThread({
        providerId: provider.id,
        workspaceId,
        model: model === "" ? null : model,
        permissionMode: mode,
        prompt: task,
        name: trimmed === "" ? null : trimmed,
      });
      setError(null);
      onCreated(thread);
    } catch (failure) {
      setError(normalizeIpcError(failure).message);
    } finally {
      running.current = false;
      setCreating(false);
    }
  };

  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    void submit();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLFormElement>) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void submit();
    } else if (event.key === "Escape" && !(event.target instanceof HTMLSelectElement) && !creating) {
      event.preventDefault();
      onCancel();
    }
  };

  const modeHint = `${NEW_THREAD_MODE_DESCRIPTIONS[mode] ?? ""}${providerNote(provider, mode)}`;

  return (
    <form className={styles.form} onSubmit={onSubmit} onKeyDown={onKeyDown} aria-label="New thread">
      <div className={styles.pair}>
        <Field id={`${base}-provider`} label="Provider">
          <Select
            id={`${base}-provider`}
            value={provider.id}
            onChange={(e) => {
              setProviderId(e.target.value);
              setModel("");
            }}
          >
            {options.providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.accountLabel ? `${p.displayName} (${p.accountLabel})` : p.displayName}
              </option>
            ))}
          </Select>
        </Field>
        <Field id={`${base}-model`} label="Model">
          <Select id={`${base}-model`} value={model} onChange={(e) => setModel(e.target.value)}>
            <option value="">Provider default</option>
            {provider.models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.displayName}
              </option>
            ))}
          </Select>
        </Field>
      </div>
      <UnavailableList providers={unavailable} />
      <Field id={`${base}-workspace`} label="Workspace">
        <Select id={`${base}-workspace`} value={workspaceId} onChange={(e) => setWorkspaceId(e.target.value)}>
          {options.workspaces.map((w) => (
            <option key={w.id} value={w.id}>
              {w.name}
            </option>
          ))}
        </Select>
      </Field>
      <div className={styles.form}>
        <span id={`${base}-mode`} className={styles.unavailableTitle}>
          Permissions
        </span>
        <SegmentedControl
          aria-labelledby={`${base}-mode`}
          value={mode}
          options={options.permissionModes.map((m) => ({ value: m, label: modeLabel(m) }))}
          onValueChange={setMode}
        />
        <p className={styles.modeHint} aria-live="polite">
          {modeHint}
        </p>
      </div>
      <Field id={`${base}-task`} label="Task" hint="The first message the provider receives.">
        <TextArea
          ref={taskRef}
          id={`${base}-task`}
          rows={6}
          required
          placeholder="Describe what you want done"
          aria-describedby={`${base}-task-hint`}
          value={task}
          onChange={(e) => setTask(e.target.value)}
        />
      </Field>
      <Field id={`${base}-name`} label="Name" optional hint="Leave empty to name the thread from its task.">
        <TextInput
          id={`${base}-name`}
          maxLength={THREAD_NAME_MAX}
          aria-describedby={`${base}-name-hint`}
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </Field>
      {error !== null && (
        <p className={styles.formError} role="alert">
          {error}
        </p>
      )}
      <div className={styles.formActions}>
        <Button type="submit" variant="primary" busy={creating} disabled={task.trim() === ""}>
          Start thread
        </Button>
        <Button onClick={onCancel} disabled={creating}>
          Cancel
        </Button>
        <span className={styles.kbd}>{`${MOD_HINT} Enter to start`}</span>
      </div>
    </form>
  );
}
