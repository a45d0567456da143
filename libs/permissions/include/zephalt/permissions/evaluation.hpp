#pragma once
// Policy evaluation: one decision per scope of an assessment, then the strictest one with its reason.
// The service's evaluate_action gathers the inputs (assessment, live grants, profile in force) and
// calls decide_policy, which is pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/matching.hpp"
#include "zephalt/permissions/profiles.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

enum class DecisionOrigin : std::uint8_t {
  Mode,
  ProfileRule,
  RuleGrant,
  StandingGrant,
  PlanReadOnly,
  AutoAlwaysAsks,
  LeavesComputer,
  NotFullyChecked,
  ProfileUnavailable,
  ProfileBlocksUnchecked,
};

struct ScopeDecision {
  DecisionOrigin origin = DecisionOrigin::Mode;
  std::optional<std::string> profile_name;  // for ProfileRule and ProfileBlocksUnchecked
  RuleEffect level = RuleEffect::Ask;
  Scope scope = Scope::TerminalExecute;
  bool operator==(const ScopeDecision&) const = default;
};

// Everything one evaluation decides from, already loaded.
struct PolicyInputs {
  const NormalizedAction& action;
  const ActionAssessment& assessment;
  PermissionMode mode;
  std::span<const PermissionGrant> grants;
  // The Custom profile in force (custom mode only); none when it is missing or could not be read.
  const PermissionProfile* profile = nullptr;
  std::int64_t now_ms = 0;
};

// The scope decisions of every scope (plus, for an opaque assessment, the profile's blocking rules).
[[nodiscard]] std::vector<ScopeDecision> decide_scopes(const PolicyInputs& in);
// The combined decision and its reason.
[[nodiscard]] PolicyDecision combine_decisions(const std::vector<ScopeDecision>& decisions,
                                               const ActionAssessment& assessment, PermissionMode mode);
[[nodiscard]] PolicyDecision decide_policy(const PolicyInputs& in);

// Longest reason, in characters.
inline constexpr std::size_t kMaxReasonChars = 600;

}  // namespace zephalt::permissions
