/*
 * Checks how a path is judged against a workspace folder, in three ways. Rows of check_path.jsonl
 * run through check_path over fake Linux and Windows file systems, with the result reduced to a
 * row number and a flag string that a table can hold. Smaller tests call the text helpers
 * directly, and resolve_command_path together with the check it needs. The RealDisk tests build
 * real folders and links, so that link resolution is also tried on the machine's own file system.
 */
#include "zephalt/permissions/paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>

#include "support/table.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"

namespace zephalt::permissions {
namespace {

using testing::FakeFileSystem;

// Holds one example of each link case: link-out leaves the workspace, dangling has no target, and
// loop-a and loop-b point at each other. The folder /w2 shares the prefix "/w" with the workspace
// without being in it, so a plain text prefix test would wrongly accept it.
FakeFileSystem linux_workspace() {
  FakeFileSystem fs('/');
  fs.add_file("/w/src/main.rs")
      .add_dir("/w/.git/hooks")
      .add_file("/w/keys/server.PEM")
      .add_file("/w/.env.local")
      .add_link("/w/link-out", "/etc")
      .add_file("/etc/passwd")
      .add_link("/w/dangling", "/nowhere")
      .add_link("/w/loop-a", "loop-b")
      .add_link("/w/loop-b", "loop-a")
      .add_file("/w2/a.txt");
  return fs;
}

FakeFileSystem windows_workspace() {
  FakeFileSystem fs('\\');
  fs.add_file("C:\\w\\src\\main.rs").add_file("C:\\w\\a.txt");
  return fs;
}

// The letters come out in this fixed order, and the table must write them the same way: a path
// that is both outside and secret gives "os", never "so".
std::string flags_of(const PathCheck& c) {
  std::string f;
  if (c.outside) f += 'o';
  if (c.unanalysable) f += 'u';
  if (c.network_share) f += 'n';
  if (c.secret) f += 's';
  if (c.inside_git) f += 'g';
  return f;
}

// Turns a reason into the number the table uses: 0 for no reason, otherwise the 1-based position
// in kRows, so kEmpty is 1 and kOutside is 16. Moving an entry renumbers the rows of
// check_path.jsonl. A reason absent from the list gives -1.
int row_of(const PathCheck& c) {
  if (!c.reason) return 0;
  static constexpr std::array<std::string_view, 16> kRows{
      path_reason::kEmpty,          path_reason::kTooLong,         path_reason::kControl,     path_reason::kEnvironment,
      path_reason::kNetworkShare,   path_reason::kDeviceNamespace, path_reason::kDevice,      path_reason::kStream,
      path_reason::kReservedDevice, path_reason::kTrailingDot,     path_reason::kNoWorkspace, path_reason::kOtherDrive,
      path_reason::kNoDrive,        path_reason::kUnresolved,      path_reason::kShortName,   path_reason::kOutside};
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (*c.reason == kRows[i]) return static_cast<int>(i) + 1;
  }
  return -1;
}

TEST(CheckPath, Table) {
  const FakeFileSystem linux_fs = linux_workspace();
  const FakeFileSystem windows_fs = windows_workspace();
  const auto rows = zephalt::testing::read_table("check_path.jsonl");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const auto c = nlohmann::json::parse(row.cells[0]);
    const bool windows = c.at("platform") == "windows";
    const PathContext ctx{windows ? &windows_fs : &linux_fs, windows ? PathPlatform::Windows : PathPlatform::Linux};
    std::optional<std::string> root = windows ? "C:\\w" : "/w";
    // A row has three choices: no "root" key keeps the platform's default folder, null means no
    // workspace at all, and a string replaces the default.
    if (c.contains("root")) root = c["root"].is_null() ? std::nullopt : std::optional(c["root"].get<std::string>());
    std::optional<std::string> base;
    if (c.contains("base")) base = c["base"].get<std::string>();
    const std::string path = c.at("path");

    // The views passed here point into root and base, so both strings have to stay alive and
    // unchanged during the call.
    const PathCheck got = check_path(ctx, root ? std::optional<std::string_view>(*root) : std::nullopt,
                                     base ? std::optional<std::string_view>(*base) : std::nullopt, path);
    const std::string where = "check_path.jsonl line " + std::to_string(row.line) + ": " + path;
    EXPECT_EQ(row_of(got), c.at("row").get<int>()) << where << " reason " << got.reason.value_or("(none)");
    EXPECT_EQ(got.shown_path, c.at("shown").get<std::string>()) << where;
    EXPECT_EQ(flags_of(got), c.at("flags").get<std::string>()) << where;
    // A row without "relative" is a check too: the result must then carry no relative path.
    if (c.contains("relative")) {
      EXPECT_EQ(got.relative_path, c["relative"].get<std::string>()) << where;
    } else {
      EXPECT_EQ(got.relative_path, std::nullopt) << where;
    }
  }
}

