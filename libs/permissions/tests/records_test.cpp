/*
 * Checks that the permission records are read from JSON and written back in an exact form. Most
 * cases come from records.tsv, where the first cell picks a round_trip instantiation that reads,
 * writes and reads again. The other tests compare to_json with literal text for key order, nulls,
 * escapes and bytes that are not UTF-8.
 */
#include "zephalt/permissions/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support/table.hpp"

namespace zephalt::permissions {
namespace {

// Returns the written JSON, or "!" followed by the text of the error's source when reading fails.
// No JSON text starts with "!", so the caller can tell the two apart.
template <typename T>
std::string round_trip(const std::string& text) {
  auto read = from_json<T>(text);
  if (!read) {
    EXPECT_EQ(read.error().code(), "serialization_failed");
    return "!" + (read.error().source() ? read.error().source()->display() : std::string());
  }
  // What was read writes the same bytes again and reads back equal.
  const std::string written = to_json(*read);
  auto again = from_json<T>(written);
  EXPECT_TRUE(again && *again == *read) << written;
  return written;
}

TEST(Records, ReadAndWriteTable) {
  // The keys are the type names used in the table; a row naming a type without an entry here stops
  // the test.
  const std::map<std::string, std::function<std::string(const std::string&)>> readers{
      {"ActionKind", round_trip<ActionKind>},
      {"NormalizedAction", round_trip<NormalizedAction>},
      {"PolicyDecision", round_trip<PolicyDecision>},
      {"PermissionRule", round_trip<PermissionRule>},
      {"RuleList", round_trip<std::vector<PermissionRule>>},
      {"PermissionSettings", round_trip<PermissionSettings>},
      {"ApprovalContext", round_trip<ApprovalContext>},
      {"ScopeList", round_trip<std::vector<Scope>>},
      {"DecisionList", round_trip<std::vector<ApprovalDecision>>},
  };
  const auto rows = zephalt::testing::read_table("records.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.cells.size(), 3u) << "records.tsv line " << row.line;
    auto reader = readers.find(row.cells[0]);
    ASSERT_NE(reader, readers.end()) << "records.tsv line " << row.line;
    const std::string got = reader->second(row.cells[1]);
    // "=" stands for output identical to the input, while other text gives the form it is
    // rewritten to.
    const std::string want = row.cells[2] == "=" ? row.cells[1] : row.cells[2];
    if (want.starts_with('!')) {
      // Only a part of the error text has to match, so a row "!abc" passes when reading fails with
      // a message containing abc.
      EXPECT_TRUE(got.starts_with('!') && got.find(want.substr(1)) != std::string::npos)
          << "records.tsv line " << row.line << ": got " << got;
    } else {
      EXPECT_EQ(got, want) << "records.tsv line " << row.line;
    }
  }
}

// An absent value keeps its key and is written as null, as with remote here, and an empty list is
// written as [].
TEST(Records, WritesDeclaredOrderWithNullsForAbsentValues) {
  NormalizedAction action{"id1", "t1", "w1", "p1", GitAction{GitOperation::Pull, std::nullopt}, "Pull", "2024"};
  EXPECT_EQ(to_json(action),
            R"({"id":"id1","threadId":"t1","workspaceId":"w1","providerId":"p1",)"
            R"("action":{"kind":"git","operation":"pull","remote":null},"summary":"Pull","requestedAt":"2024"})");
  EXPECT_EQ(to_json(PolicyDecision{Effect::Deny, {Scope::Destructive, Scope::GitPush}, "No.", false}),
            R"({"effect":"deny","scopes":["destructive","git.push"],"reason":"No.","approvable":false})");
  EXPECT_EQ(to_json(std::vector<Scope>{}), "[]");
  EXPECT_EQ(to_json(ApprovalContext{}), R"({"threadName":null,"workspaceName":null,"providerName":null})");
}

TEST(Records, TextEscapesAreExact) {
  ToolAction tool{"Edit", std::string("q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xC3\xA9 \xF0\x9F\x98\x80")};
  EXPECT_EQ(to_json(ActionKind{tool}),
            "{\"kind\":\"tool\",\"tool\":\"Edit\",\"inputSummary\":\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / "
            "\xC3\xA9 \xF0\x9F\x98\x80\"}");
  auto back = from_json<ActionKind>(to_json(ActionKind{tool}));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ToolAction>(*back), tool);
}

TEST(Records, BytesThatAreNotUtf8StillWriteReadableJson) {
  // The literal is split because a "b" directly after \xFF would be read as another hex digit.
  ApprovalContext context{std::string("a\xFF"
                                      "b"),
                          std::nullopt, std::nullopt};
  const std::string written = to_json(context);
  // The single bad byte becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD, and
  // the letters around it stay.
  EXPECT_EQ(written,
            "{\"threadName\":\"a\xEF\xBF\xBD"
            "b\",\"workspaceName\":null,\"providerName\":null}");
  EXPECT_TRUE(from_json<ApprovalContext>(written));
}

}  // namespace
}  // namespace zephalt::permissions
