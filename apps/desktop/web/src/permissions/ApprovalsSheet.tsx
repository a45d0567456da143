import * as Dialog from "@radix-ui/react-dialog";
import { ShieldCheck, X } from "lucide-react";
import { IconButton, Button } from "../ui/Button";
import { EmptyState, ErrorState, LoadingSkeletons } from "../ui/States";
import { ApprovalCard } from "./ApprovalCard";
import { usePermissions } from "./PermissionsProvider";
import styles from "./Permissions.module.css";

export function sheetDescription(count: number): string {
  if (count === 0) return "Nothing is waiting for you.";
  return `${count} ${count === 1 ? "request is" : "requests are"} waiting. Agents pause until you answer.`;
}

// Every pending request, openable from anywhere.
export function ApprovalsSheet() {
  const { pending, pendingState, pendingError, panelOpen, setPanelOpen, panelReturnFocus, refreshPending, decide } = usePermissions();
  let body;
  if (pending.length === 0 && pendingState === "loading") {
    body = <LoadingSkeletons label="Loading approvals" count={2} height="6rem" />;
  } else if (pending.length === 0 && pendingState === "error") {
    body = (
      <ErrorState
        title="Approvals unavailable"
        body={pendingError?.message}
        actions={<Button onClick={() => void refreshPending()}>Try again</Button>}
      />
    );
  } else if (pending.length === 0) {
    body = (
      <EmptyState
        art={<ShieldCheck />}
        title="You're all caught up"
        body="When an agent needs permission to change files, run commands or reach the internet, it asks here."
      />
    );
  } else {
    body = (
      <ul className={styles.sheetList} aria-label="Pending approvals">
        {pending.map((request) => (
          <li key={request.id}>
            <ApprovalCard request={request} onDecide={decide} />
          </li>
        ))}
      </ul>
    );
  }
  return (
    <Dialog.Root open={panelOpen} onOpenChange={setPanelOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className={styles.overlay} />
        <Dialog.Content
          className={styles.sheet}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            panelReturnFocus();
          }}
        >
          <header className={styles.sheetHeader}>
            <div>
              <Dialog.Title className={styles.sheetTitle}>Approvals</Dialog.Title>
              <Dialog.Description className={styles.sheetDescription}>{sheetDescription(pending.length)}</Dialog.Description>
            </div>
            <Dialog.Close asChild>
              <IconButton label="Close approvals" icon={<X aria-hidden="true" />} />
            </Dialog.Close>
          </header>
          <div className={styles.sheetBody}>{body}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
