/*
 * Runs assess_action on a table of JSON cases against a real temporary workspace, then checks
 * command fingerprints with no workspace at all. Each row supplies an action and the expected
 * values for it, and a key missing from the row leaves that field unchecked. The closing checks in
 * the loop apply to every row, whatever keys it has.
 */
#include "zephalt/permissions/assess.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/migrations.hpp"

namespace zephalt::permissions {
namespace {

using nlohmann::json;

std::vector<std::string> scope_names(const std::vector<Scope>& scopes) {
  std::vector<std::string> out;
  for (Scope s : scopes) out.emplace_back(enum_name(s));
  return out;
}

TEST(Assessment, PerActionKindTable) {
  zephalt::testing::TempDir dir;
  std::filesystem::create_directories(dir / "ws" / "src");
  std::filesystem::create_directories(dir / "ws" / ".ssh");
  std::ofstream(dir / "ws" / "src" / "main.rs") << "fn main() {}\n";
  std::ofstream(dir / "ws" / ".ssh" / "id_ed25519") << "key\n";
  // canonical throws when the path does not exist, so the folders have to be created first. It
  // also resolves links, which gives the root one settled spelling.
  const std::string root = std::filesystem::canonical(dir / "ws").string();

  const auto rows = zephalt::testing::read_table("assess.jsonl");
  // An empty table would skip the loop and pass without testing anything.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const json c = json::parse(row.cells[0]);
    SCOPED_TRACE("assess.jsonl line " + std::to_string(row.line) + ": " + c["case"].get<std::string>());
    const ActionAssessment a = assess_action(from_json<ActionKind>(c["action"].dump()).value(), root);
    if (c.contains("fingerprint")) {
      EXPECT_EQ(a.fingerprint, c["fingerprint"].get<std::string>());
    }
    // The hash covers the command text alone and the folder follows it in plain form: "ls" in "/w"
    // expects "command:", the hash of "ls", then "@/w".
    if (c.contains("fingerprint_of")) {
      EXPECT_EQ(a.fingerprint, "command:" + core::sha256_hex(c["fingerprint_of"].get<std::string>()) + "@" +
                                   c["cwd"].get<std::string>());
    }
    if (c.contains("coverage")) {
      EXPECT_EQ(a.grant_coverage, c["coverage"].get<std::string>());
    }
    // A null here expects no command text, while a missing key expects nothing.
    if (c.contains("command_text")) {
      EXPECT_EQ(a.command_text,
                c["command_text"].is_null() ? std::nullopt : std::optional<std::string>(c["command_text"]));
    }
    if (c.contains("scopes")) {
      EXPECT_EQ(scope_names(a.scopes), c["scopes"].get<std::vector<std::string>>());
    }
    // Tests membership, so other scopes may be present; "scopes" compares the whole list in order.
    if (c.contains("scopes_include")) {
      EXPECT_TRUE(a.has_scope(*enum_from_name<Scope>(c["scopes_include"].get<std::string>())));
    }
    if (c.contains("hosts")) {
      EXPECT_EQ(a.hosts, c["hosts"].get<std::vector<std::string>>());
    }
    if (c.contains("shown_path")) {
      // ASSERT ends the test here, because reading paths[0] from an empty list would be undefined.
      ASSERT_EQ(a.paths.size(), 1u);
      EXPECT_EQ(a.paths[0].shown_path, c["shown_path"].get<std::string>());
    }
    if (c.contains("opaque")) {
      EXPECT_EQ(a.opaque, c["opaque"].get<bool>());
    }
    if (c.contains("not_grantable")) {
      EXPECT_EQ(a.not_grantable, c["not_grantable"].get<bool>());
    }
    if (c.contains("reason")) {
      EXPECT_NE(std::ranges::find(a.reasons, c["reason"].get<std::string>()), a.reasons.end())
          << ::testing::PrintToString(a.reasons);
    }
    // Every assessment is finished: scopes sorted and unique, at least one, opaque means not grantable.
    EXPECT_FALSE(a.scopes.empty());
    EXPECT_TRUE(std::ranges::is_sorted(a.scopes));
    EXPECT_TRUE(!a.opaque || a.not_grantable);
  }
}

// The identity of a command is its whole text where it runs: never cut, never re-spaced.
TEST(Assessment, CommandFingerprintIsTheHashOfTheExactText) {
  const auto fingerprint = [](std::string command, std::string cwd = "/w") {
    return assess_action(CommandAction{std::move(command), {}, std::move(cwd)}, std::nullopt).fingerprint;
  };
  // Both texts share their first 5012 characters (12 before the filler, then 5000), so a
  // fingerprint built from a shortened text would make them equal.
  const std::string long_a = "python3 -c '" + std::string(5000, 'x') + "a'";
  const std::string long_b = "python3 -c '" + std::string(5000, 'x') + "b'";
  EXPECT_NE(fingerprint(long_a), fingerprint(long_b));
  // Spaces inside quotes belong to the argument, so these lines remove different files.
  EXPECT_NE(fingerprint("rm \"a  b\""), fingerprint("rm \"a b\""));
  EXPECT_NE(fingerprint("ls", "/w"), fingerprint("ls", "/x"));
  EXPECT_EQ(fingerprint("export TOKEN=abc123secret"),
            "command:" + core::sha256_hex("export TOKEN=abc123secret") + "@/w");
}

}  // namespace
}  // namespace zephalt::permissions
