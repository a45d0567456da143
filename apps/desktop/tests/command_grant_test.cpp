/*
 * Checks which commands a page may call and where a page may navigate. refuse_call gives nullopt
 * for an allowed call and the refusal text otherwise, judging both the command name and the
 * origin. navigation_verdict is compared through words in its own table.
 */
#include "zephalt/desktop/command_grant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/table.hpp"

namespace {

using namespace zephalt::desktop;

constexpr CallOrigin kAppPage{"main", "main", "zephalt://localhost/index.html"};

TEST(CommandGrant, Table) {
  const auto rows = zephalt::testing::read_table("command_grant.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("command_grant.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 4u);
    // The row's second cell fills both of the origin's first two fields, so the table doesn't
    // cover origins where they differ.
    const auto refusal = refuse_call(row.cells[0], CallOrigin{row.cells[1], row.cells[1], row.cells[2]});
    // An allowed call has no text, so it is compared as "ok".
    EXPECT_EQ(refusal.value_or("ok"), row.cells[3]);
  }
}

// The exact counts make adding or removing a command a deliberate change here as well.
TEST(CommandGrant, EveryGrantedNamePassesOnlyFromTheAppPages) {
  const auto granted = granted_commands();
  EXPECT_EQ(granted.size(), 54u);
  EXPECT_EQ(app_commands().size(), 49u);
  EXPECT_TRUE(std::ranges::is_sorted(app_commands()));
  // A set drops duplicates, so equal sizes mean that no name is granted twice.
  EXPECT_EQ(std::set(granted.begin(), granted.end()).size(), granted.size());
  for (std::string_view name : granted) {
    EXPECT_EQ(refuse_call(name, kAppPage), std::nullopt) << name;
    // Differs from kAppPage in the URL alone, which must be enough to refuse.
    EXPECT_EQ(refuse_call(name, CallOrigin{"main", "main", "http://127.0.0.1:1420/"}),
              "Command " + std::string(name) + " not allowed by ACL");
  }
}

// An unknown name is "not found" even from the app page. Once passed as extra it is known, and a
// foreign URL then gets "not allowed by ACL".
TEST(CommandGrant, ExtraNamesAreGrantedOnlyWhereGiven) {
  const std::array<std::string_view, 1> extra{"test_report"};
  EXPECT_EQ(refuse_call("test_report", kAppPage, extra), std::nullopt);
  EXPECT_EQ(refuse_call("test_report", kAppPage), "Command test_report not found");
  EXPECT_EQ(refuse_call("test_report", CallOrigin{"main", "main", "https://example.com/"}, extra),
            "Command test_report not allowed by ACL");
}

}  // namespace

namespace {

TEST(NavigationPolicy, Table) {
  const auto rows = zephalt::testing::read_table("navigation.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("navigation.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 4u);
    const auto verdict = navigation_verdict(row.cells[0], row.cells[1] == "1", row.cells[2] == "1");
    // Any verdict other than Load and OpenExternally is reported as "refuse".
    const char* name = verdict == NavigationVerdict::Load             ? "load"
                       : verdict == NavigationVerdict::OpenExternally ? "open"
                                                                      : "refuse";
    EXPECT_EQ(name, row.cells[3]) << row.cells[0];
  }
}

}  // namespace
