// Shared formatters of durations and times, in the environment's locale.

export function formatDuration(ms: number): string {
  const seconds = Math.round(ms / 1000);
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours} h` : `${hours} h ${rest} min`;
}

// Making a formatter costs far more than using one, and the screens format times on every draw: each
// is made once, when first used.
let relative: Intl.RelativeTimeFormat | undefined;
let dateTime: Intl.DateTimeFormat | undefined;
let count: Intl.NumberFormat | undefined;

function toDate(moment: Date | string | number): Date {
  return moment instanceof Date ? moment : new Date(moment);
}

export function formatRelativeTime(moment: Date | string | number, now: Date | number = Date.now()): string {
  const diff = (toDate(moment).getTime() - toDate(now).getTime()) / 1000;
  const abs = Math.abs(diff);
  if (abs < 45) return "just now";
  const rtf = (relative ??= new Intl.RelativeTimeFormat(undefined, { numeric: "auto" }));
  if (abs < 3600) return rtf.format(Math.round(diff / 60), "minute");
  if (abs < 86400) return rtf.format(Math.round(diff / 3600), "hour");
  return rtf.format(Math.round(diff / 86400), "day");
}

// A moment that is not a valid time is shown as it came.
export function formatDateTime(moment: Date | string | number): string {
  const date = toDate(moment);
  if (Number.isNaN(date.getTime())) return String(moment);
  dateTime ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });
  return dateTime.format(date);
}

export function formatCount(value: number): string {
  count ??= new Intl.NumberFormat();
  return count.format(value);
}

// "", "A", "A and B", "A, B and C".
export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}
