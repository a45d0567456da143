// The page's one error value, into which every failed command is turned.

export const ERROR_CATEGORIES = [
  "database",
  "filesystem",
  "validation",
  "permission",
  "provider",
  "authentication",
  "terminal",
  "git",
  "network",
  "plugin",
  "mission",
  "verification",
  "billing",
  "update",
  "secure_store",
  "internal",
] as const;

export type ErrorCategory = (typeof ERROR_CATEGORIES)[number];

export interface IpcError {
  category: ErrorCategory;
  code: string;
  message: string;
  retryable: boolean;
}

export class ZephaltError extends Error {
  readonly category: ErrorCategory;
  readonly code: string;
  readonly retryable: boolean;

  constructor(error: IpcError) {
    super(error.message);
    this.name = "ZephaltError";
    this.category = error.category;
    this.code = error.code;
    this.retryable = error.retryable;
  }

  toIpcError(): IpcError {
    return { category: this.category, code: this.code, message: this.message, retryable: this.retryable };
  }
}

const categories: ReadonlySet<string> = new Set(ERROR_CATEGORIES);

export function isIpcError(value: unknown): value is IpcError {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.category === "string" &&
    categories.has(v.category) &&
    typeof v.code === "string" &&
    typeof v.message === "string" &&
    typeof v.retryable === "boolean"
  );
}

const commandUnavailable: IpcError = {
  category: "internal",
  code: "command_unavailable",
  message: "This build of Zephalt doesn't include that yet.",
  retryable: false,
};

const ipcRejected: IpcError = {
  category: "internal",
  code: "ipc_rejected",
  message: "Zephalt couldn't complete that request.",
  retryable: false,
};

// Turns whatever a failed call delivered into a ZephaltError. A refusal text from the host names
// the command; it counts as "not in this build" only when it names the command that was called.
export function normalizeIpcError(failure: unknown, command?: string): ZephaltError {
  if (failure instanceof ZephaltError) return failure;
  if (isIpcError(failure)) return new ZephaltError(failure);
  if (
    command !== undefined &&
    command !== "" &&
    typeof failure === "string" &&
    failure.includes(command) &&
    /not allowed|not found/i.test(failure)
  ) {
    return new ZephaltError(commandUnavailable);
  }
  return new ZephaltError(ipcRejected);
}

export function isCommandUnavailable(error: unknown): boolean {
  return error instanceof ZephaltError && error.code === "command_unavailable";
}

// How error states show an error: its category, "/" and its code.
export function errorCode(error: { category: string; code: string }): string {
  return `${error.category}/${error.code}`;
}
