import { CircleAlert, CircleCheck, Info, X } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { IconButton } from "./Button";
import styles from "./Toast.module.css";

export type ToastTone = "info" | "success" | "danger";

export interface Toast {
  id: number;
  tone: ToastTone;
  title: string;
  description?: string;
}

export interface ToastOptions {
  tone?: ToastTone;
  title: string;
  description?: string;
  duration?: number;
}

export interface ToastApi {
  show(options: ToastOptions): number;
  dismiss(id: number): void;
}

export const TOAST_LIFETIME_MS = 4500;
const MAX_EARLIER = 3;

const ToastContext = createContext<ToastApi | null>(null);

export function useToast(): ToastApi {
  const value = useContext(ToastContext);
  if (value === null) throw new Error("useToast must be used inside <ToastProvider>");
  return value;
}

const ICONS = { info: Info, success: CircleCheck, danger: CircleAlert } as const;

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const show = useCallback(
    ({ tone = "info", title, description, duration }: ToastOptions) => {
      const id = nextId.current++;
      const toast: Toast = description === undefined ? { id, tone, title } : { id, tone, title, description };
      setToasts((list) => {
        const kept = list.slice(-MAX_EARLIER);
        for (const gone of list.slice(0, list.length - kept.length)) {
          const timer = timers.current.get(gone.id);
          if (timer !== undefined) clearTimeout(timer);
          timers.current.delete(gone.id);
        }
        return [...kept, toast];
      });
      const lifetime = duration ?? (tone === "danger" ? 0 : TOAST_LIFETIME_MS);
      if (lifetime > 0)
        timers.current.set(
          id,
          setTimeout(() => dismiss(id), lifetime),
        );
      return id;
    },
    [dismiss],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const api = useMemo(() => ({ show, dismiss }), [show, dismiss]);

  return (
    <ToastContext.Provider value={api}>
      {children}
      <section className={styles.region} aria-label="Notifications">
        <ol className={styles.list} role="status" aria-live="polite">
          {toasts.map((toast) => {
            const Icon = ICONS[toast.tone];
            return (
              <li key={toast.id} className={styles.toast} data-tone={toast.tone}>
                <Icon className={styles.icon} aria-hidden="true" />
                <div className={styles.text}>
                  <p className={styles.title}>{toast.title}</p>
                  {toast.description !== undefined && <p className={styles.description}>{toast.description}</p>}
                </div>
                <IconButton label="Dismiss notification" icon={<X />} size="sm" onClick={() => dismiss(toast.id)} />
              </li>
            );
          })}
        </ol>
      </section>
    </ToastContext.Provider>
  );
}
