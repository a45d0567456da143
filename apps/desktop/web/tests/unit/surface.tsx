// Mounts one surface with the providers the shell gives it, over a fake transport.
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { RuntimeProviders, SurfaceProviders } from "../../src/app/AppProviders";
import { ApiClient } from "../../src/lib/ipc/client";
import type { AppInfo } from "../../src/lib/ipc/types";
import { SETTINGS, type FakeTransport } from "./fakes";
import { infoFor } from "./shell";

export function mountSurface(transport: FakeTransport, surface: ReactNode, info: AppInfo = infoFor("stable")) {
  return render(
    <RuntimeProviders client={new ApiClient(transport)} info={info} settings={SETTINGS}>
      <SurfaceProviders>{surface}</SurfaceProviders>
    </RuntimeProviders>,
  );
}

// Replaces the clipboard for one test; the texts written are kept.
export function fakeClipboard(fail: Error | null = null): string[] {
  const written: string[] = [];
  Object.defineProperty(navigator, "clipboard", {
    configurable: true,
    value: {
      writeText: async (text: string) => {
        if (fail !== null) throw fail;
        written.push(text);
      },
    },
  });
  return written;
}
