#include "zephalt/base/platform/fs.hpp"

#include <fcntl.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

using namespace zephalt::core::platform;
using zephalt::testing::mode_of;
using zephalt::testing::TempDir;

namespace {
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(PlatformFs, FoldersAndFilesAreOwnerOnlyAndCloseOnExec) {
  TempDir tmp;
  auto nested = tmp / "a" / "b" / "c";
  ASSERT_TRUE(create_dir_all(nested));
  EXPECT_TRUE(create_dir_all(nested)) << "an existing folder is fine";
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);

  auto file = open_file(nested / "f.txt", {.write = true, .create = true, .append = true});
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(mode_of(nested / "f.txt"), 0600u);
  EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(file->write_all("hello"));
  file->close();
  EXPECT_EQ(file_text(nested / "f.txt"), "hello");

  // A file in the way of a folder is an error, not a silent success.
  auto blocked = create_dir_all(nested / "f.txt" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().errnum(), ENOTDIR);
}

TEST(PlatformFs, ListRenameRemoveCanonicalAndTimes) {
  TempDir tmp;
  for (const char* name : {"one", "two"}) ASSERT_TRUE(open_file(tmp / name));
  { std::ofstream(tmp / "two") << "second"; }

  ASSERT_TRUE(rename_replace(tmp / "two", tmp / "one"));
  EXPECT_EQ(file_text(tmp / "one"), "second");
  auto listed = list_dir(tmp.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "one");

  auto modified = modified_time(tmp / "one");
  auto created = created_time(tmp / "one");
  ASSERT_TRUE(modified && created);
  EXPECT_GT(modified->seconds, 0);
  EXPECT_GT(created->seconds, 0);

  auto canonical = canonical_path(tmp / "." / "one");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, canonical_path(tmp.path()).value() / "one");

  ASSERT_TRUE(remove_file(tmp / "one"));
  EXPECT_EQ(remove_file(tmp / "one").error().errnum(), ENOENT);
  EXPECT_EQ(list_dir(tmp / "missing").error().errnum(), ENOENT);
  EXPECT_FALSE(canonical_path(tmp / "missing"));
  EXPECT_FALSE(modified_time(tmp / "missing"));
}
