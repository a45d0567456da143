/*
 * Holds the built-in table of provider descriptions and turns provider data into JSON. The table
 * is built once; initial_statuses reads it by position to make one status row per provider, adding
 * the permission mappings, integration text and commands. Each to_json_value method writes its own
 * fields and calls those of the values it holds, so a status pulls in its detection, models and
 * mappings, and statuses_to_json turns a whole list into text. Version comparison, auth command
 * text and log names are small helpers over the same types.
 */
#include "zephalt/providers/provider.hpp"
#include "zephalt/base/json_text.hpp"

#include <tuple>

#include "json_text.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/providers/claude/capabilities.hpp"

namespace zephalt::providers {
namespace {

using core::PermissionMode;
using nlohmann::ordered_json;

// An empty optional becomes JSON null, so the key still appears in the object and readers see the
// same set of keys whether or not a value is known.
template <typename T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The order is part of the contract: initial_statuses takes entry 0 as Claude Code, 1 as Codex and
// 2 as Gemini CLI. Reordering would attach the wrong commands and mappings, and an entry added at
// the end gets no status row until initial_statuses is extended too.
std::vector<ProviderDescription> make_builtin_specs() {
  std::vector<ProviderDescription> descs;
  // The one entry here with a minimum version, which ProviderVersion::text renders as 2.1.259. Its
  // program name and auth arguments join into the command "claude auth status".
  descs.push_back(ProviderDescription{
      .id = std::string(kClaudeCodeId),
      .display_name = "Claude Code",
      .program_name = "claude",
      .minimum_version = ProviderVersion{2, 1, 259, ""},
      .home_dirs = {".local/bin", "/opt/homebrew/bin", "/usr/local/bin"},
      .appdata_dirs = {"npm"},
      .local_appdata_dirs = {"Microsoft/WinGet/Links"},
      .env_prefixes = {"ANTHROPIC_", "CLAUDE_"},
      .extra_env_names = {},
      .auth_args = std::vector<std::string>{"auth", "status"},
      .auth_markers = std::nullopt,
  });
  // The first two markers differ in the case of one letter, so a case-sensitive search for "Logged
  // in" doesn't match inside "Not logged in", while a search that ignores case would.
  descs.push_back(ProviderDescription{
      .id = std::string(kCodexId),
      .display_name = "Codex",
      .program_name = "codex",
      .minimum_version = std::nullopt,
      .home_dirs = {"/opt/homebrew/bin", "/usr/local/bin"},
      .appdata_dirs = {"npm"},
      .local_appdata_dirs = {},
      .env_prefixes = {"OPENAI_", "CODEX_"},
      .extra_env_names = {},
      .auth_args = std::vector<std::string>{"login", "status"},
      .auth_markers = AuthMarkers{"Logged in", "Not logged in", "API key configured"},
  });
  // Without auth arguments, auth_check_command returns nothing for this provider, and its status
  // carries a null authCheck.
  descs.push_back(ProviderDescription{
      .id = std::string(kGeminiCliId),
      .display_name = "Gemini CLI",
      .program_name = "gemini",
      .minimum_version = std::nullopt,
      .home_dirs = {"/opt/homebrew/bin", "/usr/local/bin"},
      .appdata_dirs = {"npm"},
      .local_appdata_dirs = {},
      .env_prefixes = {"GEMINI_", "GOOGLE_"},
      .extra_env_names = {},
      .auth_args = std::nullopt,
      .auth_markers = std::nullopt,
  });
  return descs;
}

// Plan, Approve and Auto share one provider setting, so only the notes tell them apart. A change
// to the shared string changes all three modes at once.
std::vector<PermissionMapping> codex_mappings() {
  constexpr std::string_view sandboxed = "--sandbox read-only --ask-for-approval never";
  return {
      PermissionMapping::approximate(
          PermissionMode::Plan, sandboxed,
          "Reads and commands run inside Codex's read-only sandbox; anything that needs more is refused."),
      PermissionMapping::approximate(
          PermissionMode::Approve, sandboxed,
          "Edits are refused instead of asking until Zephalt can answer Codex approval requests."),
      PermissionMapping::approximate(
          PermissionMode::Auto, sandboxed,
          "Runs like Approve until Zephalt's policy engine can answer Codex approval requests."),
      PermissionMapping::approximate(PermissionMode::Bypass, "--sandbox workspace-write --ask-for-approval never",
                                     "Edits and commands inside the workspace, with network access off (Codex's "
                                     "default). danger-full-access is never used."),
  };
}

// Approve and Auto both map to the default approval mode and differ only in their notes; Plan and
// Bypass each have a setting of their own.
std::vector<PermissionMapping> gemini_mappings() {
  return {
      PermissionMapping::approximate(PermissionMode::Plan, "--approval-mode plan", "Gemini CLI's read-only plan mode."),
      PermissionMapping::approximate(
          PermissionMode::Approve, "--approval-mode default",
          "Tool calls that need confirmation can't be answered in headless mode, so they don't run."),
      PermissionMapping::approximate(PermissionMode::Auto, "--approval-mode default",
                                     "Runs like Approve until Zephalt's policy engine exists."),
      PermissionMapping::approximate(
          PermissionMode::Bypass, "--approval-mode auto_edit",
          "File edits are approved automatically; other tools don't run. yolo mode is never used."),
  };
}

// Fills only what can be copied or derived from the description. The caller adds the rest, and the
// detection is filled in later by the registry.
ProviderStatus base_status(const ProviderDescription& desc) {
  ProviderStatus status;
  status.id = desc.id;
  status.display_name = desc.display_name;
  status.auth_check = desc.auth_check_command();
  return status;
}

}  // namespace

// The suffix is appended with no separator, so it must bring its own: 2, 1, 259 with "-beta" gives
// "2.1.259-beta".
std::string ProviderVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + suffix;
}

