#pragma once
// The permission engine's closed vocabulary. Scopes, modes and approval decisions are shared with the
// rest of the system and live in the core; the enumerations below belong to the engine alone. Every
// value is one byte whose number is its position; on the wire and in text columns it is its name.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::permissions {

using core::ApprovalDecision;
using core::enum_count;
using core::enum_from_name;
using core::enum_name;
using core::enum_values;
using core::PermissionMode;
using core::Scope;
using core::scope_label;

// The outcome of one evaluation.
enum class Effect : std::uint8_t { Allow, Ask, Deny };
// The effect of a profile rule; "never" is a refusal the profile states as absolute.
enum class RuleEffect : std::uint8_t { Allow, Ask, Deny, Never };
enum class ApprovalStatus : std::uint8_t { Pending, Approved, Denied, Expired };
enum class GrantKind : std::uint8_t { Thread, Workspace, Rule };
enum class GitOperation : std::uint8_t { Status, Diff, Log, Commit, Branch, Checkout, Push, Pull, Reset, Other };

}  // namespace zephalt::permissions

namespace zephalt::core {

ZEP_ENUM_NAMES(permissions::Effect, "allow", "ask", "deny");
ZEP_ENUM_NAMES(permissions::RuleEffect, "allow", "ask", "deny", "never");
ZEP_ENUM_NAMES(permissions::ApprovalStatus, "pending", "approved", "denied", "expired");
ZEP_ENUM_NAMES(permissions::GrantKind, "thread", "workspace", "rule");
ZEP_ENUM_NAMES(permissions::GitOperation, "status", "diff", "log", "commit", "branch", "checkout", "push", "pull",
               "reset", "other");

}  // namespace zephalt::core

namespace zephalt::permissions {

// The error every JSON refusal of the engine becomes: Internal "serialization_failed" with the
// reader's own text as its cause.
[[nodiscard]] core::ZepError json_error(std::string message);

// The reader's error for a name that matches none of the type's names; it lists the accepted names
// in their order.
template <typename E>
[[nodiscard]] std::string unrecognised_name_text(std::string_view name);

// Reads one vocabulary value from JSON text: whitespace around it is allowed, the value is either a
// string holding exactly one of the names or an object with exactly one member whose key is a name
// and whose value is null.
template <typename E>
[[nodiscard]] core::Result<E> read_name(std::string_view json_text);

// The same rule applied to an already parsed JSON value; the error is the reader's text.
template <typename E>
[[nodiscard]] std::expected<E, std::string> name_from_value(const nlohmann::json& value);

// Reads a value stored as a bare name in a text column.
template <typename E>
[[nodiscard]] core::Result<E> name_from_column(std::string_view text);

}  // namespace zephalt::permissions
