#include "zephalt/permissions/gate.hpp"

#include <algorithm>

#include "text.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/redact.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/matching.hpp"

namespace zephalt::permissions {
namespace {

core::ZepError invalid_id(std::string_view name) {
  return core::ZepError(core::ErrorKind::Validation, "invalid_id", "The " + std::string(name) + " id is invalid.");
}

bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = detail::decode_utf8(text, pos);
    if (cp == detail::kInvalidCodePoint || core::is_control_char(cp)) return true;
  }
  return false;
}

bool has_glob_character(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// A rule made from this text must match the request again for every scope it asks about.
bool matches_again(const ActionAssessment& assessment, const std::string& matcher) {
  const ActionAssessment& a = assessment;
  return std::ranges::all_of(a.scopes, [&](Scope scope) {
    return rule_matches(PermissionRule{scope, RuleEffect::Allow, matcher}, scope, a) == RuleMatch::Match;
  });
}

std::optional<std::string> raw_matcher(const ActionAssessment& a) {
  const std::string& fp = a.fingerprint;
  if (fp.size() > 4 && fp.starts_with("file.")) {
    if (a.paths.size() == 1 && a.paths[0].relative_path && !a.paths[0].relative_path->empty()) {
      // A file name holding glob characters would become a pattern for many files.
      if (has_glob_character(*a.paths[0].relative_path)) return std::nullopt;
      return a.paths[0].relative_path;
    }
    return std::nullopt;
  }
  if (fp.size() > 7 && (fp.starts_with("network:") || fp.starts_with("browser:"))) {
    if (a.hosts.size() == 1) return a.hosts[0];
    return std::nullopt;
  }
  if (a.command_text && !detail::trim_unicode(*a.command_text).empty()) return a.command_text;
  return std::nullopt;
}

}  // namespace

core::Status validate_action_ids(const NormalizedAction& action) {
  if (!core::is_valid_id(action.thread_id)) return core::fail(invalid_id("thread"));
  if (!core::is_valid_id(action.workspace_id)) return core::fail(invalid_id("workspace"));
  if (action.id.empty() || action.id.size() > kMaxActionIdBytes || has_control(action.id)) {
    return core::fail(invalid_id("action"));
  }
  return {};
}

PolicyDecision invalid_identifiers_decision() {
  return PolicyDecision{Effect::Deny, {}, std::string(kInvalidIdentifiersReason), false};
}

std::optional<std::string> suggested_grant_matcher(const ActionAssessment& assessment) {
  auto matcher = raw_matcher(assessment);
  if (!matcher) return std::nullopt;
  // Stored matchers are shown and kept for good: a text that holds a secret (redaction would
  // change it) or characters that can't be seen is never offered.
  if (core::redact(*matcher) != *matcher) return std::nullopt;
  for (std::size_t pos = 0; pos < matcher->size();) {
    const char32_t cp = detail::decode_utf8(*matcher, pos);
    if (cp == detail::kInvalidCodePoint || core::is_control_char(cp) || core::is_invisible_char(cp)) {
      return std::nullopt;
    }
  }
  if (!matches_again(assessment, *matcher)) return std::nullopt;
  return matcher;
}

}  // namespace zephalt::permissions