// Surrounding spaces do not count towards kMaxPathBytes, while one byte more than the limit does.
// A path that is too long is replaced by a fixed text instead of being shown.
TEST(CheckPath, LengthLimitIsOnTheTrimmedBytes) {
  const FakeFileSystem fs = linux_workspace();
  const PathContext ctx{&fs, PathPlatform::Linux};
  const std::string at_limit(kMaxPathBytes, 'a');
  const PathCheck ok = check_path(ctx, "/w", std::nullopt, "  " + at_limit + "  ");
  EXPECT_FALSE(ok.outside);
  const PathCheck long_path = check_path(ctx, "/w", std::nullopt, at_limit + "a");
  EXPECT_EQ(long_path.shown_path, "(very long path)");
  EXPECT_EQ(long_path.reason, std::string(path_reason::kTooLong));
  EXPECT_TRUE(long_path.unanalysable);
  // There is no workspace here either, but the length is the reported reason, so that test has to
  // come before the one for a missing workspace.
  const PathCheck rejected = check_path(ctx, std::nullopt, std::nullopt, std::string(5000, 'b'));
  EXPECT_EQ(rejected.reason, std::string(path_reason::kTooLong));
  // This shorter path is shown cut down to kMaxShownPathChars.
  const PathCheck no_root = check_path(ctx, std::nullopt, std::nullopt, std::string(1000, 'b'));
  EXPECT_EQ(no_root.shown_path.size(), kMaxShownPathChars);
}

