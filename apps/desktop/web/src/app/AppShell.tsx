import { useRuntime } from "../runtime/RuntimeProvider";
import { Lockup } from "../ui/Lettering";
import styles from "./AppShell.module.css";

// The application's frame. Navigation, the surfaces and the command palette are mounted here.
export function AppShell() {
  const { info } = useRuntime();
  return (
    <div className={styles.shell} data-version={info.version}>
      <main className={styles.main}>
        <Lockup />
      </main>
    </div>
  );
}
