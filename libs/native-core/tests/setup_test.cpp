/*
 * Checks which data folder is chosen from the environment, and that creating it gives an
 * owner-only folder or a named error. The steps run in order, each seeing the variables left by
 * the ones before.
 */
#include "zephalt/core/setup.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"
#include "zephalt/base/platform/host.hpp"

using namespace zephalt::core;
using namespace zephalt::testing;

TEST(Setup, DataFolderFromXdgOrHome) {
  TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
  EXPECT_EQ(resolve_data_dir().value(), tmp / "xdg" / "dev.zephalt.desktop");
  ::setenv("XDG_DATA_HOME", "relative/xdg", 1);
  ::setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(resolve_data_dir().value(), tmp / ".local/share/dev.zephalt.desktop") << "a relative value is ignored";
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(resolve_data_dir().value(), tmp / ".local/share/dev.zephalt.desktop");

  ASSERT_TRUE(create_data_dir(tmp / "made/dev.zephalt.desktop"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "made/dev.zephalt.desktop").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary stream closes at the end of this statement, so a plain file already occupies the
  // path when create_data_dir runs.
  std::ofstream(tmp / "file") << "x";
  auto refused = create_data_dir(tmp / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "data_dir_unavailable");
  EXPECT_EQ(refused.error().message(), "Zephalt couldn't open its data folder.");
}
