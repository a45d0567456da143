import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

export type ThreadsIntentKind = "new" | "search";

export interface ThreadsIntent {
  kind: ThreadsIntentKind;
  nonce: number;
}

interface ThreadsIntentValue {
  intent: ThreadsIntent | null;
  request(kind: ThreadsIntentKind): void;
}

const ThreadsIntentContext = createContext<ThreadsIntentValue | null>(null);

export function ThreadsIntentProvider({ children }: { children: ReactNode }) {
  const [intent, setIntent] = useState<ThreadsIntent | null>(null);
  const request = useCallback((kind: ThreadsIntentKind) => {
    setIntent((previous) => ({ kind, nonce: (previous?.nonce ?? 0) + 1 }));
  }, []);
  const value = useMemo(() => ({ intent, request }), [intent, request]);
  return <ThreadsIntentContext.Provider value={value}>{children}</ThreadsIntentContext.Provider>;
}

export function useThreadsIntent(): ThreadsIntentValue {
  const value = useContext(ThreadsIntentContext);
  if (value === null) throw new Error("useThreadsIntent must be used inside <ThreadsIntentProvider>");
  return value;
}
