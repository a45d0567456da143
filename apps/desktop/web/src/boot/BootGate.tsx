import { FolderOpen } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { RuntimeProviders, Shell } from "../app/AppProviders";
import { onRecordStateChange } from "../host/core";
import { ApiClient } from "../lib/ipc/client";
import { errorCode, normalizeIpcError, type IpcError } from "../lib/ipc/errors";
import { loadTransport, type IpcTransport } from "../lib/ipc/transport";
import type { AppInfo, Settings } from "../lib/ipc/types";
import { applyAppearance, systemPrefersDark } from "../runtime/appearance";
import { AppearanceBinding } from "../runtime/AppearanceBinding";
import { Button } from "../ui/Button";
import { Lockup, ProductMark } from "../ui/Lettering";
import { ErrorState, type ErrorStateProps } from "../ui/States";
import styles from "./BootGate.module.css";

export type BootState =
  | { kind: "booting" }
  | { kind: "no-runtime" }
  // `stopped`: the core started, then found its database unsafe to write (damaged, or moved away).
  | { kind: "failed"; client?: ApiClient; info?: AppInfo; error: IpcError; stopped?: boolean }
  | { kind: "ready"; client: ApiClient; info: AppInfo; settings: Settings };

export async function runBoot(load: () => Promise<IpcTransport | null>): Promise<BootState> {
  let client: ApiClient | undefined;
  try {
    const transport = await load();
    if (transport === null) return { kind: "no-runtime" };
    client = new ApiClient(transport);
    const boot = await client.boot();
    if (boot.startupError !== null && boot.startupError !== undefined) {
      return { kind: "failed", client, info: boot.info, error: normalizeIpcError(boot.startupError).toIpcError() };
    }
    const settings = await client.getSettings();
    return { kind: "ready", client, info: boot.info, settings };
  } catch (failure) {
    const error = normalizeIpcError(failure).toIpcError();
    return client === undefined ? { kind: "failed", error } : { kind: "failed", client, error };
  }
}

// Shows the window once the first real screen is drawn. A hidden web view runs no animation
// frames and draws nothing until it is shown, so the call goes at once then: a timer would wait
// behind the answers to every call the screen has just made.
function useWindowReady(state: BootState) {
  const client = state.kind === "failed" || state.kind === "ready" ? state.client : undefined;
  useEffect(() => {
    if (client === undefined) return;
    const send = () => void client.windowReady().catch(() => {});
    if (document.visibilityState === "hidden") {
      send();
      return;
    }
    const frame = requestAnimationFrame(send);
    return () => cancelAnimationFrame(frame);
  }, [state, client]);
}

// Once the core runs, a command that answers "database_error" may mean it stopped writing for
// good (its database file damaged, or moved or deleted under it); then boot reports that as the
// start-up error, and the application gives way to the failure screen as at start. The host says
// so too, for a window that makes no calls.
function useStoppedCore(state: BootState, stop: (next: BootState) => void) {
  const client = state.kind === "ready" ? state.client : undefined;
  useEffect(() => {
    if (client === undefined) return;
    let live = true;
    let asking = false;
    const ask = () => {
      if (asking) return;
      asking = true;
      void client
        .boot()
        .then((boot) => {
          if (!live || boot.startupError === null || boot.startupError === undefined) return;
          const failure = normalizeIpcError(boot.startupError).toIpcError();
          stop({ kind: "failed", client, info: boot.info, error: failure, stopped: true });
        })
        .catch(() => {})
        .finally(() => {
          asking = false;
        });
    };
    const unlisten = client.onFailure((error) => {
      if (error.category === "database" && error.code === "database_error") ask();
    });
    const unlistenHost = onRecordStateChange(ask);
    return () => {
      live = false;
      unlisten();
      unlistenHost();
    };
  }, [client, stop]);
}

export function BootGate({ load = loadTransport }: { load?: () => Promise<IpcTransport | null> }) {
  const [state, setState] = useState<BootState>({ kind: "booting" });

  useEffect(() => {
    let mounted = true;
    void runBoot(load).then((result) => {
      if (!mounted) return;
      if (result.kind === "ready") applyAppearance(result.settings, systemPrefersDark());
      setState(result);
    });
    return () => {
      mounted = false;
    };
  }, [load]);

  useWindowReady(state);
  useStoppedCore(state, setState);

  switch (state.kind) {
    case "booting":
      return <BootScreen />;
    case "no-runtime":
      return <NoRuntimeScreen />;
    case "failed":
      return <FailedScreen state={state} />;
    case "ready":
      return (
        <RuntimeProviders client={state.client} info={state.info} settings={state.settings}>
          <AppearanceBinding>
            <Shell />
          </AppearanceBinding>
        </RuntimeProviders>
      );
  }
}

function BootScreen() {
  return (
    <div className="boot-screen" role="status" aria-busy="true">
      <ProductMark size={88} className="boot-screen__mark" />
      <span className="visually-hidden">Starting Zephalt</span>
    </div>
  );
}

// A screen of its own in place of the shell: the lockup over the message of why, and below the
// panel what `after` adds.
function BootMessage({ after, ...message }: Omit<ErrorStateProps, "headingLevel"> & { after?: ReactNode }) {
  return (
    <main className={styles.screen}>
      <div className={styles.panel}>
        <Lockup />
        <ErrorState headingLevel={1} {...message} />
      </div>
      {after}
    </main>
  );
}

function NoRuntimeScreen() {
  return (
    <BootMessage
      title="Open Zephalt from the desktop app"
      body={
        <p>
          This interface needs Zephalt's native runtime, which only runs inside the desktop app. Start it with <code>bash scripts/run</code>{" "}
          from the repository root.
        </p>
      }
    />
  );
}

const OPEN_FOLDER_FALLBACK = "Your system couldn't open that folder.";

function FailedScreen({ state }: { state: Extract<BootState, { kind: "failed" }> }) {
  const { client, info, error, stopped = false } = state;
  const [openError, setOpenError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);

  const openDataFolder = async () => {
    if (client === undefined) return;
    setOpenError(null);
    setOpening(true);
    try {
      await client.openDataFolder();
    } catch (failure) {
      const message = normalizeIpcError(failure, "diagnostics_open_data_dir").message;
      setOpenError(message === "" ? OPEN_FOLDER_FALLBACK : message);
    } finally {
      setOpening(false);
    }
  };

  return (
    <BootMessage
      title={stopped ? "Zephalt stopped" : "Zephalt couldn't start"}
      code={errorCode(error)}
      body={
        <>
          <p>{error.message}</p>
          <p>Nothing was deleted or changed. Close Zephalt, resolve the issue, then open Zephalt again.</p>
          {openError !== null && (
            <p role="alert" className={styles.alert}>
              {openError}
            </p>
          )}
        </>
      }
      actions={
        client === undefined ? undefined : (
          <Button icon={<FolderOpen />} busy={opening} onClick={() => void openDataFolder()}>
            Open data folder
          </Button>
        )
      }
      after={
        info !== undefined && (
          <p className={styles.version}>
            Zephalt {info.version} ({info.channel})
          </p>
        )
      }
    />
  );
}
