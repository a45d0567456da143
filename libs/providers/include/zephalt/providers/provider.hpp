#pragma once
// The coding agents the system knows: their static descriptions, the status the page shows for
// each, what the system can do with each, and the interface through which threads use one.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/core/vocabulary.hpp"
#include "zephalt/providers/session.hpp"

namespace zephalt::providers {

inline constexpr std::string_view kClaudeCodeId = "claude-code";
inline constexpr std::string_view kCodexId = "codex";
inline constexpr std::string_view kGeminiCliId = "gemini-cli";

// A version number as the system compares and prints it. Comparison uses major, minor and patch
// only; the suffix (a pre-release or build tag with its leading "-" or "+") never takes part.
struct ProviderVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string suffix;

  // "2.1.259", the suffix appended as it is.
  [[nodiscard]] std::string text() const;
  // Orders by (major, minor, patch).
  [[nodiscard]] bool older_than(const ProviderVersion& other) const noexcept;

  friend bool operator==(const ProviderVersion&, const ProviderVersion&) = default;
};

// What a sign-in check's lines begin with: the signed-in and signed-out answers, and for a tool that
// has one, the answer that reports a configured key (which, with exit code 0, means signed in).
struct AuthMarkers {
  std::string signed_in;
  std::string signed_out;
  std::optional<std::string> key_configured;
};

// The static description of one tool; fixed data of the build.
struct ProviderDescription {
  std::string id;
  std::string display_name;
  std::string program_name;  // without extension
  std::optional<ProviderVersion> minimum_version;
  std::vector<std::string> home_dirs;           // relative to the home folder unless absolute
  std::vector<std::string> appdata_dirs;        // Windows only
  std::vector<std::string> local_appdata_dirs;  // Windows only
  std::vector<std::string> env_prefixes;        // upper case
  std::vector<std::string> extra_env_names;
  std::optional<std::vector<std::string>> auth_args;  // absent: no sign-in check
  std::optional<AuthMarkers> auth_markers;            // absent: judged by the exit code

  // The sign-in check as a command line the user can run; absent when the tool has none.
  [[nodiscard]] std::optional<std::string> auth_check_command() const;
  // The minimum version in text form; absent when the desc has none.
  [[nodiscard]] std::optional<std::string> minimum_version_text() const;
};

// The three built-in descs in registry order: Claude Code, Codex, Gemini CLI.
[[nodiscard]] const std::vector<ProviderDescription>& builtin_specs();
// The built-in desc with this id, if any.
[[nodiscard]] const ProviderDescription* builtin_description(std::string_view id);

enum class DetectionState : std::uint8_t { Installed, NotInstalled, Outdated, Error };
enum class AuthState : std::uint8_t { Authenticated, NotAuthenticated, Unknown };
// The names log records use ("Installed", "NotAuthenticated" ...).
[[nodiscard]] std::string_view log_name(DetectionState state) noexcept;
[[nodiscard]] std::string_view log_name(AuthState state) noexcept;

// The result of one detection of one provider.
struct ProviderDetection {
  std::string provider_id;
  std::string display_name;
  DetectionState state = DetectionState::NotInstalled;
  std::optional<std::string> display_path;
  std::optional<std::string> version;
  std::optional<std::string> minimum_version;
  AuthState auth = AuthState::Unknown;
  std::optional<std::string> message;
  std::string checked_at;

  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  friend bool operator==(const ProviderDetection&, const ProviderDetection&) = default;
};

struct ProviderModel {
  std::string id;  // the value passed to the tool's model option
  std::string display_name;
  bool is_default = false;

  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

// approximate_stricter: the tool's own setting is at least as strict as the mode and may refuse more.
enum class MappingFidelity : std::uint8_t { Exact, ApproximateStricter, Unsupported };

// How one permission mode is expressed with the tool's own options.
struct PermissionMapping {
  core::PermissionMode mode = core::PermissionMode::Approve;
  MappingFidelity fidelity = MappingFidelity::ApproximateStricter;
  std::string provider_setting;  // the options given to the tool, as one line
  std::string notes;

  [[nodiscard]] static PermissionMapping approximate(core::PermissionMode mode, std::string_view provider_setting,
                                                     std::string_view notes);
  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  friend bool operator==(const PermissionMapping&, const PermissionMapping&) = default;
};

struct ProviderCapabilities {
  bool streaming = false;
  bool interrupt = false;
  bool resume = false;
  bool host_approvals = false;  // the tool can ask the system before acting
  std::vector<ProviderModel> models;
  std::vector<PermissionMapping> permission_mappings;  // a mode without a mapping is absent

  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

enum class AdapterState : std::uint8_t { Implemented, Planned };
enum class ModelSource : std::uint8_t { DocumentedAliases, NotDiscoverable };

// What the page learns about one provider.
struct ProviderStatus {
  std::string id;
  std::string display_name;
  std::optional<ProviderDetection> detection;  // none until detected once
  std::optional<std::string> detection_error_code;
  std::optional<std::string> auth_check;
  ProviderCapabilities capabilities;
  AdapterState adapter = AdapterState::Planned;
  ModelSource model_source = ModelSource::NotDiscoverable;
  std::string integration;
  std::string sign_in_command;
  std::string install_command;  // shown for the user to copy; never run by the application
  std::string docs_url;

  [[nodiscard]] nlohmann::ordered_json to_json_value() const;
  friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};

// The statuses before any detection, in registry order.
[[nodiscard]] std::vector<ProviderStatus> initial_statuses();
// A list of statuses as a JSON array, in the given order.
[[nodiscard]] nlohmann::ordered_json statuses_to_json_value(const std::vector<ProviderStatus>& statuses);
[[nodiscard]] std::string statuses_to_json(const std::vector<ProviderStatus>& statuses);

// The interface through which the thread runtime uses a tool. An adapter is shared by several
// threads at once; none of its operations changes it.
class AgentProvider {
 public:
  virtual ~AgentProvider() = default;
  [[nodiscard]] virtual std::string id() const = 0;
  [[nodiscard]] virtual std::string display_name() const = 0;
  // Blocks while the tool's checks run.
  [[nodiscard]] virtual ProviderDetection detect() const = 0;
  [[nodiscard]] virtual ProviderCapabilities capabilities() const = 0;
  // Starts one conversation whose events go to `sink`, in order.
  [[nodiscard]] virtual CallResult<std::shared_ptr<ProviderSession>> start_session(
      StartSessionRequest request, std::shared_ptr<EventSink> sink) const = 0;
};

}  // namespace zephalt::providers

namespace zephalt::core {
ZEP_ENUM_NAMES(providers::DetectionState, "installed", "not_installed", "outdated", "error");
ZEP_ENUM_NAMES(providers::AuthState, "authenticated", "not_authenticated", "unknown");
ZEP_ENUM_NAMES(providers::MappingFidelity, "exact", "approximate_stricter", "unsupported");
ZEP_ENUM_NAMES(providers::AdapterState, "implemented", "planned");
ZEP_ENUM_NAMES(providers::ModelSource, "documented_aliases", "not_discoverable");
}  // namespace zephalt::core
