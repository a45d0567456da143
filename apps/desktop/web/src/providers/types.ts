// What the page reads of a provider's status as the core sends it.

export type DetectionState = "installed" | "outdated" | "not_installed" | "error";
export type AuthState = "authenticated" | "not_authenticated" | "unknown";

export interface ProviderDetection {
  state: DetectionState;
  version: string | null;
  minimumVersion: string | null;
  message: string | null;
  auth: AuthState;
  displayPath: string | null;
  checkedAt: string;
}

export interface ProviderModel {
  id: string;
  displayName: string;
  isDefault: boolean;
}

export interface PermissionMapping {
  mode: string;
  fidelity: string;
  providerSetting: string;
  notes: string;
}

export interface ProviderCapabilities {
  streaming: boolean;
  interrupt: boolean;
  resume: boolean;
  hostApprovals: boolean;
  models: ProviderModel[];
  permissionMappings: PermissionMapping[];
}

export interface ProviderStatus {
  id: string;
  displayName: string;
  detection: ProviderDetection | null;
  detectionErrorCode: string | null;
  authCheck: string | null;
  capabilities: ProviderCapabilities;
  adapter: string;
  modelSource: string;
  integration: string;
  signInCommand: string;
  installCommand: string;
  docsUrl: string;
}
