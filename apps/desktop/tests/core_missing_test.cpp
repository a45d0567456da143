// Without a core runtime every command answers the kept start-up error (or "core_unavailable")
// unchanged and logs nothing.

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_channel.hpp"
#include "support/log_recorder.hpp"
#include "support/router.hpp"
#include "support/table.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::core::ErrorKind;
using zephalt::core::IpcError;

// Stands in for the folder dialog and fails the test if asked for one. The failure is non-fatal,
// so it then reports no choice and the walk goes on.
struct RefusingPicker final : FolderPicker {
  zephalt::core::Result<std::optional<ChosenLocation>> choose_folder(const FolderPickerOptions&) override {
    ADD_FAILURE() << "the picker must not be shown without a core";
    return std::nullopt;
  }
};

// Sends every row's command through the router. The app passed in must have no core, and expected
// is the error it should then give.
void walk_table(AppState& app, const IpcError& expected) {
  zephalt::testing::LogRecorder logs;
  TerminalViews views;
  // Left without a runtime, so workspace_remove skips its live-thread check and reaches the
  // missing core.
  ThreadRuntimeState threads;
  RefusingPicker picker;
  zephalt::testing::FakeChannelResolver channels;
  auto [channel, reference] = channels.make();
  const auto rows = zephalt::testing::read_table("core_missing.jsonl");
  for (const auto& [line_no, cells] : rows) {
    const std::string& line = cells[0];
    const auto row = nlohmann::json::parse(line);
    SCOPED_TRACE("core_missing.jsonl line " + std::to_string(line_no) + " " + row["command"].get<std::string>());
    CommandCall call;
    call.payload = row["args"];
    call.channels = &channels;
    const auto result = zephalt::testing::route(row["command"].get<std::string>(), {app, views, threads, picker}, call);
    // Rows with an "answer" are commands that succeed even without a core.
    if (row.contains("answer")) {
      ASSERT_TRUE(result) << result.error().to_json().dump();
      EXPECT_EQ(nlohmann::json(*result), row["answer"]);
    } else {
      ASSERT_FALSE(result) << result->dump();
      // An argument error would mean that the row's args are wrong and the core was not the
      // reason. It is ruled out before ipc() is read.
      ASSERT_FALSE(result.error().is_invalid_args()) << result.error().text();
      EXPECT_EQ(result.error().ipc(), expected);
    }
  }
  // Guards against a table that is empty or cut short, which would pass with little checked.
  EXPECT_GT(rows.size(), 20u);
  EXPECT_TRUE(channel->messages().empty());
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().dump();
}

// With no start-up error kept, the general "core_unavailable" is the answer.
TEST(CoreMissing, EveryCommandAnswersCoreUnavailable) {
  AppState app;
  walk_table(app, IpcError{ErrorKind::Internal, "core_unavailable", "Zephalt's runtime is not available.", false});
}

TEST(CoreMissing, EveryCommandAnswersTheKeptStartupError) {
  AppState app;
  // A kept error must replace the general one in full, so the page can tell the user the actual
  // reason.
  app.startup_error =
      IpcError{ErrorKind::Internal, "already_running",
               "Zephalt is already running with this data folder. Switch to the open Zephalt window.", false};
  walk_table(app, *app.startup_error);
}

}  // namespace
