/*
 * Checks how the permission enumerations are read from stored text and turned back into names. The
 * table test and the two hostile-input tests go through one helper, which picks a reader by type
 * name and flattens the result to a string: the value's name, or "!" followed by the cause. That
 * form lets a data row state success and refusal in the same column. The remaining tests call the
 * conversions directly, for order, names and column text.
 */
#include "zephalt/permissions/vocabulary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/table.hpp"

namespace zephalt::permissions {
namespace {

// Reads the text as the named type and answers the value's name or "!" and the error's cause text.
std::string read_as(const std::string& type, const std::string& text) {
  auto answer = [](auto result) -> std::string {
    if (result) return std::string(enum_name(*result));
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(result.error().code(), "serialization_failed");
    EXPECT_EQ(result.error().message(), "Zephalt couldn't process stored data.");
    return "!" + (result.error().source() ? result.error().source()->display() : std::string());
  };
  static const std::map<std::string, std::function<std::string(const std::string&)>> readers{
      {"Scope", [&](const std::string& t) { return answer(read_name<Scope>(t)); }},
      {"PermissionMode", [&](const std::string& t) { return answer(read_name<PermissionMode>(t)); }},
      {"Effect", [&](const std::string& t) { return answer(read_name<Effect>(t)); }},
      {"RuleEffect", [&](const std::string& t) { return answer(read_name<RuleEffect>(t)); }},
      {"ApprovalDecision", [&](const std::string& t) { return answer(read_name<ApprovalDecision>(t)); }},
      {"ApprovalStatus", [&](const std::string& t) { return answer(read_name<ApprovalStatus>(t)); }},
      {"GrantKind", [&](const std::string& t) { return answer(read_name<GrantKind>(t)); }},
      {"GitOperation", [&](const std::string& t) { return answer(read_name<GitOperation>(t)); }},
  };
  auto it = readers.find(type);
  // Without a leading "!", this text can't satisfy a row that expects a refusal, so a mistyped
  // type cell fails.
  if (it == readers.end()) return "unknown type " + type;
  return it->second(text);
}

TEST(Vocabulary, NameReadingTable) {
  const auto rows = zephalt::testing::read_table("names.tsv");
  // A data file that can't be opened yields no rows, and the loop would then pass without checking
  // anything.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    // Fatal, since the cells are indexed up to 2 below.
    ASSERT_EQ(row.cells.size(), 3u) << "names.tsv line " << row.line;
    const std::string got = read_as(row.cells[0], zephalt::testing::unescape_cell(row.cells[1]));
    const std::string& want = row.cells[2];
    if (want.starts_with('!')) {
      // The wanted cause may be a fragment: "!nests deeper" accepts "!the value nests deeper than
      // 256 levels", and a bare "!" accepts any refusal.
      EXPECT_TRUE(got.starts_with('!') && got.find(want.substr(1)) != std::string::npos)
          << "names.tsv line " << row.line << ": got " << got;
    } else {
      EXPECT_EQ(got, want) << "names.tsv line " << row.line;
    }
  }
}

TEST(Vocabulary, AStoredValueNestedTooDeepIsRefused) {
  // 257 is the first depth past the limit of 256.
  for (const std::size_t levels : {257, 70000, 100000}) {
    std::string text(levels, '[');
    text += std::string(levels, ']');
    EXPECT_EQ(read_as("Scope", text), "!the value nests deeper than 256 levels") << levels;
  }
}

TEST(Vocabulary, AnUnrecognisedNameIsRepeatedOnlyInPart) {
  const std::string huge(10'000'000, 'n');
  const std::string got = read_as("Scope", "\"" + huge + "\"");
  EXPECT_LT(got.size(), 1000u);
  // 64 characters of the name are kept, then "..." marks the cut.
  EXPECT_TRUE(got.starts_with("!unrecognised name \"" + std::string(64, 'n') + "...\", expected one of ")) << got;
}

TEST(Vocabulary, EngineEnumerationsKeepTheirOrder) {
  EXPECT_EQ(enum_count<GitOperation>, 10u);
  EXPECT_EQ(static_cast<int>(GitOperation::Branch), 4);
  EXPECT_EQ(enum_name(GitOperation::Other), "other");
  EXPECT_EQ(enum_name(RuleEffect::Never), "never");
  EXPECT_EQ(enum_name(ApprovalStatus::Expired), "expired");
  EXPECT_EQ(enum_name(GrantKind::Workspace), "workspace");
  for (Effect e : enum_values<Effect>()) EXPECT_EQ(enum_from_name<Effect>(enum_name(e)), e);
}

TEST(Vocabulary, ColumnTextIsTheBareName) {
  EXPECT_EQ(name_from_column<ApprovalStatus>("pending").value(), ApprovalStatus::Pending);
  EXPECT_EQ(name_from_column<PermissionMode>("bypass").value(), PermissionMode::Bypass);
  // Wrong case, a leading space, JSON quotes and empty text are each refused.
  for (const char* bad : {"Pending", " pending", "\"pending\"", ""}) {
    auto refused = name_from_column<ApprovalStatus>(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code(), "serialization_failed");
    // Position 0 means the full text begins with this prefix; the cause after the arrow is left
    // open.
    EXPECT_EQ(
        refused.error().full_text().find("Internal/serialization_failed: Zephalt couldn't process stored data. <- "),
        0u);
  }
}

}  // namespace
}  // namespace zephalt::permissions
