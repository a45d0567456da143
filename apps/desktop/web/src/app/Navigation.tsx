import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { useRuntime } from "../runtime/RuntimeProvider";
import { readSurfaceFlags, type SurfaceFlag, type SurfaceId } from "./surfaces";

interface NavigationValue {
  current: SurfaceId;
  navigate(id: string): void;
  surfaces: readonly SurfaceFlag[];
}

const NavigationContext = createContext<NavigationValue | null>(null);

// The current surface. Only surfaces the core reports as visible can be shown.
export function NavigationProvider({ children }: { children: ReactNode }) {
  const { info } = useRuntime();
  const surfaces = useMemo(() => readSurfaceFlags(info), [info]);
  const [current, setCurrent] = useState<SurfaceId>("dashboard");
  const navigate = useCallback(
    (id: string) => {
      const target = surfaces.find((s) => s.id === id && s.visible);
      if (target !== undefined) setCurrent(target.id);
    },
    [surfaces],
  );
  const value = useMemo(() => ({ current, navigate, surfaces }), [current, navigate, surfaces]);
  return <NavigationContext.Provider value={value}>{children}</NavigationContext.Provider>;
}

export function useNavigation(): NavigationValue {
  const value = useContext(NavigationContext);
  if (value === null) throw new Error("useNavigation must be used inside <NavigationProvider>");
  return value;
}
