import { useMemo } from "react";

// `value` as long as none of its fields changes (each compared by Object.is), as a useMemo over
// every field would keep it: a provider's value written once, its consumers rendered again only
// when a field changes. The object literal passed in has the same fields on every render.
export function useStableFields<T extends object>(value: T): T {
  // The fields are the dependencies; their number never changes between renders.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => value, Object.values(value));
}
