import { useEffect, useRef } from "react";

// Latest request wins: each begin() supersedes every request begun before it, and so does the
// component's unmount. The function begin() returns tells whether that request's answer still counts.
export interface LatestRequest {
  begin(): () => boolean;
  // Makes every request begun so far out of date.
  supersede(): void;
}

export function createLatestRequest(): LatestRequest {
  let newest = 0;
  return {
    begin() {
      const mine = ++newest;
      return () => mine === newest;
    },
    supersede() {
      newest += 1;
    },
  };
}

export function useLatestRequest(): LatestRequest {
  const latest = useRef<LatestRequest | null>(null);
  if (latest.current === null) latest.current = createLatestRequest();
  const request = latest.current;
  useEffect(() => () => request.supersede(), [request]);
  return request;
}
