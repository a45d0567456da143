import { Pencil } from "lucide-react";
import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { visibleText } from "../lib/text/visible";
import { Button, IconButton } from "../ui/Button";
import { TextInput } from "../ui/Form";
import { Tooltip } from "../ui/Tooltip";
import { THREAD_NAME_MAX } from "./labels";
import styles from "./Threads.module.css";

// The thread's name, and the inline form that renames it.
export function ThreadTitle({ name, renaming, onRename }: { name: string; renaming: boolean; onRename(name: string): Promise<boolean> }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(name);
  const input = useRef<HTMLInputElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const id = useId();

  // Focus goes back to the rename button once the form has given way to it: after the commit that
  // shows it, however late that comes.
  const refocus = useRef(false);
  useEffect(() => {
    if (editing) {
      input.current?.select();
    } else if (refocus.current) {
      refocus.current = false;
      button.current?.focus();
    }
  }, [editing]);

  const close = () => {
    refocus.current = true;
    setEditing(false);
  };

  const save = async () => {
    if (value.trim() === "" || renaming) return;
    if (await onRename(value)) close();
  };

  if (editing) {
    return (
      <form
        className={styles.renameForm}
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        onKeyDown={(e: KeyboardEvent<HTMLFormElement>) => {
          if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      >
        <label htmlFor={id} className="visually-hidden">
          Thread name
        </label>
        <TextInput ref={input} id={id} maxLength={THREAD_NAME_MAX} value={value} onChange={(e) => setValue(e.target.value)} />
        <Button type="submit" variant="primary" size="sm" busy={renaming} disabled={value.trim() === ""}>
          Save
        </Button>
        <Button size="sm" onClick={close}>
          Cancel
        </Button>
      </form>
    );
  }

  return (
    <div className={styles.titleGroup}>
      <h2>{visibleText(name)}</h2>
      <Tooltip content="Rename thread">
        <IconButton
          ref={button}
          label="Rename thread"
          icon={<Pencil />}
          size="sm"
          onClick={() => {
            setValue(name);
            setEditing(true);
          }}
        />
      </Tooltip>
    </div>
  );
}
