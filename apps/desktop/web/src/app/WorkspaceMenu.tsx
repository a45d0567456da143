import { FolderOpen } from "lucide-react";
import type { ReactNode } from "react";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "../ui/DropdownMenu";
import { Tooltip } from "../ui/Tooltip";
import { useWorkspaces } from "../workspaces/WorkspaceProvider";
import styles from "./AppShell.module.css";

export interface WorkspaceMenuProps {
  trigger: ReactNode;
  side?: "right" | "bottom";
  align?: "start" | "end";
  onChosen?: () => void;
  tooltip?: ReactNode;
}

function focusMain() {
  document.getElementById("main")?.focus();
}

// The workspaces to switch to and "Open folder…". The owner is told when a choice succeeded.
export function WorkspaceMenu({ trigger, side = "bottom", align = "start", onChosen, tooltip }: WorkspaceMenuProps) {
  const { workspaces, active, activate, openFolder } = useWorkspaces();
  const choose = async (id: string) => {
    if (await activate(id)) onChosen?.();
  };
  const open = async () => {
    if ((await openFolder()) !== null) onChosen?.();
  };
  return (
    <DropdownMenu>
      {tooltip !== undefined ? (
        <Tooltip side="right" content={tooltip}>
          <DropdownMenuTrigger asChild>{trigger}</DropdownMenuTrigger>
        </Tooltip>
      ) : (
        <DropdownMenuTrigger asChild>{trigger}</DropdownMenuTrigger>
      )}
      <DropdownMenuContent
        side={side}
        align={align}
        minWidth={17}
        onCloseAutoFocus={(event) => {
          event.preventDefault();
          focusMain();
        }}
      >
        {workspaces.length > 0 && (
          <>
            <DropdownMenuLabel>Workspaces</DropdownMenuLabel>
            <DropdownMenuRadioGroup value={active?.id ?? ""} onValueChange={(id) => void choose(id)}>
              {workspaces.map((w) => (
                <DropdownMenuRadioItem key={w.id} value={w.id}>
                  <span>{w.name}</span>
                  <span className={styles.menuDescription}>{w.available ? w.displayPath : "Folder not found"}</span>
                </DropdownMenuRadioItem>
              ))}
            </DropdownMenuRadioGroup>
            <DropdownMenuSeparator />
          </>
        )}
        <DropdownMenuItem icon={<FolderOpen aria-hidden="true" />} onSelect={() => void open()}>
          Open folder…
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