// Compares major, then minor, then patch, as numbers: 2.1.300 is older than 2.2.0 because 1 < 2
// settles it before the patch is looked at. The suffix takes no part, so 2.1.259-beta is not older
// than 2.1.259.
bool ProviderVersion::older_than(const ProviderVersion& other) const noexcept {
  return std::tie(major, minor, patch) < std::tie(other.major, other.minor, other.patch);
}

// Arguments are joined with single spaces and no quoting, so the text shows the command but an
// argument containing a space would lose its boundaries. Present but empty arguments give the bare
// program name, unlike absent ones, which give nothing.
std::optional<std::string> ProviderDescription::auth_check_command() const {
  if (!auth_args) return std::nullopt;
  std::string command = program_name;
  for (const std::string& arg : *auth_args) command += " " + arg;
  return command;
}

std::optional<std::string> ProviderDescription::minimum_version_text() const {
  if (!minimum_version) return std::nullopt;
  return minimum_version->text();
}

// The function-local static is built on the first call, and C++ guarantees that concurrent first
// calls build it only once. The list is const and lives until the program exits, so references and
// pointers into it stay valid.
const std::vector<ProviderDescription>& builtin_specs() {
  static const std::vector<ProviderDescription> descs = make_builtin_specs();
  return descs;
}

// The match is exact and case-sensitive. The result points into the static table, so callers must
// not free it, and they must handle null for an unknown id.
const ProviderDescription* builtin_description(std::string_view id) {
  for (const ProviderDescription& desc : builtin_specs()) {
    if (desc.id == id) return &desc;
  }
  return nullptr;
}

// The enum's numeric value is the index, so the names must stay in the enumerators' order. A value
// beyond the table yields an empty view instead of reading out of bounds.
std::string_view log_name(DetectionState state) noexcept {
  constexpr std::array<std::string_view, 4> names{"Installed", "NotInstalled", "Outdated", "Error"};
  const auto index = static_cast<std::size_t>(state);
  return index < names.size() ? names[index] : std::string_view{};
}

// Follows the same index rule as the DetectionState overload: a new enumerator needs its name at
// the matching place, or it logs as empty.
std::string_view log_name(AuthState state) noexcept {
  constexpr std::array<std::string_view, 3> names{"Authenticated", "NotAuthenticated", "Unknown"};
  const auto index = static_cast<std::size_t>(state);
  return index < names.size() ? names[index] : std::string_view{};
}

// An ordered_json object keeps insertion order, so the order of these assignments is the order of
// keys in the output.
ordered_json ProviderDetection::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["providerId"] = provider_id;
  out["displayName"] = display_name;
  out["state"] = core::enum_name(state);
  out["displayPath"] = detail::json_text(display_path);
  out["version"] = detail::json_text(version);
  out["minimumVersion"] = optional_value(minimum_version);
  out["auth"] = core::enum_name(auth);
  out["message"] = detail::json_text(message);
  out["checkedAt"] = checked_at;
  return out;
}

