import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check } from "lucide-react";
import type { ReactNode } from "react";
import styles from "./DropdownMenu.module.css";

export const DropdownMenu = ({ modal = false, ...props }: Menu.DropdownMenuProps) => <Menu.Root modal={modal} {...props} />;
export const DropdownMenuTrigger = Menu.Trigger;
export const DropdownMenuRadioGroup = Menu.RadioGroup;

export function DropdownMenuContent({
  align = "start",
  minWidth,
  children,
  ...rest
}: Menu.DropdownMenuContentProps & { minWidth?: number }) {
  return (
    <Menu.Portal>
      <Menu.Content
        className={styles.content}
        sideOffset={6}
        collisionPadding={8}
        align={align}
        style={minWidth !== undefined ? { minWidth: `${minWidth}rem` } : undefined}
        {...rest}
      >
        {children}
      </Menu.Content>
    </Menu.Portal>
  );
}

interface ItemExtras {
  icon?: ReactNode;
  description?: ReactNode;
  shortcut?: string;
  tone?: "default" | "danger";
}

export function DropdownMenuItem({
  icon,
  description,
  shortcut,
  tone = "default",
  children,
  ...rest
}: Menu.DropdownMenuItemProps & ItemExtras) {
  return (
    <Menu.Item className={styles.item} data-tone={tone} {...rest}>
      {icon !== undefined && <span className={styles.icon}>{icon}</span>}
      <span className={styles.text}>
        <span>{children}</span>
        {description !== undefined && <span className={styles.description}>{description}</span>}
      </span>
      {shortcut !== undefined && <kbd className={styles.shortcut}>{shortcut}</kbd>}
    </Menu.Item>
  );
}

export function DropdownMenuRadioItem({ children, ...rest }: Menu.DropdownMenuRadioItemProps) {
  return (
    <Menu.RadioItem className={styles.item} {...rest}>
      <span className={styles.icon}>
        <Menu.ItemIndicator>
          <Check aria-hidden="true" />
        </Menu.ItemIndicator>
      </span>
      <span className={styles.text}>{children}</span>
    </Menu.RadioItem>
  );
}

export const DropdownMenuLabel = (props: Menu.DropdownMenuLabelProps) => <Menu.Label className={styles.label} {...props} />;
export const DropdownMenuSeparator = () => <Menu.Separator className={styles.separator} />;
