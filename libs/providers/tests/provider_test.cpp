/*
 * Checks what the program tells about its providers before and after detection, and how permission
 * modes become command-line settings for one of them. The status tests compare the initial list
 * with a golden file and then look at its shape; the mapping tests tie the setting text, the deny
 * rules and the tool table to one another. The same numbers come back in several tests, so a
 * change to the rule lists has to be carried through all of them.
 */
#include "zephalt/providers/provider.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/table.hpp"
#include "zephalt/providers/claude/capabilities.hpp"

namespace zephalt::providers {
namespace {

using core::PermissionMode;

// A file that cannot be opened gives an empty string and no error, which is why the caller checks
// for empty. Newlines at the end are dropped, so an editor that adds one does not break the
// comparison.
std::string read_data_file(const std::string& name) {
  std::ifstream in(std::string(ZEPHALT_TEST_DATA_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  while (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

TEST(ProviderStatus, InitialListMatchesGoldenBytes) {
  const std::string golden = read_data_file("provider_list.json");
  // Tells a missing or empty data file apart from a real difference in the JSON.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(statuses_to_json(initial_statuses()), golden);
}

TEST(ProviderStatus, InitialListShape) {
  const auto list = statuses_to_json_value(initial_statuses());
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> keys;
  // Collects the keys in the order they are iterated, so the comparison below fails on a moved key
  // as well as on a missing one.
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "detection", "detectionErrorCode", "authCheck",
                                            "capabilities", "adapter", "modelSource", "integration", "signInCommand",
                                            "installCommand", "docsUrl"}));
  // Nothing has been detected yet, and that is written as null in a key that is present, not by
  // leaving the key out.
  for (const auto& status : list) {
    EXPECT_TRUE(status["detection"].is_null());
    EXPECT_TRUE(status["detectionErrorCode"].is_null());
    // Install advice is the npm form for every tool.
    EXPECT_TRUE(status["installCommand"].get<std::string>().starts_with("npm install -g @"));
  }
  EXPECT_EQ(list[1]["authCheck"], "codex login status");
  // A provider without a command for checking sign-in has null here, while an unknown model list,
  // just below, is an empty array.
  EXPECT_TRUE(list[2]["authCheck"].is_null());
  EXPECT_TRUE(list[1]["capabilities"]["models"].is_array() && list[1]["capabilities"]["models"].empty());
  EXPECT_TRUE(list[2]["capabilities"]["models"].is_array() && list[2]["capabilities"]["models"].empty());
}

TEST(ProviderDescription, AuthCheckAndMinimumVersion) {
  EXPECT_EQ(builtin_description("claude-code")->auth_check_command(), "claude auth status");
  EXPECT_EQ(builtin_description("gemini-cli")->auth_check_command(), std::nullopt);
  EXPECT_EQ(builtin_description("claude-code")->minimum_version_text(), "2.1.259");
  EXPECT_EQ(builtin_description("codex")->minimum_version_text(), std::nullopt);
  // An unknown id gives a null pointer, so code that takes ids from elsewhere has to test the
  // result before using it.
  EXPECT_EQ(builtin_description("nope"), nullptr);
}

TEST(ProviderVersion, TextAndOrder) {
  EXPECT_EQ((ProviderVersion{2, 1, 259, ""}.text()), "2.1.259");
  // The suffix carries its own separator, "-" or "+", and is appended as it stands.
  EXPECT_EQ((ProviderVersion{1, 0, 3, "-beta.1"}.text()), "1.0.3-beta.1");
  EXPECT_EQ((ProviderVersion{1, 0, 3, "+build"}.text()), "1.0.3+build");
  EXPECT_TRUE((ProviderVersion{2, 1, 258, "zzz"}.older_than({2, 1, 259, ""})));
  // Only the three numbers are compared. With 2.1.259 on both sides the "-rc" suffix does not make
  // a version older, unlike in semantic versioning, so a pre-release of the minimum version
  // passes. Below, major 3 decides before minor 9 is looked at.
  EXPECT_FALSE((ProviderVersion{2, 1, 259, "-rc"}.older_than({2, 1, 259, ""})));
  EXPECT_FALSE((ProviderVersion{3, 0, 0, ""}.older_than({2, 9, 999, ""})));
}

TEST(ProviderDetection, JsonKeysInOrderWithNulls) {
  ProviderDetection detection{"claude-code",      "Claude Code", DetectionState::NotInstalled,
                              std::nullopt,       std::nullopt,  "2.1.259",
                              AuthState::Unknown, std::nullopt,  "2025-01-01T00:00:00.000Z"};
  EXPECT_EQ(detection.to_json_value().dump(),
            R"({"providerId":"claude-code","displayName":"Claude Code","state":"not_installed","displayPath":null,)"
            R"("version":null,"minimumVersion":"2.1.259","auth":"unknown","message":null,)"
            R"("checkedAt":"2025-01-01T00:00:00.000Z"})");
  // The stray byte 0xff comes out as the three bytes of U+FFFD, so a path that is not UTF-8 still
  // gives valid JSON.
  detection.display_path = "~/bin\xff/claude";
  EXPECT_EQ(detection.to_json_value()["displayPath"].dump(), "\"~/bin\xef\xbf\xbd/claude\"");
  // Log names follow the spelling of the enumerators, unlike the JSON names such as
  // "not_installed".
  EXPECT_EQ(log_name(DetectionState::Outdated), "Outdated");
  EXPECT_EQ(log_name(AuthState::NotAuthenticated), "NotAuthenticated");
}

TEST(ClaudeMapping, ProviderSettingGoldenLines) {
  const std::string tools =
      "Edit,Write,NotebookEdit,WebFetch,WebSearch,EnterWorktree,ExitWorktree,Task,CronCreate,CronDelete,"
      "ScheduleWakeup,SendMessage,Workflow,";
  // The setting gives the pattern rules as counts and does not spell them out. 52 + 112 = 164 is
  // the size the next test expects for Bypass, and the 13 tool names above bring the other modes
  // to 177.
  const std::string counts = "52-credential-file-rules,112-remote-action-rules";
  // Approve, Auto and Custom share this text, so the setting alone does not tell which of the
  // three was chosen.
  const std::string askish =
      "--setting-sources user --permission-mode default --permission-prompts none --disallowedTools ";
  EXPECT_EQ(claude::claude_provider_setting(PermissionMode::Plan),
            "--restricted --permission-mode plan --permission-prompts none --disallowedTools " + tools + counts);
  EXPECT_EQ(claude::claude_provider_setting(PermissionMode::Approve), askish + tools + counts);
  EXPECT_EQ(claude::claude_provider_setting(PermissionMode::Auto), askish + tools + counts);
  EXPECT_EQ(claude::claude_provider_setting(PermissionMode::Custom), askish + tools + counts);
  EXPECT_EQ(
      claude::claude_provider_setting(PermissionMode::Bypass),
      "--setting-sources user --permission-mode acceptEdits --permission-prompts none --disallowedTools " + counts);
}

TEST(ClaudeMapping, DenyRulesByMode) {
  for (PermissionMode mode : core::enum_values<PermissionMode>()) {
    const auto rules = claude::claude_deny_rules(mode);
    SCOPED_TRACE(std::string(core::enum_name(mode)));
    // Compares whole rule texts; the asterisks inside a rule are plain characters here.
    const auto has = [&](std::string_view rule) { return std::find(rules.begin(), rules.end(), rule) != rules.end(); };
    if (mode == PermissionMode::Bypass) {
      EXPECT_EQ(rules.size(), 164u);
      // Without tool names in front, the list starts directly with the file rules.
      EXPECT_EQ(rules.front(), "Read(//**/.env)");
      EXPECT_FALSE(has("Edit") || has("WebFetch") || has("EnterWorktree"));
    } else {
      EXPECT_EQ(rules.size(), 177u);
      EXPECT_EQ(std::vector<std::string>(rules.begin(), rules.begin() + 5),
                (std::vector<std::string>{"Edit", "Write", "NotebookEdit", "WebFetch", "WebSearch"}));
    }
    EXPECT_EQ(rules.back(), "PowerShell(npm * publish)");
    // The last 112 rules are the command rules, so this index is 65 for 177 rules and 52 for 164.
    // They come in two halves of 56, first for Bash and then for PowerShell, which is why + 56
    // finds the first rule again under the other tool.
    const std::size_t first_bash = rules.size() - 112;
    EXPECT_EQ(rules[first_bash], "Bash(gh *)");
    EXPECT_EQ(rules[first_bash + 1], "Bash(vercel *)");
    EXPECT_EQ(rules[first_bash + 56], "PowerShell(gh *)");
    for (std::string_view tool : {"Bash", "PowerShell"}) {
      // Each pattern must exist for both shells, or a command refused in one could be run through
      // the other.
      for (std::string_view inner : {"git push *", "git * push *", "git * push", "docker push *", "sftp *",
                                     "*.git-credentials*", "*.env*", "*.ssh*", "*id_ed25519*", "*.docker*"}) {
        EXPECT_TRUE(has(std::string(tool) + "(" + std::string(inner) + ")")) << tool << " " << inner;
      }
    }
  }
  EXPECT_EQ(claude::claude_deny_rules(PermissionMode::Custom), claude::claude_deny_rules(PermissionMode::Approve));
  EXPECT_EQ(claude::claude_mode_args(PermissionMode::Custom), claude::claude_mode_args(PermissionMode::Approve));
}

// The tools removed outside bypass are exactly those the table of the program's tools marks so.
TEST(ClaudeMapping, RemovedToolsFollowTheToolTable) {
  std::set<std::string> marked;
  for (const auto& row : testing::read_table("claude_tools.tsv")) {
    ASSERT_EQ(row.cells.size(), 3u) << "claude_tools.tsv line " << row.line;
    // Accepts just the two known words, so a misspelt mark stops the test and does not count as
    // unmarked.
    ASSERT_TRUE(row.cells[2] == "read-only" || row.cells[2] == "no") << "claude_tools.tsv line " << row.line;
    if (row.cells[2] == "read-only") marked.insert(row.cells[0]);
  }
  std::set<std::string> removed;
  for (const std::string& rule : claude::claude_deny_rules(PermissionMode::Approve)) {
    // A rule without a parenthesis names a whole tool, as "Edit" does; one such as "Bash(gh *)"
    // limits only certain uses and is left out.
    if (rule.find('(') == std::string::npos) removed.insert(rule);
  }
  EXPECT_EQ(removed, marked);
}

TEST(ClaudeMapping, CapabilitiesMapFourModesButNotCustom) {
  const ProviderCapabilities caps = claude::claude_capabilities();
  ASSERT_EQ(caps.permission_mappings.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Ties the order of the mappings to the numeric values 0 to 3 of PermissionMode, so reordering
    // either side fails here.
    EXPECT_EQ(caps.permission_mappings[i].mode, static_cast<PermissionMode>(i));
    EXPECT_EQ(caps.permission_mappings[i].fidelity, MappingFidelity::ApproximateStricter);
  }
  ASSERT_EQ(caps.models.size(), 5u);
  // The default model stands first in the list.
  EXPECT_TRUE(caps.models[0].is_default);
  EXPECT_EQ(caps.models[4].id, "fable");
}

}  // namespace
}  // namespace zephalt::providers
