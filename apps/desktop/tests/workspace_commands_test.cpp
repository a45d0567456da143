/*
 * Calls the workspace commands directly, with the harness's state and JSON arguments, and checks
 * the returned value or the error code. Two fakes take the place of the thread runtime and the
 * folder picker: a test stores the answer in the fake, runs the command, then looks at the
 * outcome. Steps within a test build on one another through the harness's state, so their order
 * matters.
 */
#include "zephalt/desktop/workspace_commands.hpp"

#include <gtest/gtest.h>

#include "support/desktop_harness.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/core/thread_runtime.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::core::ThreadStatus;
using zephalt::testing::describe;
using zephalt::testing::DesktopHarness;

// Gives back `threads` whatever workspace is asked for, so a test fills it as if for the workspace
// it removes. A malformed id is refused before that; an absent id skips the check.
struct FakeThreads final : zephalt::core::ThreadRuntime {
  std::vector<zephalt::core::ThreadSummary> threads;
  zephalt::core::Status stop(std::string_view, std::string_view) override { return {}; }
  zephalt::core::Result<std::vector<zephalt::core::ThreadSummary>> list(std::optional<std::string_view> workspace_id,
                                                                        bool include_archived) override {
    // Runs inside the command under test, so a command that asks for archived threads fails the
    // test here.
    EXPECT_FALSE(include_archived);
    if (workspace_id && !zephalt::core::is_valid_id(*workspace_id)) {
      return zephalt::core::fail(zephalt::core::invalid_workspace_id_error());
    }
    return threads;
  }
};

// An unset `answer` stands for a cancelled dialog. `seen` holds the options of the latest call
// only.
struct FakePicker final : FolderPicker {
  std::optional<ChosenLocation> answer;
  FolderPickerOptions seen;
  zephalt::core::Result<std::optional<ChosenLocation>> choose_folder(const FolderPickerOptions& options) override {
    seen = options;
    return answer;
  }
};

TEST(WorkspaceRemove, LiveThreadsBlockEndedOnesDoNot) {
  DesktopHarness h;
  const auto id = h.add_workspace("app");
  auto fake = std::make_shared<FakeThreads>();
  ThreadRuntimeState threads{fake};
  zephalt::testing::LogRecorder logs;
  // The live thread comes second, behind a completed one, so a check of the first thread alone
  // would not pass. Each refusal must leave the workspace in place, since the last step removes it
  // with the same id.
  for (auto status :
       {ThreadStatus::Idle, ThreadStatus::WaitingForUser, ThreadStatus::Paused, ThreadStatus::Recovering}) {
    fake->threads = {{"t1", ThreadStatus::Completed}, {"t2", status}};
    auto r = workspace_remove(h.state, threads, h.call({{"workspaceId", id}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().ipc().code, "threads_running");
    EXPECT_EQ(r.error().ipc().message, "Stop this workspace's threads before removing it.");
  }
  // The four refusals above are not logged as failures; the two malformed ids below are, which
  // brings the count from 0 to 2.
  EXPECT_EQ(logs.count("ipc.command_failed"), 0u);
  auto malformed = workspace_remove(h.state, threads, h.call({{"workspaceId", "nope"}}));
  EXPECT_EQ(malformed.error().ipc().code, "invalid_workspace_id");
  // With no runtime to ask, the same bad id gets past the thread check and fails with a different
  // code.
  ThreadRuntimeState none;
  auto skipped = workspace_remove(h.state, none, h.call({{"workspaceId", "nope"}}));
  EXPECT_EQ(skipped.error().ipc().code, "invalid_id");
  EXPECT_EQ(logs.count("ipc.command_failed"), 2u);

  fake->threads = {{"a", ThreadStatus::Completed},
                   {"b", ThreadStatus::Failed},
                   {"c", ThreadStatus::Interrupted},
                   {"d", ThreadStatus::Offline}};
  auto removed = workspace_remove(h.state, threads, h.call({{"workspaceId", id}}));
  ASSERT_TRUE(removed) << describe(removed);
  EXPECT_TRUE(removed->is_null());
  EXPECT_EQ(workspace_list(h.state, h.call())->size(), 0u);
  EXPECT_TRUE(workspace_active(h.state, h.call())->is_null());
}

TEST(WorkspaceActivate, EventOnlyWhenTheActiveWorkspaceChanges) {
  DesktopHarness h;
  const auto a = h.add_workspace("a");
  const auto b = h.add_workspace("b");  // now active
  // Counted after both workspaces are added, so only activations move it: activating b again adds
  // 0, switching to a adds 1.
  const auto opened_before = h.count("SELECT COUNT(*) FROM events WHERE type = 'workspace.opened'");
  auto again = workspace_activate(h.state, h.call({{"workspaceId", b}}));
  ASSERT_TRUE(again) << describe(again);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM events WHERE type = 'workspace.opened'"), opened_before);
  auto switched = workspace_activate(h.state, h.call({{"workspaceId", a}}));
  ASSERT_TRUE(switched) << describe(switched);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM events WHERE type = 'workspace.opened'"), opened_before + 1);
  EXPECT_EQ((*workspace_active(h.state, h.call()))["id"], a);
  // A well-formed id that matches nothing, a malformed id and a missing argument each fail in
  // their own way.
  auto unknown = workspace_activate(h.state, h.call({{"workspaceId", zephalt::core::new_id()}}));
  EXPECT_EQ(unknown.error().ipc().code, "not_found");
  EXPECT_EQ(workspace_activate(h.state, h.call({{"workspaceId", "x"}})).error().ipc().code, "invalid_id");
  EXPECT_TRUE(workspace_activate(h.state, h.call()).error().is_invalid_args());
}

TEST(WorkspaceOpenDialog, CancelPathAndFileUrl) {
  DesktopHarness h;
  FakePicker picker;
  auto cancelled = workspace_open_dialog(h.state, picker, h.call());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_EQ(picker.seen.title, "Open a project folder");
  std::filesystem::create_directories(h.dir / "my app");
  // The folder on disk has a space in its name, so opening it proves that %20 is decoded.
  picker.answer = ChosenLocation{ChosenLocation::Form::Url, "file://" + (h.dir / "my%20app").string()};
  auto opened = workspace_open_dialog(h.state, picker, h.call());
  ASSERT_TRUE(opened) << describe(opened);
  EXPECT_EQ((*opened)["name"], "my app");
  picker.answer = ChosenLocation{ChosenLocation::Form::Url, "https://example.com/x"};
  EXPECT_EQ(workspace_open_dialog(h.state, picker, h.call()).error().ipc().code, "unsupported_folder");
  picker.answer = ChosenLocation{ChosenLocation::Form::Path, "/"};
  EXPECT_EQ(workspace_open_dialog(h.state, picker, h.call()).error().ipc().code, "folder_too_broad");
}

}  // namespace
