import {
  useCallback,
  useEffect,
  useId,
  useRef,
  useState,
  type Dispatch,
  type FormEvent,
  type KeyboardEvent,
  type SetStateAction,
} from "react";
import { useNavigation } from "../app/Navigation";
import { MOD_HINT } from "../app/keys";
import { errorCode, normalizeIpcError, type ZephaltError } from "../lib/ipc/errors";
import { modeLabel } from "../permissions/labels";
import type { PermissionMode } from "../permissions/types";
import { useRuntime } from "../runtime/RuntimeProvider";
import { Button } from "../ui/Button";
import { Field, Select, TextArea, TextInput } from "../ui/Form";
import { SegmentedControl } from "../ui/SegmentedControl";
import { EmptyState, ErrorState, LoadingSkeletons } from "../ui/States";
import { NEW_THREAD_MODE_DESCRIPTIONS, providerNote, THREAD_NAME_MAX, unavailableProviders } from "./labels";
import type { ProviderOption, ProviderStatus, ThreadOptions, ThreadView } from "./types";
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

// What the user has typed; kept by the pane, so that nothing typed is lost while the providers are
// checked (the first open after a start waits for that) or across a load that failed.
export interface Draft {
  task: string;
  name: string;
}

export function NewThreadPane({ onCancel, onCreated }: NewThreadPaneProps) {
  const { client } = useRuntime();
  const { navigate } = useNavigation();
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [draft, setDraft] = useState<Draft>({ task: "", name: "" });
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
  if (loaded.state === "error") {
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
  } else if (loaded.state === "ready" && loaded.options.providers.length === 0) {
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
  } else if (loaded.state === "ready" && loaded.options.workspaces.length === 0) {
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
    // The same form while loading and once loaded, so that focus and typing carry on.
    const ready = loaded.state === "ready";
    body = (
      <NewThreadForm
        options={ready ? loaded.options : null}
        unavailable={ready ? loaded.unavailable : []}
        draft={draft}
        onDraftChange={setDraft}
        onCancel={onCancel}
        onCreated={onCreated}
      />
    );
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
  // None while the providers and workspaces load: the task can be written meanwhile.
  options: ThreadOptions | null;
  unavailable: Unavailable;
  draft: Draft;
  onDraftChange: Dispatch<SetStateAction<Draft>>;
}

export function NewThreadForm({ options, unavailable, draft, onDraftChange, onCancel, onCreated }: NewThreadFormProps) {
  const { client } = useRuntime();
  const base = useId();
  // The choices the user made; until then the first provider and workspace and the default mode.
  const [providerId, setProviderId] = useState<string | null>(null);
  const [model, setModel] = useState("");
  const [workspaceId, setWorkspaceId] = useState<string | null>(null);
  const [chosenMode, setMode] = useState<PermissionMode | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const running = useRef(false);
  const taskRef = useRef<HTMLTextAreaElement>(null);
  const { task, name } = draft;

  useEffect(() => {
    taskRef.current?.focus();
  }, []);

  const provider = options === null ? null : (options.providers.find((p) => p.id === providerId) ?? options.providers[0]!);
  const workspace = options === null ? "" : (options.workspaces.find((w) => w.id === workspaceId) ?? options.workspaces[0]!).id;
  const mode = chosenMode ?? options?.defaultPermissionMode ?? "approve";

  const submit = async () => {
    if (running.current) return;
    if (task.trim() === "") {
      setError(null);
      taskRef.current?.focus();
      return;
    }
    if (provider === null) return;
    running.current = true;
    setCreating(true);
    try {
      const trimmed = name.trim();
      const thread = await client.createThread({
        providerId: provider.id,
        workspaceId: workspace,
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

  return (
    <form className={styles.form} onSubmit={onSubmit} onKeyDown={onKeyDown} aria-label="New thread">
      {options === null || provider === null ? (
        <LoadingSkeletons label="Loading providers and workspaces" count={3} className={styles.skeletons} />
      ) : (
        <ThreadChoices
          base={base}
          options={options}
          unavailable={unavailable}
          provider={provider}
          model={model}
          workspace={workspace}
          mode={mode}
          onProvider={(id) => {
            setProviderId(id);
            setModel("");
          }}
          onModel={setModel}
          onWorkspace={setWorkspaceId}
          onMode={setMode}
        />
      )}
      <Field id={`${base}-task`} label="Task" hint="The first message the provider receives.">
        <TextArea
          ref={taskRef}
          id={`${base}-task`}
          rows={6}
          required
          placeholder="Describe what you want done"
          aria-describedby={`${base}-task-hint`}
          value={task}
          onChange={(e) => {
            const value = e.target.value;
            onDraftChange((d) => ({ ...d, task: value }));
          }}
        />
      </Field>
      <Field id={`${base}-name`} label="Name" optional hint="Leave empty to name the thread from its task.">
        <TextInput
          id={`${base}-name`}
          maxLength={THREAD_NAME_MAX}
          aria-describedby={`${base}-name-hint`}
          value={name}
          onChange={(e) => {
            const value = e.target.value;
            onDraftChange((d) => ({ ...d, name: value }));
          }}
        />
      </Field>
      {error !== null && (
        <p className={styles.formError} role="alert">
          {error}
        </p>
      )}
      <div className={styles.formActions}>
        <Button type="submit" variant="primary" busy={creating} disabled={provider === null || task.trim() === ""}>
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

interface ThreadChoicesProps {
  base: string;
  options: ThreadOptions;
  unavailable: Unavailable;
  provider: ProviderOption;
  model: string;
  workspace: string;
  mode: PermissionMode;
  onProvider(id: string): void;
  onModel(id: string): void;
  onWorkspace(id: string): void;
  onMode(mode: PermissionMode): void;
}

// The provider, model, workspace and permission mode of a new thread.
function ThreadChoices({ base, options, unavailable, provider, model, workspace, mode, ...on }: ThreadChoicesProps) {
  const modeHint = `${NEW_THREAD_MODE_DESCRIPTIONS[mode] ?? ""}${providerNote(provider, mode)}`;
  return (
    <>
      <div className={styles.pair}>
        <Field id={`${base}-provider`} label="Provider">
          <Select id={`${base}-provider`} value={provider.id} onChange={(e) => on.onProvider(e.target.value)}>
            {options.providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.accountLabel ? `${p.displayName} (${p.accountLabel})` : p.displayName}
              </option>
            ))}
          </Select>
        </Field>
        <Field id={`${base}-model`} label="Model">
          <Select id={`${base}-model`} value={model} onChange={(e) => on.onModel(e.target.value)}>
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
        <Select id={`${base}-workspace`} value={workspace} onChange={(e) => on.onWorkspace(e.target.value)}>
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
          onValueChange={on.onMode}
        />
        <p className={styles.modeHint} aria-live="polite">
          {modeHint}
        </p>
      </div>
    </>
  );
}
