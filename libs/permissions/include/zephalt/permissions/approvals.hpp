#pragma once
// One stored approval request as the front end and the engine read it.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

struct ApprovalView {
  std::string id;
  NormalizedAction action;
  PolicyDecision decision;
  PermissionMode permission_mode = PermissionMode::Approve;
  ApprovalStatus status = ApprovalStatus::Pending;
  std::optional<ApprovalDecision> resolved_decision;
  std::optional<std::string> resolved_at;
  std::vector<ApprovalDecision> allowed_decisions;
  std::string grant_coverage;
  std::optional<ApprovalContext> context;
  std::string created_at;
  std::optional<std::string> expire_reason;

  bool operator==(const ApprovalView&) const = default;
};

// A stored request with what the engine keeps beside the view and never sends to the front end.
struct StoredApproval {
  ApprovalView view;
  std::string fingerprint;
  std::optional<std::string> grant_matcher;

  bool operator==(const StoredApproval&) const = default;
};

// {"id", "action", "decision", "permissionMode", "status", "resolvedDecision", "resolvedAt",
// "allowedDecisions", "grantCoverage", "context", "createdAt", "expireReason"}; null for what is absent.
[[nodiscard]] nlohmann::ordered_json to_json_value(const ApprovalView& view);

}  // namespace zephalt::permissions
