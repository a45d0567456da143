import * as RadioGroup from "@radix-ui/react-radio-group";
import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import styles from "./SegmentedControl.module.css";

export interface SegmentOption<T extends string> {
  value: T;
  label: string;
  icon?: ReactNode;
}

export interface SegmentedControlProps<T extends string> {
  value: T;
  options: readonly SegmentOption<T>[];
  onValueChange: (value: T) => void;
  disabled?: boolean;
  "aria-label"?: string;
  "aria-labelledby"?: string;
}

const ARROWS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]);

// A horizontal radio group that wraps around. A change is reported once per new value; arrow keys
// select as a click does.
export function SegmentedControl<T extends string>({
  value,
  options,
  onValueChange,
  disabled = false,
  ...labelling
}: SegmentedControlProps<T>) {
  // The newest value known: the one given on this render, or the last one committed since. It
  // follows the given value on every render, so a choice the owner did not take can be made again.
  const known = useRef<string>(value);
  known.current = value;

  const commit = (next: string) => {
    if (next === known.current) return;
    const option = options.find((o) => o.value === next);
    if (option === undefined) return;
    known.current = next;
    onValueChange(option.value);
  };

  // The radio group moves the focus from a task of its own; the focused option is read after it.
  const pending = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(pending.current), []);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!ARROWS.has(event.key)) return;
    const group = event.currentTarget;
    clearTimeout(pending.current);
    pending.current = setTimeout(() => {
      const focused = document.activeElement;
      if (focused instanceof HTMLElement && group.contains(focused)) {
        const next = focused.getAttribute("value");
        if (next !== null) commit(next);
      }
    }, 0);
  };

  return (
    <RadioGroup.Root
      className={styles.root}
      value={value}
      onValueChange={commit}
      onKeyDown={onKeyDown}
      orientation="horizontal"
      loop
      disabled={disabled}
      {...labelling}
    >
      {options.map((option) => (
        <RadioGroup.Item key={option.value} value={option.value} className={styles.item}>
          {option.icon !== undefined && <span className={styles.icon}>{option.icon}</span>}
          {option.label}
        </RadioGroup.Item>
      ))}
    </RadioGroup.Root>
  );
}
