import styles from "./Badge.module.css";

export type BadgeTone = "neutral" | "accent" | "success" | "waiting" | "danger" | "outline";

export function Badge({ tone = "neutral", children }: { tone?: BadgeTone; children: React.ReactNode }) {
  return (
    <span className={styles.badge} data-tone={tone}>
      {children}
    </span>
  );
}
