#pragma once
// The permission gate: what the thread runtime calls for every action an agent asks to perform.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/permissions/approvals.hpp"
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

// The reason of the deny answered for an action whose identifiers are not valid.
inline constexpr std::string_view kInvalidIdentifiersReason =
    "The action came with invalid identifiers, so Zephalt refused it.";
// Longest agent action id, in bytes.
inline constexpr std::size_t kMaxActionIdBytes = 256;

// Called from the thread runtime's workers without the connection lock held; calls for different
// threads may overlap.
class PermissionGate {
 public:
  virtual ~PermissionGate() = default;
  // Decides the action under the mode the caller believes the thread runs under (and under the
  // thread's stored mode when that differs and is stricter). Never fails: an action whose
  // identifiers are invalid, or whose workspace or provider is not its thread's, is denied and
  // not approvable.
  [[nodiscard]] virtual PolicyDecision evaluate(const NormalizedAction& action, PermissionMode mode) = 0;
  // Stores a pending approval request for an action the policy asks about and answers it, or the
  // message of the error that stopped it.
  [[nodiscard]] virtual std::expected<ApprovalView, std::string> open_request(NormalizedAction action,
                                                                              PermissionMode mode,
                                                                              PolicyDecision offered) = 0;
  // The thread's agent session ended: its pending requests expire and its thread grants are revoked.
  // Failures are logged, not returned.
  virtual void thread_stopped(std::string_view thread_id) = 0;
};

// Nothing when the thread id and workspace id are identifiers and the action id is 1 to 256 bytes
// without control characters; else Validation "invalid_id" "The <thread|workspace|action> id is
// invalid.".
[[nodiscard]] core::Status validate_action_ids(const NormalizedAction& action);

// The deny answered for invalid identifiers.
[[nodiscard]] PolicyDecision invalid_identifiers_decision();

// The matcher an approval request proposes for a rule grant, or none when no rule made from this
// request could be matched again (a file path holding glob characters, several hosts, a command
// whose file or host scopes the text can't match, a text that redaction would change).
[[nodiscard]] std::optional<std::string> suggested_grant_matcher(const ActionAssessment& assessment);

}  // namespace zephalt::permissions
