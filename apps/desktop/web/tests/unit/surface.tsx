// Mounts one surface with the providers the shell gives it, over a fake transport.
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { NavigationProvider } from "../../src/app/Navigation";
import { ApiClient } from "../../src/lib/ipc/client";
import type { AppInfo } from "../../src/lib/ipc/types";
import { PermissionsProvider } from "../../src/permissions/PermissionsProvider";
import { RuntimeProvider } from "../../src/runtime/RuntimeProvider";
import { ToastProvider } from "../../src/ui/Toast";
import { TooltipProvider } from "../../src/ui/Tooltip";
import { WorkspaceProvider } from "../../src/workspaces/WorkspaceProvider";
import { SETTINGS, type FakeTransport } from "./fakes";
import { infoFor } from "./shell";

export function mountSurface(transport: FakeTransport, surface: ReactNode, info: AppInfo = infoFor("stable")) {
  return render(
    <ToastProvider>
      <TooltipProvider>
        <RuntimeProvider client={new ApiClient(transport)} info={info} settings={SETTINGS}>
          <NavigationProvider>
            <WorkspaceProvider>
              <PermissionsProvider>{surface}</PermissionsProvider>
            </WorkspaceProvider>
          </NavigationProvider>
        </RuntimeProvider>
      </TooltipProvider>
    </ToastProvider>,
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
