#include "zephalt/base/platform/host.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace zephalt::core::platform;
using zephalt::testing::TempDir;

namespace {

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Sets (or, with nullptr, removes) a variable for the test's length.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PrivateFallbackDir, UnderTheRuntimeFolderWhenThereIsOne) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "run");
  ScopedEnv runtime("XDG_RUNTIME_DIR", (tmp / "run").c_str());
  auto dir = private_fallback_dir();
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, tmp / "run" / "zephalt");
  EXPECT_EQ(stat_of(*dir).st_mode & 0777, 0700u);
}

TEST(PrivateFallbackDir, NeverAFolderSomeoneElseCanReachOrPlant) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv temp("TMPDIR", tmp.path().c_str());
  const auto wanted = tmp / ("zephalt-" + std::to_string(::geteuid()));

  // Ours but open to others: taken, and closed to them.
  std::filesystem::create_directory(wanted);
  ::chmod(wanted.c_str(), 0755);
  auto dir = private_fallback_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, wanted);
  EXPECT_EQ(stat_of(wanted).st_mode & 0777, 0700u);

  // A link, a file or another user's folder under the name: a fresh folder of its own instead.
  std::filesystem::create_directory(tmp / "elsewhere");
  const auto plant = [&](int kind) {
    std::filesystem::remove_all(wanted);
    if (kind == 0) std::filesystem::create_directory_symlink(tmp / "elsewhere", wanted);
    if (kind == 1) std::ofstream(wanted) << "x";
    if (kind == 2) {
      std::filesystem::create_directory(wanted);
      if (::chown(wanted.c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)) != 0) return false;
    }
    return true;
  };
  for (int kind : {0, 1, 2}) {
    if (!plant(kind)) continue;  // changing a folder's owner needs privileges
    SCOPED_TRACE(kind);
    auto fresh = private_fallback_dir();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, wanted);
    EXPECT_EQ(fresh->parent_path(), tmp.path());
    const struct stat st = stat_of(*fresh);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
}

}  // namespace
