import { useId, useState, type KeyboardEvent } from "react";
import { MOD_HINT } from "../app/keys";
import { Button } from "../ui/Button";
import { TextArea } from "../ui/Form";
import styles from "./Threads.module.css";

export type ComposerMode = "send" | "resume" | "blocked";

export interface ThreadComposerProps {
  mode: ComposerMode;
  providerName: string;
  waitingForPermission: boolean;
  busy: boolean;
  // Resolves true when the text was taken.
  onSend(text: string): Promise<boolean>;
}

export function ThreadComposer({ mode, providerName, waitingForPermission, busy, onSend }: ThreadComposerProps) {
  const [text, setText] = useState("");
  const id = useId();
  const blocked = mode === "blocked";

  const send = async () => {
    if (blocked || busy || text.trim() === "") return;
    if (await onSend(text)) setText("");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      void send();
    }
  };

  const hint = blocked
    ? waitingForPermission
      ? "Messages can be sent once the permission decision is made."
      : "Archived threads are read-only."
    : mode === "resume"
      ? "This thread isn't running. Sending resumes it with your message."
      : `${MOD_HINT} Enter to send`;

  return (
    <div className={styles.composer}>
      <TextArea
        aria-label="Message"
        aria-describedby={`${id}-hint`}
        rows={3}
        disabled={blocked}
        {...(blocked ? {} : { placeholder: `Message ${providerName}` })}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className={styles.composerRow}>
        <span id={`${id}-hint`} className={styles.composerHint}>
          {hint}
        </span>
        <Button variant="primary" busy={busy} disabled={blocked} onClick={() => void send()}>
          {mode === "resume" ? "Resume and send" : "Send"}
        </Button>
      </div>
    </div>
  );
}
