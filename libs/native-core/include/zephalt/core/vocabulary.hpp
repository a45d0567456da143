#pragma once
// Closed enumerations that travel between subsystems and are carried by event payloads.
// Each value is one byte whose number is its position; on the wire and in text columns a
// value is exactly its lower-case name. The position order is the order of every table
// indexed by the type.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zephalt::core {

template <typename E>
struct EnumNames;  // specialised below: static constexpr std::array<std::string_view, N> names

// Gives an enumeration its wire names, in position order (written inside namespace zephalt::core):
// ZEP_ENUM_NAMES(Mode, "plan", "approve");
#define ZEP_ENUM_NAMES(Type, ...)                                                 \
  template <>                                                                     \
  struct EnumNames<Type> {                                                        \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }

template <typename E>
inline constexpr std::size_t enum_count = EnumNames<E>::names.size();

// The wire name of a value.
template <typename E>
[[nodiscard]] constexpr std::string_view enum_name(E value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < EnumNames<E>::names.size() ? EnumNames<E>::names[index] : std::string_view{};
}

// The value whose wire name is exactly this text (byte for byte), if any.
template <typename E>
[[nodiscard]] constexpr std::optional<E> enum_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every value of the type in position order.
template <typename E>
[[nodiscard]] constexpr std::array<E, enum_count<E>> enum_values() noexcept {
  std::array<E, enum_count<E>> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
  return values;
}

enum class Scope : std::uint8_t {
  FilesystemRead,
  FilesystemWrite,
  FilesystemOutsideWorkspace,
  TerminalReadOnly,
  TerminalExecute,
  PackageInstall,
  GitRead,
  GitCommit,
  GitPush,
  NetworkDocs,
  NetworkOther,
  BrowserNavigate,
  BrowserInteract,
  CredentialsAccess,
  MessagingSend,
  DeployProduction,
  CloudModify,
  BillingSpend,
  Destructive,
};

ZEP_ENUM_NAMES(Scope, "filesystem.read", "filesystem.write", "filesystem.outside_workspace", "terminal.read_only",
               "terminal.execute", "package.install", "git.read", "git.commit", "git.push", "network.docs",
               "network.other", "browser.navigate", "browser.interact", "credentials.access", "messaging.send",
               "deploy.production", "cloud.modify", "billing.spend", "destructive");

// The text used when a reason names the scope.
[[nodiscard]] constexpr std::string_view scope_label(Scope scope) noexcept {
  constexpr std::array<std::string_view, 19> labels{"Reading files in the workspace",
                                                    "Changing files in the workspace",
                                                    "Using files outside the workspace",
                                                    "Running read-only commands",
                                                    "Running commands",
                                                    "Installing packages",
                                                    "Reading Git history",
                                                    "Changing the local Git repository",
                                                    "Pushing to a Git remote",
                                                    "Reading documentation online",
                                                    "Network access",
                                                    "Opening web pages",
                                                    "Interacting with web pages",
                                                    "Accessing credentials and secrets",
                                                    "Sending messages",
                                                    "Deploying or publishing",
                                                    "Changing remote or cloud resources",
                                                    "Spending money",
                                                    "Destructive operations"};
  const auto index = static_cast<std::size_t>(scope);
  return index < labels.size() ? labels[index] : std::string_view{};
}

enum class PermissionMode : std::uint8_t { Plan, Approve, Auto, Bypass, Custom };
ZEP_ENUM_NAMES(PermissionMode, "plan", "approve", "auto", "bypass", "custom");

enum class ApprovalDecision : std::uint8_t { Deny, ApproveOnce, ApproveForThread, ApproveForWorkspace, AllowViaRule };
ZEP_ENUM_NAMES(ApprovalDecision, "deny", "approve_once", "approve_for_thread", "approve_for_workspace",
               "allow_via_rule");

enum class ThreadStatus : std::uint8_t {
  Starting,
  Active,
  Thinking,
  RunningTool,
  RunningCommand,
  Editing,
  Testing,
  Reviewing,
  Idle,
  WaitingForPermission,
  WaitingForUser,
  WaitingForDependency,
  Paused,
  Completed,
  Failed,
  Interrupted,
  Recovering,
  Offline,
};
ZEP_ENUM_NAMES(ThreadStatus, "starting", "active", "thinking", "running_tool", "running_command", "editing", "testing",
               "reviewing", "idle", "waiting_for_permission", "waiting_for_user", "waiting_for_dependency", "paused",
               "completed", "failed", "interrupted", "recovering", "offline");

enum class MessageRole : std::uint8_t { User, Assistant, System };
ZEP_ENUM_NAMES(MessageRole, "user", "assistant", "system");

enum class ReleaseChannel : std::uint8_t { Stable, Beta, Development };
ZEP_ENUM_NAMES(ReleaseChannel, "stable", "beta", "development");

}  // namespace zephalt::core
