/*
 * Builds assessments by hand, one scope, reason, host or path at a time, and checks what each step
 * adds before and after finish. The add calls keep insertion order and drop repeats; finish then
 * puts the scopes in enum order and settles the flags, so it has to come last. The remaining tests
 * cover the helpers that word reasons and shorten shown paths.
 */
#include "zephalt/permissions/assessment.hpp"

#include <gtest/gtest.h>

#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions {
namespace {

TEST(Assessment, AddsEachScopeReasonAndHostOnceInFirstOrder) {
  ActionAssessment a;
  a.add_scope(Scope::GitPush);
  a.add_scope(Scope::FilesystemRead);
  a.add_scope(Scope::GitPush);
  a.add_reason("Second.");
  a.add_reason_owned(std::string("First."));
  a.add_reason("Second.");
  a.add_reason_owned(std::string("First."));
  a.add_host("example.com");
  a.add_host("example.com");
  EXPECT_EQ(a.scopes, (std::vector<Scope>{Scope::GitPush, Scope::FilesystemRead}));
  EXPECT_EQ(a.reasons, (std::vector<std::string>{"Second.", "First."}));
  EXPECT_EQ(a.hosts, (std::vector<std::string>{"example.com"}));
  // GitPush was added first, yet FilesystemRead leads after this call. Reasons keep the order they
  // were added in.
  a.finish();
  EXPECT_EQ(a.scopes, (std::vector<Scope>{Scope::FilesystemRead, Scope::GitPush}));
  EXPECT_FALSE(a.opaque);
  EXPECT_FALSE(a.not_grantable);
}

TEST(Assessment, FinishWithoutScopesRunsCodeOpaquely) {
  ActionAssessment a;
  // With no scope recorded, finish assumes the worst: the action counts as running code, is opaque
  // and cannot be granted.
  a.finish();
  EXPECT_EQ(a.scopes, (std::vector<Scope>{Scope::TerminalExecute}));
  EXPECT_TRUE(a.opaque);
  EXPECT_TRUE(a.not_grantable);
}

TEST(Assessment, OutsideSecretPathAddsItsFindingsInOrder) {
  ActionAssessment a;
  PathCheck check = PathCheck::reject("/home/u/.ssh/id_ed25519", path_reason::kOutside);
  // reject works out the secret flag from the path text, as nothing sets it here. The credentials
  // scope and the second reason below depend on it.
  ASSERT_TRUE(check.secret);
  a.add_path(check, false);
  EXPECT_EQ(a.scopes, (std::vector<Scope>{Scope::FilesystemOutsideWorkspace, Scope::CredentialsAccess}));
  EXPECT_EQ(a.reasons, (std::vector<std::string>{"The path resolves outside the workspace.",
                                                 "/home/u/.ssh/id_ed25519 may contain credentials."}));
  ASSERT_EQ(a.paths.size(), 1u);
  EXPECT_FALSE(a.opaque);
}

TEST(Assessment, WritingInsideGitRunsCodeAndCannotBeGranted) {
  PathCheck check;
  check.shown_path = "src/.GIT/hooks/pre-commit";
  check.relative_path = check.shown_path;
  // Set by hand, so this test covers what add_path does with the flag and not how .GIT is
  // recognised.
  check.inside_git = true;

  ActionAssessment read;
  read.add_scope(Scope::FilesystemRead);
  // The second argument says whether the action writes. The same path adds nothing to a read, but
  // a write gains TerminalExecute and a reason, and can't be granted.
  read.add_path(check, false);
  EXPECT_EQ(read.scopes, (std::vector<Scope>{Scope::FilesystemRead}));
  EXPECT_TRUE(read.reasons.empty());
  EXPECT_FALSE(read.not_grantable);

  ActionAssessment write;
  write.add_scope(Scope::FilesystemWrite);
  write.add_path(check, true);
  EXPECT_EQ(write.scopes, (std::vector<Scope>{Scope::FilesystemWrite, Scope::TerminalExecute}));
  EXPECT_EQ(write.reasons, (std::vector<std::string>{"Changing files inside .git can make Git run code."}));
  EXPECT_TRUE(write.not_grantable);
}

TEST(Assessment, UnanalysableAndSharedPathsMarkTheAssessment) {
  ActionAssessment a;
  PathCheck share = PathCheck::reject("\\\\srv\\share", path_reason::kNetworkShare);
  share.network_share = true;
  PathCheck device = PathCheck::reject("NUL", path_reason::kReservedDevice);
  device.unanalysable = true;
  a.add_path(share, false);
  a.add_path(device, false);
  // Both paths are rejected, yet the outside scope is listed once.
  EXPECT_EQ(a.scopes, (std::vector<Scope>{Scope::FilesystemOutsideWorkspace, Scope::NetworkOther}));
  EXPECT_TRUE(a.opaque);
  // An opaque assessment must come out of finish as not grantable.
  a.finish();
  EXPECT_TRUE(a.not_grantable);
}

TEST(Assessment, NoteOpaqueWritesOneSentence) {
  CommandAnalysis c;
  c.note_opaque("is too long to check");
  // Repeating the same detail must not repeat the sentence built around it.
  c.note_opaque("is too long to check");
  EXPECT_TRUE(c.opaque);
  EXPECT_EQ(
      c.reasons,
      (std::vector<std::string>{"The command is too long to check, so Zephalt can't see everything it will do."}));
}

TEST(Assessment, LowercaseFirstChangesOnlyTheFirstCharacter) {
  EXPECT_EQ(lowercase_first("Reading Git history"), "reading Git history");
  EXPECT_EQ(lowercase_first(""), "");
  // The first character is a whole code point, here two bytes; the same letter at the end stays
  // upper case.
  EXPECT_EQ(lowercase_first("\xC3\x89t\xC3\x89"), "\xC3\xA9t\xC3\x89");  // É -> é
  // Lowercasing can lengthen the text: three bytes go in and four come out, so the result can't be
  // written over the input in place.
  EXPECT_EQ(lowercase_first("\xC4\xB0x"), "i\xCC\x87x");                 // İ -> i + combining dot
  EXPECT_EQ(lowercase_first("1A"), "1A");
}

TEST(Assessment, ShownPathOfARejectionKeepsThreeHundredCharacters) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xC3\xA9";  // two bytes each
  const PathCheck check = PathCheck::outside_path(text);
  // The limit counts characters, not bytes: 300 of the 400 are kept at two bytes each, which makes
  // 600.
  EXPECT_EQ(check.shown_path.size(), 600u);
  EXPECT_TRUE(check.outside);
  EXPECT_FALSE(check.reason);
}

}  // namespace
}  // namespace zephalt::permissions
