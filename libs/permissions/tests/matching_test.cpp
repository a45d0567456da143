/*
 * Checks how permission rules, path globs, command prefixes and stored grants are matched against
 * an assessed action. Three tests walk tables whose last column is the expected answer, turning
 * the other cells into a rule and an assessment, or passing them on as plain strings. The glob
 * table goes through a file rule, while the double-star test calls the glob matcher directly on
 * split components. Grants are built in code, and the cases vary the owner, time, scope or
 * assessment around one that matches.
 */
#include "zephalt/permissions/matching.hpp"

#include <gtest/gtest.h>

#include "support/table.hpp"

namespace zephalt::permissions {
namespace {

using zephalt::testing::read_table;
using zephalt::testing::split_fields;

// "a/b" becomes {"a", "b"}, and "-" stands for no components at all, which is not the same as one
// empty component.
std::vector<std::string> components(const std::string& cell) {
  if (cell == "-") return {};
  std::vector<std::string> out;
  for (auto& part : split_fields(cell, "/")) out.push_back(part);
  return out;
}

// Fields are applied from left to right, so order matters: "rel:a|shown:/x" ends with the shown
// path "/x", while the reverse order ends with "a". A "shown:" field also marks the path as
// outside; "rel:" alone leaves that flag untouched. The numbers given to substr are the lengths of
// the prefixes.
PathCheck path_cell(const std::string& cell) {
  PathCheck check;
  for (const auto& field : split_fields(cell, "|")) {
    if (field.starts_with("rel:")) {
      check.relative_path = field.substr(4);
      check.shown_path = field.substr(4);
    } else if (field.starts_with("shown:")) {
      check.shown_path = field.substr(6);
      check.outside = true;
    } else if (field.starts_with("resolved:")) {
      check.resolved_path = field.substr(9);
    }
  }
  return check;
}

TEST(Matching, RuleMatchTable) {
  const auto rows = read_table("rule_matches.tsv");
  // An empty table would let the loop pass without checking anything, so it counts as a failure.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("rule_matches.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 7u);
    PermissionRule rule{*enum_from_name<Scope>(row.cells[0]), RuleEffect::Allow, std::nullopt};
    // "-" leaves the matcher unset, so the rule carries a scope and no matcher.
    if (row.cells[1] != "-") {
      std::string matcher = row.cells[1];
      // A backslash followed by "s" in the table stands for a space, so "git\sstatus" becomes "git
      // status" and spaces at the ends stay visible. Each replacement shortens the text by one
      // character, so searching again from the start ends.
      for (auto at = matcher.find("\\s"); at != std::string::npos; at = matcher.find("\\s"))
        matcher.replace(at, 2, " ");
      rule.matcher = matcher;
    }
    ActionAssessment a;
    if (row.cells[3] != "-") {
      for (auto& host : split_fields(row.cells[3], ",")) a.hosts.push_back(host);
    }
    if (row.cells[4] != "-") {
      for (auto& cell : split_fields(row.cells[4], ";")) a.paths.push_back(path_cell(cell));
    }
    if (row.cells[5] != "-") a.command_text = row.cells[5];
    const RuleMatch got = rule_matches(rule, *enum_from_name<Scope>(row.cells[2]), a);
    const std::string name = got == RuleMatch::Match ? "match" : got == RuleMatch::NoMatch ? "nomatch" : "undecided";
    EXPECT_EQ(name, row.cells[6]);
  }
}

TEST(Matching, GlobTable) {
  const auto rows = read_table("globs.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("globs.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 3u);
    // Patterns and subjects reach the glob through a file rule, which normalises both.
    PermissionRule rule{Scope::FilesystemRead, RuleEffect::Allow, row.cells[0] == "-" ? "./" : row.cells[0]};
    ActionAssessment a;
    PathCheck check;
    check.relative_path = row.cells[1] == "-" ? "" : row.cells[1];
    a.paths.push_back(check);
    // Undecided counts as not matched here, because only a Match result sets the flag.
    const bool matched = rule_matches(rule, Scope::FilesystemRead, a) == RuleMatch::Match;
    EXPECT_EQ(matched, row.cells[2] == "yes") << row.cells[0] << " vs " << row.cells[1];
  }
}

// Many "**" against a long subject that never matches: a backtracking matcher would take
// exponential time here; this one does pattern x subject work and returns.
TEST(Matching, ManyDoubleStarsStayLinear) {
  // The pattern has 120 components and the subject 200, each of 40 letters "a". No subject
  // component contains the "b" that every second pattern component ends with, so there is no match
  // to be found early.
  std::vector<std::string> pattern;
  for (int i = 0; i < 60; ++i) {
    pattern.push_back("**");
    pattern.push_back("a*a*a*a*b");
  }
  std::vector<std::string> subject(200, std::string(40, 'a'));
  EXPECT_FALSE(glob_matches(pattern, subject));
  subject.back() = "aaaab";
  // Only "**" and "a*a*a*a*b" remain. The last subject component "aaaab" fits with each "*"
  // matching nothing, and "**" takes the 199 components before it.
  pattern.resize(2);
  EXPECT_TRUE(glob_matches(pattern, subject));
  // Three "**" against two components match only if a "**" may stand for no component.
  EXPECT_TRUE(glob_matches(components("**/**/**"), components("a/b")));
  EXPECT_FALSE(glob_matches(components("**/x/**"), components("a/b")));
}

