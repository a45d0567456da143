#include "zephalt/desktop/host_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_recorder.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::core::ErrorKind;
using zephalt::core::ZepError;
using zephalt::testing::LogRecorder;

// Records the requests in order; a request named in `failing` fails.
class FakeWindow final : public WindowControl {
 public:
  std::vector<std::string> requests;
  std::vector<std::string> failing;
  bool shown = false;

  zephalt::core::Status show() override {
    if (auto failed = request("show"); !failed) return failed;
    shown = true;
    return {};
  }
  zephalt::core::Status focus() override { return request("focus"); }
  zephalt::core::Status unminimise() override { return request("unminimise"); }
  zephalt::core::Result<bool> visible() override {
    if (auto failed = request("visible"); !failed) return std::unexpected(failed.error());
    return shown;
  }
  void set_theme(std::optional<bool>) override {}

 private:
  zephalt::core::Status request(const std::string& name) {
    requests.push_back(name);
    if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
      return zephalt::core::fail(ZepError(ErrorKind::Internal, "gone", "the window is gone"));
    }
    return {};
  }
};

CommandCall call_from(std::string label) {
  CommandCall call;
  call.webview_label = std::move(label);
  return call;
}

TEST(WindowReady, ShowsAndFocusesOrAnswersTheErrorOfTheTable) {
  struct Case {
    const char* what;
    std::string label;
    std::vector<std::string> failing;
    std::vector<std::string> requests;
    std::string code;  // empty: answers null
    std::size_t logged;
  };
  const std::vector<Case> cases{
      {"ready", "main", {}, {"show", "focus"}, "", 0},
      {"another window", "settings", {}, {}, "unknown_window", 0},
      {"show fails: no focus asked", "main", {"show"}, {"show"}, "window_show_failed", 1},
      {"focus fails", "main", {"focus"}, {"show", "focus"}, "window_show_failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogRecorder log;
    FakeWindow window;
    window.failing = c.failing;
    const CommandResult answer = window_ready(window, call_from(c.label));
    EXPECT_EQ(window.requests, c.requests);
    if (c.code.empty()) {
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->is_null());
    } else {
      ASSERT_FALSE(answer);
      ASSERT_FALSE(answer.error().is_invalid_args());
      EXPECT_EQ(answer.error().ipc().code, c.code);
    }
    const auto failures = log.with_event("ipc.command_failed", "ERROR");
    ASSERT_EQ(failures.size(), c.logged);
    if (c.logged == 1) {
      EXPECT_EQ(failures[0]["fields"]["command"], "window_ready");
      const std::string error = failures[0]["fields"]["error"];
      EXPECT_NE(error.find("window_show_failed: Zephalt couldn't show its window. <- "), std::string::npos) << error;
      EXPECT_NE(error.find("the window is gone"), std::string::npos) << error;
    }
  }
  FakeWindow window;
  EXPECT_EQ(window_ready(window, call_from("other")).error().ipc().to_json().dump(),
            R"({"category":"validation","code":"unknown_window","message":"Unknown window.","retryable":false})");
  EXPECT_EQ(window_ready(window, call_from("main")).has_value(), true);
  window.failing = {"show"};
  EXPECT_EQ(window_ready(window, call_from("main")).error().ipc().to_json().dump(),
            R"({"category":"internal","code":"window_show_failed","message":"Zephalt couldn't show its window.",)"
            R"("retryable":false})");
}

TEST(WindowFallback, ShowsAHiddenWindowOnceWithOneWarningAndNoFocus) {
  LogRecorder log;
  FakeWindow hidden;
  EXPECT_TRUE(window_fallback(hidden));
  EXPECT_EQ(hidden.requests, (std::vector<std::string>{"visible", "show"}));
  EXPECT_EQ(log.count("window.shown_by_fallback", "WARN"), 1u);

  FakeWindow ready;
  ready.shown = true;
  EXPECT_FALSE(window_fallback(ready));
  EXPECT_EQ(ready.requests, (std::vector<std::string>{"visible"}));

  FakeWindow unknown;
  unknown.failing = {"visible"};
  EXPECT_FALSE(window_fallback(unknown));
  EXPECT_EQ(unknown.requests, (std::vector<std::string>{"visible"}));
  EXPECT_EQ(log.count("window.shown_by_fallback"), 1u) << "only the hidden window was logged";
}

TEST(SecondInstance, RestoresShowsAndFocusesPastEveryFailure) {
  FakeWindow window;
  window.failing = {"unminimise", "show"};
  on_second_instance(window);
  EXPECT_EQ(window.requests, (std::vector<std::string>{"unminimise", "show", "focus"}));
}

TEST(Boot, AnswersTheInformationAndTheKeptStartupError) {
  AppState state;
  state.info = zephalt::core::AppInfo::current("0.1.1", zephalt::core::ReleaseChannel::Beta);
  const auto clean = boot(state, {});
  ASSERT_TRUE(clean);
  EXPECT_EQ((*clean)["info"], state.info.to_json());
  EXPECT_TRUE((*clean)["startupError"].is_null());

  state.startup_error = zephalt::core::IpcError{ErrorKind::Database, "schema_too_new", "Newer.", false};
  const auto failed = boot(state, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["startupError"].dump(),
            R"({"category":"database","code":"schema_too_new","message":"Newer.","retryable":false})");
}

}  // namespace
