/*
 * Decides whether a permission rule or a stored grant covers an assessed action. rule_matches
 * picks the comparison by scope: hosts for network and browser scopes, path components for file
 * scopes, and leading command words for the rest. An action that lacks the data to compare gives
 * Undecided, which is kept apart from NoMatch. Grants take two ways: rule_grant_rules turns rule
 * grants into Allow rules, while find_matching_grant compares thread and workspace grants by exact
 * fingerprint.
 */
#include "zephalt/permissions/matching.hpp"

#include <algorithm>

#include "text.hpp"
#include "zephalt/permissions/network.hpp"

namespace zephalt::permissions {
namespace {

// Browser scopes belong here because they too are judged by the action's hosts.
bool is_network_scope(Scope scope) noexcept {
  return scope == Scope::NetworkDocs || scope == Scope::NetworkOther || scope == Scope::BrowserNavigate ||
         scope == Scope::BrowserInteract;
}

bool is_file_scope(Scope scope) noexcept {
  return scope == Scope::FilesystemRead || scope == Scope::FilesystemWrite ||
         scope == Scope::FilesystemOutsideWorkspace;
}

// Working on code points lets "?" stand for one character, not one byte: "é" is two bytes but one
// element here. The loop relies on decode_utf8 moving pos forward on every call.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(detail::decode_utf8(text, pos));
  return out;
}

// One component against one pattern component: "*" any run, "?" one character.
bool component_matches(std::string_view pattern_text, std::string_view subject_text) {
  const std::u32string p = decode(pattern_text);
  const std::u32string s = decode(subject_text);
  std::size_t i = 0;
  std::size_t j = 0;
  std::optional<std::size_t> star;
  std::size_t star_subject = 0;
  while (i < s.size()) {
    if (j < p.size() && (p[j] == U'?' || p[j] == s[i])) {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == U'*') {
      star = j;
      star_subject = i;
      ++j;
    } else if (star) {
      // On a mismatch the latest star takes one more character and matching resumes after it. For
      // "a*c" against "abbc", star_subject goes from 1 to 2 to 3, where "c" fits. Earlier stars
      // need no retry, so there is no recursion.
      ++star_subject;
      i = star_subject;
      j = *star + 1;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == U'*') ++j;
  return j == p.size();
}

// Removes leading "./" pieces and every "/" at either end, lower-cases ASCII letters and splits at "/".
// `keep_one_empty`: an empty result is one empty component (a pattern) rather than none (a subject).
std::vector<std::string> normalized_components(std::string_view text, bool keep_one_empty) {
  while (text.starts_with("./")) text.remove_prefix(2);
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  const std::string lowered = detail::ascii_lower(text);
  std::vector<std::string> parts;
  if (lowered.empty()) {
    // With one empty component, a pattern such as "/" matches no path. With none it would match
    // the workspace root, whose own component list is empty.
    if (keep_one_empty) parts.emplace_back();
    return parts;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = lowered.find('/', start);
    parts.push_back(lowered.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Splits at both separators because shown_path is still in its written form here. Only whole
// pieces count: "src\..\a" has one, while ".git" and "..." do not.
bool has_dot_component(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// One path check against a file pattern. A path inside the workspace is compared through its
// relative form; one outside through where it really leads. An outside path that could not be
// resolved and is written with "." or ".." can't be placed: the rule neither clearly covers nor
// clearly misses it.
RuleMatch path_matches(const std::vector<std::string>& pattern, const PathCheck& check) {
  std::string subject;
  if (check.relative_path) {
    subject = *check.relative_path;
  } else if (check.resolved_path) {
    subject = *check.resolved_path;
  } else {
    if (has_dot_component(check.shown_path)) return RuleMatch::Undecided;
    subject = check.shown_path;
  }
  // Resolved Windows paths are joined with "\", but components are split at "/" only.
  std::replace(subject.begin(), subject.end(), '\\', '/');
  const std::vector<std::string> parts = normalized_components(subject, false);
  return glob_matches(pattern, parts) ? RuleMatch::Match : RuleMatch::NoMatch;
}

// The words are views into the text, which must outlive them. A start of npos means that no word
// is open.
std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = detail::decode_utf8(text, pos);
    if (detail::is_unicode_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace

// The end is exclusive: a grant that expires at 1000 is live at 999 and no longer at 1000. Without
// an expiry it stays live.
bool PermissionGrant::live_at(std::int64_t now_ms) const noexcept { return !expires_at_ms || now_ms < *expires_at_ms; }

bool is_never_grantable(Scope scope) noexcept {
  return std::ranges::find(kNeverGrantableScopes, scope) != kNeverGrantableScopes.end();
}

bool is_outside_computer(Scope scope) noexcept {
  return std::ranges::find(kOutsideComputerScopes, scope) != kOutsideComputerScopes.end();
}

bool glob_matches(std::span<const std::string> pattern, std::span<const std::string> subject) {
  // reach[j]: pattern[..i] can consume exactly subject[..j]. One row per pattern component keeps
  // the work at pattern length times subject length, however many "**" the pattern holds.
  const std::size_t n = subject.size();
  std::vector<char> reach(n + 1, 0);
  // For the pattern src, **, a.cpp and the subject src, a.cpp the row goes 100, 010, 011, 001; the
  // last cell is set, so it matches.
  reach[0] = 1;
  for (const std::string& part : pattern) {
    std::vector<char> next(n + 1, 0);
    // "**" may take no component at all, so every cell from the first reachable one on is set.
    // Inside a longer component, as in "a**", the stars go to component_matches and stay within
    // that component.
    if (part == "**") {
      bool any = false;
      for (std::size_t j = 0; j <= n; ++j) {
        any = any || reach[j] != 0;
        next[j] = any ? 1 : 0;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (reach[j] != 0 && component_matches(part, subject[j])) next[j + 1] = 1;
      }
    }
    reach = std::move(next);
  }
  return reach[n] != 0;
}

// Compares whole words without regard to ASCII case: the pattern "git status" covers "GIT status
// --short", but "git st" does not cover "git status". An empty pattern matches nothing here;
// rule_matches handles blank matchers before it calls this.
bool command_prefix_matches(std::string_view subject, std::string_view pattern) {
  const auto pattern_words = unicode_words(pattern);
  const auto subject_words = unicode_words(subject);
  if (pattern_words.empty() || subject_words.size() < pattern_words.size()) return false;
  for (std::size_t i = 0; i < pattern_words.size(); ++i) {
    if (!detail::iequals_ascii(pattern_words[i], subject_words[i])) return false;
  }
  return true;
}

RuleMatch rule_matches(const PermissionRule& rule, Scope scope, const ActionAssessment& assessment) {
  if (rule.scope != scope) return RuleMatch::NoMatch;
  if (!rule.matcher) return RuleMatch::Match;
  const std::string_view matcher = detail::trim_unicode(*rule.matcher);
  // A missing or blank matcher covers the whole scope. This comes before the data checks, so such
  // a rule matches even when no host, path or command is known.
  if (matcher.empty()) return RuleMatch::Match;

  if (is_network_scope(scope)) {
    // Without this check an empty host list would pass the loop below and count as a match.
    if (assessment.hosts.empty()) return RuleMatch::Undecided;
    for (const std::string& host : assessment.hosts) {
      if (!host_matches_pattern(host, matcher)) return RuleMatch::NoMatch;
    }
    return RuleMatch::Match;
  }
  if (is_file_scope(scope)) {
    if (assessment.paths.empty()) return RuleMatch::Undecided;
    const std::vector<std::string> pattern = normalized_components(matcher, true);
    RuleMatch result = RuleMatch::Match;
    // All paths must match. A NoMatch does not end the loop, because a later path may still be
    // Undecided, and that wins whatever the order of the paths.
    for (const PathCheck& check : assessment.paths) {
      const RuleMatch one = path_matches(pattern, check);
      if (one == RuleMatch::Undecided) return RuleMatch::Undecided;
      if (one == RuleMatch::NoMatch) result = RuleMatch::NoMatch;
    }
    return result;
  }
  if (!assessment.command_text) return RuleMatch::Undecided;
  return command_prefix_matches(*assessment.command_text, matcher) ? RuleMatch::Match : RuleMatch::NoMatch;
}

// Yields one Allow rule per scope, all with the grant's matcher. Expired grants and grants of
// another kind yield an empty list.
std::vector<PermissionRule> rule_grant_rules(const PermissionGrant& grant, std::int64_t now_ms) {
  std::vector<PermissionRule> rules;
  if (grant.kind != GrantKind::Rule || !grant.live_at(now_ms)) return rules;
  rules.reserve(grant.scopes.size());
  for (Scope scope : grant.scopes) rules.push_back(PermissionRule{scope, RuleEffect::Allow, grant.matcher});
  return rules;
}

bool find_matching_grant(Scope scope, const ActionAssessment& assessment, const NormalizedAction& action,
                         std::span<const PermissionGrant> grants, std::int64_t now_ms) {
  // These cases are settled before any grant is looked at, so even an equal fingerprint can't
  // cover them.
  if (assessment.opaque || assessment.not_grantable || is_never_grantable(scope)) return false;
  return std::ranges::any_of(grants, [&](const PermissionGrant& grant) {
    if (!grant.live_at(now_ms)) return false;
    // A thread grant needs the workspace to agree as well, and a grant without a workspace id
    // matches nothing. Rule grants are not considered here.
    const bool same_workspace = grant.workspace_id && *grant.workspace_id == action.workspace_id;
    const bool owner = (grant.kind == GrantKind::Thread && grant.thread_id && *grant.thread_id == action.thread_id &&
                        same_workspace) ||
                       (grant.kind == GrantKind::Workspace && same_workspace);
    return owner && std::ranges::find(grant.scopes, scope) != grant.scopes.end() &&
           grant.fingerprint == assessment.fingerprint;
  });
}

}  // namespace zephalt::permissions