TEST(Matching, CommandPrefixTable) {
  const auto rows = read_table("command_prefixes.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("command_prefixes.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 3u);
    EXPECT_EQ(command_prefix_matches(row.cells[0], row.cells[1]), row.cells[2] == "yes");
  }
}

// Only the owner fields vary between cases, so the id is fixed.
NormalizedAction action(std::string thread, std::string workspace) {
  NormalizedAction a;
  a.id = "act";
  a.thread_id = std::move(thread);
  a.workspace_id = std::move(workspace);
  return a;
}

TEST(Matching, GrantsMatchOnlyTheirOwnerScopeAndFingerprintWhileLive) {
  ActionAssessment a;
  a.scopes = {Scope::FilesystemWrite};
  a.fingerprint = "command:abc@/w";
  // All three grants carry the same fingerprint, so the cases below are told apart by kind, owner,
  // scope and time. The third has no expiry.
  const std::vector<PermissionGrant> grants{
      {"g1", GrantKind::Thread, "t1", "w1", {Scope::FilesystemWrite, Scope::Destructive}, "command:abc@/w", {}, 1000},
      {"g2", GrantKind::Workspace, {}, "w2", {Scope::FilesystemWrite, Scope::Destructive}, "command:abc@/w", {}, 1000},
      {"g3", GrantKind::Rule, {}, {}, {Scope::FilesystemWrite}, "command:abc@/w", "src/**", {}},
  };
  const auto found = [&](Scope scope, const ActionAssessment& assessment, const NormalizedAction& act,
                         std::int64_t now) { return find_matching_grant(scope, assessment, act, grants, now); };
  EXPECT_TRUE(found(Scope::FilesystemWrite, a, action("t1", "w1"), 999));
  EXPECT_FALSE(found(Scope::FilesystemWrite, a, action("t1", "w1"), 1000)) << "expiring now is expired";
  EXPECT_FALSE(found(Scope::FilesystemWrite, a, action("t2", "w1"), 0)) << "another thread of the workspace";
  // Thread t1 is the thread of g1, but w3 is not its workspace, so a thread grant needs both to
  // agree.
  EXPECT_FALSE(found(Scope::FilesystemWrite, a, action("t1", "w3"), 0)) << "rule grants never match here";
  EXPECT_TRUE(found(Scope::FilesystemWrite, a, action("t9", "w2"), 0)) << "any thread of the workspace";
  // g2 lists Destructive itself, so the refusal comes from the scope and not from its absence in
  // the grant.
  EXPECT_FALSE(found(Scope::Destructive, a, action("t9", "w2"), 0)) << "never grantable";
  EXPECT_FALSE(found(Scope::GitCommit, a, action("t1", "w1"), 0)) << "scope not granted";
  ActionAssessment other = a;
  other.fingerprint = "COMMAND:abc@/w";
  EXPECT_FALSE(found(Scope::FilesystemWrite, other, action("t1", "w1"), 0)) << "fingerprints compare exactly";
  // This copies the case that matched and sets one flag, so the flag alone accounts for the
  // refusal.
  ActionAssessment hidden = a;
  hidden.not_grantable = true;
  EXPECT_FALSE(found(Scope::FilesystemWrite, hidden, action("t1", "w1"), 0));
  ActionAssessment opaque = a;
  opaque.opaque = true;
  EXPECT_FALSE(found(Scope::FilesystemWrite, opaque, action("t1", "w1"), 0));

  const PermissionGrant rule{"r", GrantKind::Rule, {}, {}, {Scope::FilesystemWrite, Scope::TerminalExecute},
                             "f", "src/**",        50};
  // A rule grant yields one Allow rule per scope, in the order of its scopes, each with the
  // grant's matcher. The expiry of 50 is exclusive: time 49 gives two rules, time 50 none.
  const auto rules = rule_grant_rules(rule, 49);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], (PermissionRule{Scope::FilesystemWrite, RuleEffect::Allow, "src/**"}));
  EXPECT_EQ(rules[1], (PermissionRule{Scope::TerminalExecute, RuleEffect::Allow, "src/**"}));
  EXPECT_TRUE(rule_grant_rules(rule, 50).empty());
  // This grant is still live at time 0, but its kind is Thread, so it yields no rules.
  EXPECT_TRUE(rule_grant_rules(grants[0], 0).empty());
}

}  // namespace
}  // namespace zephalt::permissions