// A tilde counts as an environment reference at the start of the text but not in the middle.
// Percent signs count only around a usable name: "%%" encloses nothing, and "% off%" encloses a
// space.
TEST(CheckPath, TextTests) {
  EXPECT_TRUE(mentions_environment("~x"));
  EXPECT_TRUE(mentions_environment("a%PATH_1%b"));
  EXPECT_FALSE(mentions_environment("a%%b"));
  EXPECT_FALSE(mentions_environment("50% off%"));
  EXPECT_FALSE(mentions_environment("a~b"));
  EXPECT_TRUE(looks_absolute("  /etc"));
  EXPECT_TRUE(looks_absolute("\\x"));
  EXPECT_TRUE(looks_absolute("c:"));
  EXPECT_FALSE(looks_absolute("src/a"));
  EXPECT_EQ(split_path("\\a//b\\\\c/"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(has_short_name_component(split_path("x/PROGRA~1")));
  EXPECT_FALSE(has_short_name_component(split_path("x/a~b~1")));
  // The path goes down to /a/b, two ".." steps return to the root, and the third has nothing left
  // to remove, so c lands directly under "/". The Windows case stops at the drive in the same way.
  EXPECT_EQ(normalize_lexically(PathPlatform::Linux, "/a/./b/../../../c"), "/c");
  EXPECT_EQ(normalize_lexically(PathPlatform::Windows, "C:/a\\..\\..\\b"), "C:\\b");
  // The "\\?\" prefix is dropped in front of a drive path but kept in front of UNC, where the rest
  // would not be a usable path by itself.
  EXPECT_EQ(base_folder_path("\\\\?\\C:\\w"), "C:\\w");
  EXPECT_EQ(base_folder_path("\\\\?\\UNC\\s\\x"), "\\\\?\\UNC\\s\\x");
}

// Upper and lower case are treated alike, and some names depend on their place or ending: a file
// below .ssh is secret while a bare ".ssh" is not, and Credentials.yaml is secret while
// credentials.txt is not. The .env names ending in example, dist, sample or template are
// exceptions to the .env rule.
TEST(CheckPath, SecretNames) {
  for (const char* secret :
       {".env", ".ENV.production", "a/.ssh/config", "x/.Password-Store/y", ".npmrc", "_netrc",
        "deploy/Credentials.yaml", "k/server.Key", "vault.kdbx", "keychain-db", "a\\.aws\\credentials"}) {
    EXPECT_TRUE(is_secret_path(secret)) << secret;
  }
  for (const char* plain : {"", ".env.example", ".env.dist", ".env.sample", ".env.template", ".ssh", "envfile",
                            "src/key.rs", "credentials.txt", "notes.pem.txt"}) {
    EXPECT_FALSE(is_secret_path(plain)) << plain;
  }
}

// The check handed to resolve_command_path must come from the same text and root, which the lambda
// ensures. An absolute folder outside the workspace still resolves, but a relative one that climbs
// out, or one that depends on the environment, gives nothing.
TEST(CheckPath, CommandFolders) {
  const FakeFileSystem fs = linux_workspace();
  const PathContext ctx{&fs, PathPlatform::Linux};
  const auto folder = [&](std::string_view text) {
    return resolve_command_path(ctx, "/w", text, check_path(ctx, "/w", std::nullopt, text));
  };
  EXPECT_EQ(folder("src"), "/w/src");
  EXPECT_EQ(folder("."), "/w");
  EXPECT_EQ(folder("/etc"), "/etc");
  EXPECT_EQ(folder("../x"), std::nullopt);
  EXPECT_EQ(folder("$HOME/x"), std::nullopt);
  EXPECT_EQ(folder("~"), std::nullopt);
}

// A real temporary folder with links, checked through the machine's own file system.
class RealDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
    std::string templ = (std::filesystem::temp_directory_path() / "zephalt-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // The temporary folder may itself be reached through a link; canonical removes that, so the
    // paths built from top_ are already in resolved form.
    top_ = std::filesystem::canonical(templ);
    ws_ = top_ / "ws";
    namespace fs = std::filesystem;
    fs::create_directories(ws_ / "src");
    fs::create_directories(ws_ / ".git");
    fs::create_directories(top_ / "out");
    std::ofstream(top_ / "out" / "secret.txt") << "x";
    std::ofstream(ws_ / "src" / "file.txt") << "x";
    // A relative target is read from the folder that holds the link, so "../out" leads from ws to
    // top_/out.
    fs::create_directory_symlink("../out", ws_ / "link");
    fs::create_symlink(top_ / "out" / "secret.txt", ws_ / "file-link");
    fs::create_symlink(ws_ / "nowhere", ws_ / "dangling");
    fs::create_symlink("loop2", ws_ / "loop1");
    fs::create_symlink("loop1", ws_ / "loop2");
    fs::create_directory_symlink(".git", ws_ / "gitlink");
    fs::create_directory_symlink("src", ws_ / "srclink");
  }
  void TearDown() override {
    // The error code overload reports a failed removal through ec instead of throwing. Links are
    // removed as links, without touching their targets.
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
  // No base folder is given, so relative text starts at ws_.
  PathCheck check(std::string_view text) {
    const std::string root = ws_.string();
    return check_path(PathContext{}, root, std::nullopt, text);
  }
  std::filesystem::path top_;
  std::filesystem::path ws_;
};

// The file behind a link need not exist: new-file.txt is judged by where link leads. In the
// "missing" case the first ".." cancels the absent folder and the second leaves ws, which ends in
// top_/out.
TEST_F(RealDisk, LinksAreFollowedBeforeTheWorkspaceTest) {
  EXPECT_EQ(check("link/secret.txt").reason, std::string(path_reason::kOutside));
  EXPECT_EQ(check("link").reason, std::string(path_reason::kOutside));
  EXPECT_EQ(check("file-link").reason, std::string(path_reason::kOutside));
  EXPECT_EQ(check("link/new-file.txt").reason, std::string(path_reason::kOutside));
  EXPECT_EQ(check("src/../link/secret.txt").reason, std::string(path_reason::kOutside));
  EXPECT_EQ(check("missing/../../out/secret.txt").reason, std::string(path_reason::kOutside));
  EXPECT_EQ(check((top_ / "out" / "secret.txt").string()).reason, std::string(path_reason::kOutside));
}

TEST_F(RealDisk, BrokenLinksAndLoopsCannotBeResolved) {
  // Writing through a dangling link would create its target, wherever that is.
  EXPECT_EQ(check("dangling").reason, std::string(path_reason::kUnresolved));
  EXPECT_EQ(check("loop1").reason, std::string(path_reason::kUnresolved));
  EXPECT_EQ(check("loop1/x").reason, std::string(path_reason::kUnresolved));
}

// gitlink leads to .git, but hooks was never created there, so the part that does not exist is
// appended to the resolved link. The flag and the shown path then both refer to .git, and the name
// gitlink no longer appears.
TEST_F(RealDisk, InsidePathsAreShownByTheirResolvedForm) {
  const PathCheck via_link = check("srclink/file.txt");
  EXPECT_FALSE(via_link.outside);
  EXPECT_EQ(via_link.relative_path, "src/file.txt");
  const PathCheck into_git = check("gitlink/hooks/pre-commit");
  EXPECT_FALSE(into_git.outside);
  EXPECT_TRUE(into_git.inside_git);
  EXPECT_EQ(into_git.shown_path, ".git/hooks/pre-commit");
  const PathCheck absolute = check((ws_ / "src" / "new.txt").string());
  EXPECT_EQ(absolute.relative_path, "src/new.txt");
  EXPECT_EQ(check(ws_.string()).shown_path, ".");
}

}  // namespace
}  // namespace zephalt::permissions
