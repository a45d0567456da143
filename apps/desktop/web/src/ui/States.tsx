import type { ReactNode } from "react";
import styles from "./States.module.css";

type HeadingLevel = 1 | 2 | 3 | 4;

function Heading({ level, className, children }: { level: HeadingLevel; className: string | undefined; children: ReactNode }) {
  const Tag = `h${level}` as const;
  return <Tag className={className}>{children}</Tag>;
}

export interface EmptyStateProps {
  art?: ReactNode;
  title: ReactNode;
  body?: ReactNode;
  actions?: ReactNode;
  headingLevel?: HeadingLevel;
}

export function EmptyState({ art, title, body, actions, headingLevel = 3 }: EmptyStateProps) {
  return (
    <div className={styles.state}>
      {art !== undefined && (
        <div className={styles.art} aria-hidden="true">
          {art}
        </div>
      )}
      <Heading level={headingLevel} className={styles.title}>
        {title}
      </Heading>
      {body !== undefined && <div className={styles.body}>{body}</div>}
      {actions !== undefined && <div className={styles.actions}>{actions}</div>}
    </div>
  );
}

export interface ErrorStateProps {
  title: ReactNode;
  body?: ReactNode;
  actions?: ReactNode;
  code?: string;
  headingLevel?: HeadingLevel;
}

export function ErrorState({ title, body, actions, code, headingLevel = 3 }: ErrorStateProps) {
  return (
    <div className={styles.state} data-tone="danger" role="alert">
      <Heading level={headingLevel} className={styles.title}>
        {title}
      </Heading>
      {code !== undefined && (
        <p className={styles.code}>
          Error code: <code data-selectable="">{code}</code>
        </p>
      )}
      {body !== undefined && <div className={styles.body}>{body}</div>}
      {actions !== undefined && <div className={styles.actions}>{actions}</div>}
    </div>
  );
}

export function Skeleton({ width = "100%", height = "0.875rem" }: { width?: string; height?: string }) {
  return <span className={styles.skeleton} style={{ width, height }} aria-hidden="true" />;
}

// A placeholder while something loads: `count` skeleton rows, announced as a busy status that
// names what is loading.
export function LoadingSkeletons({
  label,
  count,
  width,
  height,
  className,
}: {
  label: string;
  count: number;
  width?: string;
  height?: string;
  className?: string;
}) {
  return (
    <div role="status" aria-busy="true" className={className}>
      <span className="visually-hidden">{label}</span>
      {Array.from({ length: count }, (_, i) => (
        <Skeleton key={i} width={width} height={height} />
      ))}
    </div>
  );
}

export type StatusTone = "live" | "success" | "waiting" | "danger" | "idle";

// With pulse, the dot rings when it appears and again whenever its tone changes; a label that
// changes within one tone (a working thread going from thinking to a tool and back, many times a
// second while it streams) keeps the dot as it is, since each ring is drawn frame by frame.
export function StatusDot({ tone, label, pulse = false }: { tone: StatusTone; label: ReactNode; pulse?: boolean }) {
  return (
    <span className={styles.status} data-tone={tone}>
      <span key={tone} className={styles.dot} data-pulse={pulse ? "" : undefined} aria-hidden="true" />
      <span>{label}</span>
    </span>
  );
}
