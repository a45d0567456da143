import { Badge } from "../ui/Badge";
import { Page } from "../ui/Page";
import { SURFACE_CATALOG, type SurfaceId } from "./surfaces";
import styles from "./AppShell.module.css";

// A surface this build does not have yet.
export function UnbuiltSurface({ id }: { id: SurfaceId }) {
  const entry = SURFACE_CATALOG[id];
  return (
    <Page title={entry.label} width="narrow">
      {id === "tobrenix" && (
        <figure className={styles.figure}>
          <figcaption>
            <strong>Tobrenix</strong>
            <span>Speak your prompts. Control your workspace. Coordinate your coding agents.</span>
          </figcaption>
        </figure>
      )}
      <Badge tone="outline">Not available in this build</Badge>
      <p>{entry.summary}</p>
      {entry.buildsOn !== undefined && <p>Builds on: {entry.buildsOn}. Nothing on this page runs yet.</p>}
    </Page>
  );
}
