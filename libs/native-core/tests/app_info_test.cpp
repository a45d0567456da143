/*
 * Checks which surfaces each release channel shows and how the app's details are written as JSON.
 * One test compares the surface lists built for three channels with a table of expected ids,
 * states and yes/no cells. The others check the preview rule on its own and the JSON's member
 * order and values. They share no state, so they can run in any order.
 */
#include "zephalt/core/app_info.hpp"

#include <gtest/gtest.h>

#include "support/table.hpp"

namespace {

using namespace zephalt::core;

TEST(AppInfo, SurfaceStatesAndVisibilityPerChannel) {
  const auto rows = zephalt::testing::read_table("surfaces.tsv");
  ASSERT_EQ(rows.size(), 12u);
  const AppInfo stable = AppInfo::current("1.2.3", ReleaseChannel::Stable);
  const AppInfo beta = AppInfo::current("1.2.3", ReleaseChannel::Beta);
  const AppInfo development = AppInfo::current("1.2.3", ReleaseChannel::Development);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE("surfaces.tsv line " + std::to_string(row.line));
    ASSERT_EQ(row.cells.size(), 5u);
    // Every channel lists all twelve surfaces in the table's order, hidden ones included.
    for (const AppInfo* info : {&stable, &beta, &development}) {
      ASSERT_EQ(info->surfaces.size(), 12u);
      EXPECT_EQ(enum_name(info->surfaces[i].id), row.cells[0]);
      EXPECT_EQ(enum_name(info->surfaces[i].state), row.cells[1]);
    }
    // Only visibility may differ by channel. Cells 2, 3 and 4 hold the answers for stable, beta
    // and development, and any text other than yes means hidden.
    EXPECT_EQ(stable.surfaces[i].visible, row.cells[2] == "yes");
    EXPECT_EQ(beta.surfaces[i].visible, row.cells[3] == "yes");
    EXPECT_EQ(development.surfaces[i].visible, row.cells[4] == "yes");
  }
}

TEST(AppInfo, PreviewSurfacesShowOnBetaAndDevelopmentOnly) {
  EXPECT_FALSE(surface_visible(SurfaceState::Preview, ReleaseChannel::Stable));
  EXPECT_TRUE(surface_visible(SurfaceState::Preview, ReleaseChannel::Beta));
  EXPECT_TRUE(surface_visible(SurfaceState::Preview, ReleaseChannel::Development));
}

TEST(AppInfo, JsonKeepsItsMemberOrder) {
  // ordered_json keeps members in the order they were added; the plain json type would sort the
  // keys, and the list below would not match.
  const nlohmann::ordered_json json = AppInfo::current("0.4.0", ReleaseChannel::Beta).to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "channel", "platform", "arch", "flags"}));
  EXPECT_EQ(json["name"], "Zephalt");
  EXPECT_EQ(json["version"], "0.4.0");
  EXPECT_EQ(json["channel"], "beta");
  EXPECT_EQ(json["platform"], "linux");
  EXPECT_FALSE(json["arch"].get<std::string>().empty());
  const auto& first = json["flags"]["surfaces"][0];
  // Comparing the dumped text also fixes the order of the members inside a surface.
  EXPECT_EQ(first.dump(), R"({"id":"dashboard","state":"available","visible":true})");
  EXPECT_EQ(json["flags"]["surfaces"].size(), 12u);
}

}  // namespace
