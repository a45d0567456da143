import { useEffect, useState } from "react";
import { formatDateTime, formatRelativeTime } from "../lib/events/format";
import { Tooltip } from "../ui/Tooltip";

// Redraws its users every `intervalMs`, so relative times stay current.
export function useTick(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(id);
  }, [intervalMs]);
  return now;
}

// A moment shown relative to now, with the absolute date and time as its tooltip.
export function TimeAgo({ at, now }: { at: string; now?: number }) {
  return (
    <Tooltip content={formatDateTime(at)}>
      <time dateTime={at}>{formatRelativeTime(at, now ?? Date.now())}</time>
    </Tooltip>
  );
}
