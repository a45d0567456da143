import type { ReactNode } from "react";
import styles from "./Page.module.css";

export interface PageProps {
  title: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  width?: "default" | "narrow";
  children?: ReactNode;
}

// The frame of every surface.
export function Page({ title, description, actions, width = "default", children }: PageProps) {
  return (
    <div className={styles.page} data-page-content="" data-width={width}>
      <header className={styles.header}>
        <div className={styles.heading}>
          <h1 className={styles.title}>{title}</h1>
          {description !== undefined && <p className={styles.description}>{description}</p>}
        </div>
        {actions !== undefined && <div className={styles.actions}>{actions}</div>}
      </header>
      <div className={styles.content}>{children}</div>
    </div>
  );
}