ordered_json ProviderModel::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["displayName"] = display_name;
  out["isDefault"] = is_default;
  return out;
}

// Fixes the fidelity to ApproximateStricter for every mapping made here, and copies both views
// into strings, so the mapping doesn't depend on the caller's text staying alive.
PermissionMapping PermissionMapping::approximate(PermissionMode mode, std::string_view provider_setting,
                                                 std::string_view notes) {
  return PermissionMapping{mode, MappingFidelity::ApproximateStricter, std::string(provider_setting),
                           std::string(notes)};
}

ordered_json PermissionMapping::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["mode"] = core::enum_name(mode);
  out["fidelity"] = core::enum_name(fidelity);
  out["providerSetting"] = provider_setting;
  out["notes"] = notes;
  return out;
}

// Models and mappings start as explicit arrays, so an empty list is written as [] and not as null.
ordered_json ProviderCapabilities::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["streaming"] = streaming;
  out["interrupt"] = interrupt;
  out["resume"] = resume;
  out["hostApprovals"] = host_approvals;
  ordered_json model_list = ordered_json::array();
  for (const ProviderModel& model : models) model_list.push_back(model.to_json_value());
  out["models"] = std::move(model_list);
  ordered_json mapping_list = ordered_json::array();
  for (const PermissionMapping& mapping : permission_mappings) mapping_list.push_back(mapping.to_json_value());
  out["permissionMappings"] = std::move(mapping_list);
  return out;
}

ordered_json ProviderStatus::to_json_value() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["displayName"] = display_name;
  // Null until a detection has been stored. Both branches must have the same type, hence the
  // explicit ordered_json around nullptr.
  out["detection"] = detection ? detection->to_json_value() : ordered_json(nullptr);
  out["detectionErrorCode"] = optional_value(detection_error_code);
  out["authCheck"] = optional_value(auth_check);
  out["capabilities"] = capabilities.to_json_value();
  out["adapter"] = core::enum_name(adapter);
  out["modelSource"] = core::enum_name(model_source);
  out["integration"] = integration;
  out["signInCommand"] = sign_in_command;
  out["installCommand"] = install_command;
  out["docsUrl"] = docs_url;
  return out;
}

// Needs at least three descriptions in the order make_builtin_specs gives them. The ids copied
// from them are what the registry later uses to match detection results to rows.
std::vector<ProviderStatus> initial_statuses() {
  const std::vector<ProviderDescription>& descs = builtin_specs();

  ProviderStatus claude_status = base_status(descs[0]);
  claude_status.capabilities = claude::claude_capabilities();
  claude_status.adapter = AdapterState::Implemented;
  claude_status.model_source = ModelSource::DocumentedAliases;
  claude_status.integration = "Headless mode (claude -p) with stream-JSON input and output";
  claude_status.sign_in_command = "claude auth login";
  claude_status.install_command = "npm install -g @anthropic-ai/claude-code";
  claude_status.docs_url = "https://docs.claude.com/en/docs/claude-code/setup";

  // The adapter and model source keep their defaults for this row and the Gemini one; only the
  // Claude row sets them.
  ProviderStatus codex = base_status(descs[1]);
  codex.capabilities.permission_mappings = codex_mappings();
  codex.integration = "codex exec --json (JSON Lines events), or codex app-server (JSON-RPC with host approvals)";
  codex.sign_in_command = "codex login";
  codex.install_command = "npm install -g @openai/codex";
  codex.docs_url = "https://github.com/openai/codex";

  ProviderStatus gemini = base_status(descs[2]);
  gemini.capabilities.permission_mappings = gemini_mappings();
  gemini.integration = "Headless mode (gemini -p) with --output-format stream-json";
  gemini.sign_in_command = "gemini";
  gemini.install_command = "npm install -g @google/gemini-cli";
  gemini.docs_url = "https://geminicli.com/docs/";

  // Elements of a braced list are const, so each status is moved into the list and then copied
  // into the vector.
  return {std::move(claude_status), std::move(codex), std::move(gemini)};
}

// Keeps the order of the input; an empty list gives an empty array.
ordered_json statuses_to_json_value(const std::vector<ProviderStatus>& statuses) {
  ordered_json out = ordered_json::array();
  for (const ProviderStatus& status : statuses) out.push_back(status.to_json_value());
  return out;
}

std::string statuses_to_json(const std::vector<ProviderStatus>& statuses) {
  return core::write_json(statuses_to_json_value(statuses));
}

}  // namespace zephalt::providers
