// Text rules of threads: prompt and name checks, generated names, and the clip-then-redact helper
// for short agent texts.

#include <gtest/gtest.h>

#include "support/table.hpp"
#include "support/text_cells.hpp"
#include "zephalt/threads/naming.hpp"
#include "zephalt/threads/text.hpp"
#include "zephalt/threads/validate.hpp"

namespace zephalt::threads {
namespace {

using testing::expand_text_cell;
using testing::read_table;

// Walks a table of (input, expected) where expected is "ok:" + result or the error message.
template <typename F>
void check_validator_table(const std::string& file, std::string_view code, F&& validate) {
  const auto rows = read_table(file);
  ASSERT_FALSE(rows.empty()) << file;
  for (const auto& row : rows) {
    ASSERT_EQ(row.cells.size(), 2u) << file << ":" << row.line;
    const std::string input = expand_text_cell(row.cells[0]);
    const std::string expected = expand_text_cell(row.cells[1]);
    auto result = validate(input);
    if (expected.starts_with("ok:")) {
      ASSERT_TRUE(result) << file << ":" << row.line << " " << result.error().full_text();
      EXPECT_EQ(*result, expected.substr(3)) << file << ":" << row.line;
    } else {
      ASSERT_FALSE(result) << file << ":" << row.line;
      EXPECT_EQ(result.error().code(), code) << file << ":" << row.line;
      EXPECT_EQ(result.error().category(), core::ErrorKind::Validation);
      EXPECT_EQ(result.error().message(), expected) << file << ":" << row.line;
    }
  }
}

TEST(ThreadInput, PromptTable) { check_validator_table("prompts.tsv", "invalid_prompt", validate_prompt); }

TEST(ThreadInput, NameTable) { check_validator_table("names.tsv", "invalid_name", validate_thread_name); }

TEST(ThreadInput, ReferencesMustBeRecordIds) {
  EXPECT_TRUE(validate_thread_id("0190b2c3-4d5e-7f60-8a1b-2c3d4e5f6a7b"));
  EXPECT_TRUE(validate_thread_id("0190B2C3-4D5E-7F60-8A1B-2C3D4E5F6A7B"));
  for (std::string_view bad : {"", "0190b2c3", "0190b2c3-4d5e-7f60-8a1b-2c3d4e5f6a7g", "../../etc/passwd"}) {
    auto thread = validate_thread_id(bad);
    ASSERT_FALSE(thread) << bad;
    EXPECT_EQ(thread.error().code(), "invalid_thread_id");
    EXPECT_EQ(thread.error().message(), "That thread reference isn't valid.");
    auto workspace = validate_workspace_id(bad);
    ASSERT_FALSE(workspace) << bad;
    EXPECT_EQ(workspace.error().code(), "invalid_workspace_id");
    EXPECT_EQ(workspace.error().message(), "That workspace reference isn't valid.");
  }
}

TEST(ThreadNaming, Table) {
  const auto rows = read_table("naming.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.cells.size(), 2u) << "naming.tsv:" << row.line;
    const std::string name = name_from_prompt(expand_text_cell(row.cells[0]));
    EXPECT_EQ(name, row.cells[1]) << "naming.tsv:" << row.line;
    EXPECT_GE(char_count(name), 1u);
    EXPECT_LE(char_count(name), kGeneratedNameMaxChars) << "naming.tsv:" << row.line;
  }
}

TEST(AgentText, ClipsThenRedacts) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"  run\tthe\x01tests \n now ", 200, "run the tests now"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcde\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"a\xc2\x85"
       "b",
       10, "a b"},
      {"curl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789'", 200,
       "curl -H 'Authorization: Bearer [REDACTED]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_text(c.input, c.limit), c.expected) << c.input;
  EXPECT_EQ(clip_text("x\xff", 10), "x\uFFFD") << "bytes that are not UTF-8 never reach a row";
}

}  // namespace
}  // namespace zephalt::threads
