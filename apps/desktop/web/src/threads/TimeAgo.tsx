import { formatDateTime, formatRelativeTime } from "../lib/events/format";
import { Tooltip } from "../ui/Tooltip";

// A moment shown relative to now, with the absolute date and time as its tooltip.
export function TimeAgo({ at, now }: { at: string; now?: number }) {
  return (
    <Tooltip content={formatDateTime(at)}>
      <time dateTime={at}>{formatRelativeTime(at, now ?? Date.now())}</time>
    </Tooltip>
  );
}
