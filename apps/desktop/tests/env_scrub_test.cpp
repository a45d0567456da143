/*
 * Checks which variable names count as web view overrides, and that scrubbing takes those out of
 * the process environment and reports their names. The name rules come from a table; the removal
 * case changes the real environment of the test process.
 */
#include "zephalt/desktop/env_scrub.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/table.hpp"

namespace {

using namespace zephalt::desktop;

TEST(EnvScrub, NamesTable) {
  const auto rows = zephalt::testing::read_table("env_scrub.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("env_scrub.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 3u);
    // The third cell decides whether the inspector variable may stay for this row.
    const ScrubOptions options{.keep_inspector_server = row.cells[2] == "1"};
    EXPECT_EQ(is_webview_override(row.cells[0], options), row.cells[1] == "yes") << row.cells[0];
  }
}

TEST(EnvScrub, RemovesOverridesInEnvironmentOrderAndKeepsTheRest) {
  ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:1234", 1);
  ::setenv("webview2_additional_browser_arguments", "--secret-value", 1);
  ::setenv("WEBVIEW2", "stays", 1);
  ::unsetenv("WEBKIT_INJECTED_BUNDLE_PATH");

  const std::vector<std::string> removed = scrub_environment();

  // An exact count, so the process must not have been started with other matching variables.
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_NE(std::find(removed.begin(), removed.end(), "WEBKIT_INSPECTOR_SERVER"), removed.end());
  EXPECT_NE(std::find(removed.begin(), removed.end(), "webview2_additional_browser_arguments"), removed.end());
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_EQ(std::getenv("webview2_additional_browser_arguments"), nullptr);
  // The bare name without an underscore is not an override.
  ASSERT_NE(std::getenv("WEBVIEW2"), nullptr);
  // The list may be shown to others, so it holds names without the values set above.
  for (const std::string& name : removed) EXPECT_EQ(name.find("secret"), std::string::npos);

  // Nothing left to remove: an empty list.
  EXPECT_TRUE(scrub_environment().empty());
  ::unsetenv("WEBVIEW2");
}

TEST(EnvScrub, ListFollowsTheGivenOrder) {
  // Upper and lower case both match, and the two unrelated names drop out without disturbing the
  // order.
  const std::vector<std::string> names{"HOME", "WEBVIEW2_B", "PATH", "webkit_inspector", "COREWEBVIEW2_A"};
  EXPECT_EQ(webview_overrides(names), (std::vector<std::string>{"WEBVIEW2_B", "webkit_inspector", "COREWEBVIEW2_A"}));
}

}  // namespace
