/*
 * Checks the three steps of finding a provider's program: splitting PATH, building the ordered
 * list of folders, and picking the first usable file in them. The first two work on plain strings
 * and a made-up environment; the last builds real files in a temporary folder.
 */
#include "zephalt/providers/search.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zephalt::providers {
namespace {

namespace fs = std::filesystem;

TEST(ProgramSearch, PathKeepsOnlyAbsoluteEntries) {
  // The empty entry, "bin", "./x" and "~/bin" are dropped as not absolute, and the tilde isn't
  // expanded. Spaces and a trailing slash are kept.
  EXPECT_EQ(split_search_path("/usr/bin::bin:./x:/opt/a b:~/bin:/last/"),
            (std::vector<fs::path>{"/usr/bin", "/opt/a b", "/last/"}));
  EXPECT_TRUE(split_search_path("").empty());
  // Only the colon separates, so this splits into "C" and "\tools;/usr/bin", neither of which is
  // absolute.
  EXPECT_EQ(split_search_path("C:\\tools;/usr/bin"), std::vector<fs::path>{});
}

TEST(ProgramSearch, FoldersInOrder) {
  EnvSnapshot snapshot;
  snapshot.vars = {{"PATH", "/usr/bin:rel:/bin"}, {"HOME", "/home/dev"}, {"NPM_CONFIG_PREFIX", "/opt/npm"}};
  EXPECT_EQ(program_search_folders(*builtin_description("claude-code"), snapshot),
            (std::vector<fs::path>{"/usr/bin", "/bin", "/home/dev/.local/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                   "/home/dev/.npm-global/bin", "/opt/npm/bin"}));
  // Without PATH only the well-known folders remain, and a relative npm prefix is left out.
  snapshot.vars = {{"HOME", "/home/dev"}, {"NPM_CONFIG_PREFIX", "relative"}};
  EXPECT_EQ(program_search_folders(*builtin_description("codex"), snapshot),
            (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/home/dev/.npm-global/bin"}));
}

TEST(ProgramSearch, FirstExecutableRegularFileWins) {
  testing::TempDir dir;
  const auto make = [&](const fs::path& path, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, perms);
  };
  make(dir / "a/claude", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  fs::create_directories(dir / "b/claude");                                // a folder
  make(dir / "c/Claude", fs::perms::owner_all);                            // another name
  make(dir / "d/claude", fs::perms::owner_all);
  make(dir / "e/claude", fs::perms::owner_all);
  fs::create_directories(dir / "f");
  fs::create_symlink(dir / "d/claude", dir / "f/claude");
  const std::vector<fs::path> folders{dir / "missing", dir / "a", dir / "b", dir / "c", dir / "d", dir / "e"};
  EXPECT_EQ(find_program(folders, "claude"), dir / "d/claude");
  // A link to an executable counts, and the answer is the link's own path, not its target.
  EXPECT_EQ(find_program({dir / "f", dir / "e"}, "claude"), dir / "f/claude");
  EXPECT_EQ(find_program({dir / "a", dir / "b"}, "claude"), std::nullopt);
  // Joined to folder "a" this would reach the executable in "d", so the name itself has to be
  // refused.
  EXPECT_EQ(find_program(folders, "../d/claude"), std::nullopt);
}

}  // namespace
}  // namespace zephalt::providers
