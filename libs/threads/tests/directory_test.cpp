// What the runtime knows of workspaces and of providers, and what the permission engine reads of
// threads through the runtime.

#include <gtest/gtest.h>

#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"

namespace zephalt::threads {
namespace {

using testing::ThreadBed;

// One workspace is taken through four states: folder in place, unknown id, root replaced by a
// link, root deleted. The steps change the same path on disk, so each one depends on those before
// it.
TEST(WorkspaceDirectoryReads, OnlyAvailableFoldersAndACheckedRoot) {
  ThreadBed bed;
  CoreWorkspaceDirectory directory(bed.core);
  auto listed = directory.list_workspaces();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], (WorkspaceRef{bed.workspace_id, "project", bed.workspace_root}));
  auto one = directory.thread_workspace(bed.workspace_id);
  ASSERT_TRUE(one) << one.error().full_text();
  EXPECT_EQ(one->root, bed.workspace_root);

  // An id without a stored workspace has its own code. The later cases keep the stored workspace
  // and fail on its folder, which gives workspace_unavailable instead.
  auto unknown = directory.thread_workspace(core::new_id());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "workspace_not_found");
  EXPECT_EQ(unknown.error().category(), core::ErrorKind::Filesystem);
  EXPECT_EQ(unknown.error().message(), "That workspace isn't available. It may have been removed from Zephalt.");

  // A stored root that is now a link to another folder is not the folder the workspace was opened on.
  const auto elsewhere = bed.dir / "elsewhere";
  // The link's target is made first, so the root still leads to a real folder and is refused only
  // for being a different one. The old root has to go before the link can take its path.
  std::filesystem::create_directories(elsewhere);
  std::filesystem::remove_all(bed.workspace_root);
  std::filesystem::create_directory_symlink(elsewhere, bed.workspace_root);
  auto moved = directory.thread_workspace(bed.workspace_id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code(), "workspace_unavailable");
  // A moved and a deleted folder share one code. Only the missing cause tells this case from the
  // deletion below.
  EXPECT_EQ(moved.error().source(), nullptr);

  // This removes the link itself and not the folder behind it, so the stored root now names
  // nothing.
  std::filesystem::remove(bed.workspace_root);
  EXPECT_TRUE(directory.list_workspaces()->empty()) << "a deleted folder is left out";
  auto gone = directory.thread_workspace(bed.workspace_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "workspace_unavailable");
  EXPECT_EQ(gone.error().message(), "This workspace's folder can't be found. It may have been moved or deleted.");
  ASSERT_NE(gone.error().source(), nullptr) << "the folder check's error is the cause";
}

TEST(ProviderLookup, EntriesModelsAndTheUnavailableError) {
  ProviderMap map;
  EXPECT_TRUE(map.insert("codex", ProviderEntry{"work", std::nullopt, nullptr, "Codex"}));
  EXPECT_TRUE(map.insert("claude-code", ProviderEntry{std::nullopt, std::nullopt, nullptr, "Claude Code"}));
  // A taken id is refused and the first entry stays: the label read below is still "work", not the
  // empty one of this default entry.
  EXPECT_FALSE(map.insert("codex", ProviderEntry{}));
  // Ids come back sorted and not in the order of insertion: codex went in first and is listed
  // second.
  EXPECT_EQ(map.ids(), (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_EQ(map.entry("codex")->account_label, "work");
  EXPECT_TRUE(map.remove("codex"));
  EXPECT_FALSE(map.entry("codex"));

  // The id is passed beside the lookup result because an empty result has no display name to put
  // into the message.
  auto missing = require_provider_entry(map.entry("codex"), "codex");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category(), core::ErrorKind::Provider);
  EXPECT_EQ(missing.error().code(), "provider_unavailable");
  EXPECT_EQ(missing.error().message(), "codex isn't connected to Zephalt. Connect it in Providers, then try again.");
  EXPECT_TRUE(require_provider_entry(map.entry("claude-code"), "claude-code"));

  // Models are matched on the exact first string. "Opus" is only the second string of its model
  // and is not accepted, while the false flag doesn't keep "opus" from being offered.
  const std::vector<providers::ProviderModel> models{{"sonnet", "Sonnet", true}, {"opus", "Opus", false}};
  EXPECT_TRUE(model_offered(models, "opus"));
  EXPECT_FALSE(model_offered(models, "Opus"));
  EXPECT_FALSE(model_offered({}, "opus"));
}

TEST(ThreadAccessOfEngine, ReadsAndChangesTheMode) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  permissions::ThreadAccess& access = *bed.runtime;
  auto seen = access.thread(id);
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->workspace_name, "project");
  EXPECT_EQ((*seen)->permission_mode, core::PermissionMode::Approve);
  // An unknown thread is a successful read with no value here, whereas set_mode and profile_id
  // report thread_not_found for it.
  EXPECT_EQ(access.thread(core::new_id()).value(), std::nullopt);

  // set_mode works on a connection its caller has locked. The lock ends with this lambda, before
  // the reads that follow.
  auto set = [&](const std::string& thread_id, core::PermissionMode mode, std::optional<std::string_view> profile) {
    auto db = bed.core->lock_db();
    return access.set_mode(*db, thread_id, mode, profile);
  };
  ASSERT_TRUE(set(id, core::PermissionMode::Custom, "profile-1"));
  EXPECT_EQ(access.thread(id).value()->permission_mode, core::PermissionMode::Custom);
  EXPECT_EQ(access.profile_id(id).value(), "profile-1");
  // A profile given with another mode is dropped without an error, and the stored "profile-1" goes
  // too. The threads table refuses a profile on a thread that isn't custom, so both columns have
  // to change together.
  ASSERT_TRUE(set(id, core::PermissionMode::Auto, "ignored"));
  EXPECT_EQ(access.profile_id(id).value(), std::nullopt) << "only a custom thread keeps a profile";
  EXPECT_EQ(set(core::new_id(), core::PermissionMode::Plan, std::nullopt).error().code(), "thread_not_found");
  // A malformed id gets its own code, so a caller can tell it from a well-formed id that names no
  // thread.
  EXPECT_EQ(set("not an id", core::PermissionMode::Plan, std::nullopt).error().code(), "invalid_thread_id");
  EXPECT_EQ(access.profile_id(core::new_id()).error().code(), "thread_not_found");
}

}  // namespace
}  // namespace zephalt::threads
