import { useEffect, useState } from "react";

export const CLOCK_MS = 30_000;

// The time now, refreshed every 30 seconds, for relative times and running durations.
export function useClock(every = CLOCK_MS): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), every);
    return () => clearInterval(timer);
  }, [every]);
  return now;
}
