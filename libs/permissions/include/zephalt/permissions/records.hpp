#pragma once
// The engine's records that travel as JSON: the action an agent asks for, the engine's decision, a
// profile rule, the permission preferences, the names shown beside an approval request, and the
// stored lists of scopes and approval decisions. Writers produce compact JSON with the members in
// declared order and null for absent values; readers accept the members in any order (or the array
// form), skip unknown members and refuse duplicates, missing required members and trailing text.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

struct FileReadAction {
  std::string path;
  bool operator==(const FileReadAction&) const = default;
};
struct FileWriteAction {
  std::string path;
  bool operator==(const FileWriteAction&) const = default;
};
struct FileDeleteAction {
  std::string path;
  bool operator==(const FileDeleteAction&) const = default;
};
struct CommandAction {
  std::string command;
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const CommandAction&) const = default;
};
struct PackageInstallAction {
  std::string manager;
  std::vector<std::string> packages;
  bool operator==(const PackageInstallAction&) const = default;
};
struct GitAction {
  GitOperation operation = GitOperation::Other;
  std::optional<std::string> remote;
  bool operator==(const GitAction&) const = default;
};
struct NetworkAction {
  std::string host;
  std::optional<std::string> url;
  bool operator==(const NetworkAction&) const = default;
};
struct BrowserAction {
  std::string action;
  std::optional<std::string> url;
  bool operator==(const BrowserAction&) const = default;
};
struct DeployAction {
  std::string target;
  bool operator==(const DeployAction&) const = default;
};
struct ToolAction {
  std::string tool;
  std::string input_summary;
  bool operator==(const ToolAction&) const = default;
};

// What is to be done; the alternatives stand in the order of their kind numbers.
using ActionKind = std::variant<FileReadAction, FileWriteAction, FileDeleteAction, CommandAction, PackageInstallAction,
                                GitAction, NetworkAction, BrowserAction, DeployAction, ToolAction>;

// The wire name of the kind ("file_read" ... "tool").
[[nodiscard]] std::string_view action_kind_name(const ActionKind& kind) noexcept;

struct NormalizedAction {
  std::string id;
  std::string thread_id;
  std::string workspace_id;
  std::string provider_id;
  ActionKind action;
  std::string summary;
  std::string requested_at;
  bool operator==(const NormalizedAction&) const = default;
};

struct PolicyDecision {
  Effect effect = Effect::Ask;
  std::vector<Scope> scopes;
  std::string reason;
  bool approvable = false;
  bool operator==(const PolicyDecision&) const = default;
};

struct PermissionRule {
  Scope scope = Scope::TerminalExecute;
  RuleEffect effect = RuleEffect::Ask;
  std::optional<std::string> matcher;
  bool operator==(const PermissionRule&) const = default;
};

struct PermissionSettings {
  PermissionMode default_mode = PermissionMode::Approve;
  std::optional<std::string> default_profile_id;
  bool operator==(const PermissionSettings&) const = default;
};

struct ApprovalContext {
  std::optional<std::string> thread_name;
  std::optional<std::string> workspace_name;
  std::optional<std::string> provider_name;
  bool operator==(const ApprovalContext&) const = default;
};

// Writing. The value form is for embedding a record in a larger document; its members keep the
// declared order.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ActionKind& kind);
[[nodiscard]] nlohmann::ordered_json to_json_value(const NormalizedAction& action);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PolicyDecision& decision);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PermissionRule& rule);
[[nodiscard]] nlohmann::ordered_json to_json_value(const PermissionSettings& settings);
[[nodiscard]] nlohmann::ordered_json to_json_value(const ApprovalContext& context);
[[nodiscard]] nlohmann::ordered_json to_json_value(const std::vector<Scope>& scopes);
[[nodiscard]] nlohmann::ordered_json to_json_value(const std::vector<ApprovalDecision>& decisions);
[[nodiscard]] nlohmann::ordered_json to_json_value(const std::vector<PermissionRule>& rules);

// Compact JSON text of a JSON value, in the engine's byte form (escapes \" \\ \b \t \n \f \r, other
// control characters as lower-case \u00xx, everything else as UTF-8; a byte sequence that is not
// UTF-8 becomes U+FFFD so the output always reads back).
[[nodiscard]] std::string write_json(const nlohmann::ordered_json& value);

template <typename T>
[[nodiscard]] std::string to_json(const T& record) {
  return write_json(to_json_value(record));
}

// Reading: the record from JSON text, or the Internal "serialization_failed" error whose cause
// says what was wrong. Defined for ActionKind, NormalizedAction, PolicyDecision, PermissionRule,
// PermissionSettings, ApprovalContext, std::vector<Scope>, std::vector<ApprovalDecision> and
// std::vector<PermissionRule>.
template <typename T>
[[nodiscard]] core::Result<T> from_json(std::string_view text);

template <>
core::Result<ActionKind> from_json<ActionKind>(std::string_view text);
template <>
core::Result<NormalizedAction> from_json<NormalizedAction>(std::string_view text);
template <>
core::Result<PolicyDecision> from_json<PolicyDecision>(std::string_view text);
template <>
core::Result<PermissionRule> from_json<PermissionRule>(std::string_view text);
template <>
core::Result<PermissionSettings> from_json<PermissionSettings>(std::string_view text);
template <>
core::Result<ApprovalContext> from_json<ApprovalContext>(std::string_view text);
template <>
core::Result<std::vector<Scope>> from_json<std::vector<Scope>>(std::string_view text);
template <>
core::Result<std::vector<ApprovalDecision>> from_json<std::vector<ApprovalDecision>>(std::string_view text);
template <>
core::Result<std::vector<PermissionRule>> from_json<std::vector<PermissionRule>>(std::string_view text);

}  // namespace zephalt::permissions
