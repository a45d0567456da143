/*
 * Runs the window commands, boot and the host's event commands against a fake window and fake
 * channels. The window tests hand a FakeWindow to a command and compare the list of requests it
 * kept, so a call too many, one left out or a changed order fails, and log records and error JSON
 * are compared as well. The event tests send named commands with JSON arguments through
 * EventsFixture to one HostEvents and read what arrived at the fake channels. Listeners stay in
 * that HostEvents between calls, so the order of listen, emit, unlisten and page load decides the
 * expected counts.
 */
#include "zephalt/desktop/host_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_channel.hpp"
#include "support/log_recorder.hpp"
#include "zephalt/desktop/command_grant.hpp"
#include "zephalt/desktop/host_events.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::core::ErrorKind;
using zephalt::core::ZepError;
using zephalt::testing::LogRecorder;

// Records the requests in order; a request named in `failing` fails.
class FakeWindow final : public WindowControl {
 public:
  // Refused requests are in here too, because request() records the name before it looks in
  // `failing`.
  std::vector<std::string> requests;
  std::vector<std::string> failing;
  // Set by a show() that succeeds, or in advance by a test that wants a window already on screen.
  bool shown = false;

  // A refused show returns before `shown` is touched, so visible() doesn't report a window that
  // never appeared.
  zephalt::core::Status show() override {
    if (auto failed = request("show"); !failed) return failed;
    shown = true;
    return {};
  }
  zephalt::core::Status focus() override { return request("focus"); }
  zephalt::core::Status unminimise() override { return request("unminimise"); }
  // Answers an error, not false, when the query itself is refused, so callers can tell a hidden
  // window from one whose state is unknown.
  zephalt::core::Result<bool> visible() override {
    if (auto failed = request("visible"); !failed) return std::unexpected(failed.error());
    return shown;
  }
  // Leaves no entry in `requests`, so these tests wouldn't notice a theme change.
  void set_theme(std::optional<bool>) override {}

 private:
  // A name goes on failing for as long as it is listed, and names are compared whole.
  zephalt::core::Status request(const std::string& name) {
    requests.push_back(name);
    if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
      // WindowReady looks for this message in the log, to see that the cause is kept there.
      return zephalt::core::fail(ZepError(ErrorKind::Internal, "gone", "the window is gone"));
    }
    return {};
  }
};

// Sets the label alone; window_ready decides by it whether the caller is the main window.
CommandCall call_from(std::string label) {
  CommandCall call;
  call.webview_label = std::move(label);
  return call;
}

// Requests, answer and log are compared together for each case. A failed show ends the sequence,
// so focus is not asked for, while a failed focus comes after a show that worked; both answer the
// same code. A foreign label is refused before the window is touched, and nothing is logged for
// it.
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
    // Recorder and window are new for each case, so requests and log counts start from nothing.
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
      // An error holds either an invalid-arguments text or an IPC error, so the kind is settled
      // before ipc() is read.
      ASSERT_FALSE(answer.error().is_invalid_args());
      EXPECT_EQ(answer.error().ipc().code, c.code);
    }
    const auto failures = log.with_event("ipc.command_failed", "ERROR");
    ASSERT_EQ(failures.size(), c.logged);
    if (c.logged == 1) {
      EXPECT_EQ(failures[0]["fields"]["command"], "window_ready");
      // The log line has the command's own code and message, then " <- " and the window's error
      // behind it.
      const std::string error = failures[0]["fields"]["error"];
      EXPECT_NE(error.find("window_show_failed: Zephalt couldn't show its window. <- "), std::string::npos) << error;
      EXPECT_NE(error.find("the window is gone"), std::string::npos) << error;
    }
  }
  // The exact JSON is pinned here: it carries the command's message, and the window's own "the
  // window is gone" stays out of it.
  FakeWindow window;
  EXPECT_EQ(window_ready(window, call_from("other")).error().ipc().to_json().dump(),
            R"({"category":"validation","code":"unknown_window","message":"Unknown window.","retryable":false})");
  EXPECT_EQ(window_ready(window, call_from("main")).has_value(), true);
  // The same window has just been shown without trouble, so an earlier success doesn't hide a
  // later failure.
  window.failing = {"show"};
  EXPECT_EQ(window_ready(window, call_from("main")).error().ipc().to_json().dump(),
            R"({"category":"internal","code":"window_show_failed","message":"Zephalt couldn't show its window.",)"
            R"("retryable":false})");
}

// The return value says whether the fallback showed the window. It asks for visibility first and
// shows only on a definite "hidden"; focus is not requested in any of the three cases.
TEST(WindowFallback, ShowsAHiddenWindowOnceWithOneWarningAndNoFocus) {
  LogRecorder log;
  FakeWindow hidden;
  EXPECT_TRUE(window_fallback(hidden));
  EXPECT_EQ(hidden.requests, (std::vector<std::string>{"visible", "show"}));
  EXPECT_EQ(log.count("window.shown_by_fallback", "WARN"), 1u);

  FakeWindow ready;
  // Already on screen, so the query is the one request made.
  ready.shown = true;
  EXPECT_FALSE(window_fallback(ready));
  EXPECT_EQ(ready.requests, (std::vector<std::string>{"visible"}));

  FakeWindow unknown;
  // When visibility can't be read the fallback leaves the window alone and answers false, as for a
  // visible one.
  unknown.failing = {"visible"};
  EXPECT_FALSE(window_fallback(unknown));
  EXPECT_EQ(unknown.requests, (std::vector<std::string>{"visible"}));
  // One recorder covers all three windows, so a count still at 1 shows that the last two logged
  // nothing under this name.
  EXPECT_EQ(log.count("window.shown_by_fallback"), 1u) << "only the hidden window was logged";
}

// Unlike window_ready, this goes on after a refusal: unminimise and show both fail, and focus is
// still asked for.
TEST(SecondInstance, RestoresShowsAndFocusesPastEveryFailure) {
  FakeWindow window;
  window.failing = {"unminimise", "show"};
  on_second_instance(window);
  EXPECT_EQ(window.requests, (std::vector<std::string>{"unminimise", "show", "focus"}));
}

// A startup error is data in a successful answer, not a failure of boot. The key is there in both
// cases, null when nothing went wrong.
TEST(Boot, AnswersTheInformationAndTheKeptStartupError) {
  AppState state;
  state.info = zephalt::core::AppInfo::current("0.1.1", zephalt::core::ReleaseChannel::Beta);
  const auto clean = boot(state, {});
  ASSERT_TRUE(clean);
  EXPECT_EQ((*clean)["info"], state.info.to_json());
  EXPECT_TRUE((*clean)["startupError"].is_null());

  // Changed between two calls on the same state, which shows that boot reads the error at each
  // call.
  state.startup_error = zephalt::core::IpcError{ErrorKind::Database, "schema_too_new", "Newer.", false};
  const auto failed = boot(state, {});
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["startupError"].dump(),
            R"({"category":"database","code":"schema_too_new","message":"Newer.","retryable":false})");
}

}  // namespace

namespace {

// Keeps the HostEvents and the channel resolver together, since each call carries a pointer to the
// resolver.
struct EventsFixture {
  HostEvents events;
  zephalt::testing::FakeChannelResolver channels;

  // Two layers come back from HostEvents: an empty outer value means that no handler has this
  // name, while the inner result holds the handler's answer or error. An unknown name is recorded
  // as a failure and replaced by a null answer, so the test can go on.
  CommandResult call(std::string_view name, nlohmann::json args) {
    CommandCall call;
    call.payload = std::move(args);
    call.channels = &channels;
    auto answered = events.call(name, call);
    EXPECT_TRUE(answered) << name;
    return answered ? std::move(*answered) : CommandResult(nullptr);
  }
  // A null target listens on any window. The id returned is what unlisten takes and what appears
  // in delivered messages; 0 stands in when the call failed, after the failure has been recorded.
  std::uint32_t listen(const std::string& event, const nlohmann::json& handler, nlohmann::json target = nullptr) {
    auto id = call("plugin:event|listen", {{"event", event}, {"target", target}, {"handler", handler}});
    EXPECT_TRUE(id && id->is_number_unsigned());
    return id && id->is_number_unsigned() ? id->get<std::uint32_t>() : 0;
  }
};

}  // namespace

TEST(HostEvents, EveryGrantedCommandOfTheHostReachesAHandler) {
  HostEvents events;
  const auto granted = granted_commands();
  // Has to stop the test when it fails, because the subspan below relies on the app commands
  // coming first, with five host commands after them.
  ASSERT_EQ(granted.size(), app_commands().size() + 5);
  for (std::string_view name : granted.subspan(app_commands().size())) {
    if (name == "plugin:window|set_theme") continue;  // the window's own, beside the view
    // The call has no arguments, so a handler may well answer an error; any answer proves that the
    // name is handled.
    EXPECT_TRUE(events.call(name, CommandCall{})) << name;
  }
  EXPECT_FALSE(events.call("plugin:event|other", CommandCall{}));
}

TEST(HostEvents, ListenersReceiveTheEventsEmittedToThem) {
  EventsFixture f;
  // make() gives the channel to inspect and the reference to pass as handler.
  auto [any, any_ref] = f.channels.make();
  auto [on_main, main_ref] = f.channels.make();
  auto [other, other_ref] = f.channels.make();
  const auto any_id = f.listen("theme-changed", any_ref);
  const auto main_id = f.listen("theme-changed", main_ref, {{"kind", "WebviewWindow"}, {"label", "main"}});
  f.listen("something-else", other_ref);
  EXPECT_NE(any_id, main_id);

  // An emit without a target reaches the listener on any window and the one bound to "main" alike.
  ASSERT_TRUE(f.call("plugin:event|emit", {{"event", "theme-changed"}, {"payload", {{"dark", true}}}}));
  EXPECT_EQ(any->messages(), std::vector<std::string>{R"({"event":"theme-changed","id":)" + std::to_string(any_id) +
                                                      R"(,"payload":{"dark":true}})"});
  EXPECT_EQ(on_main->size(), 1u);
  EXPECT_EQ(other->size(), 0u);

  // To another window: only the listener on any window.
  ASSERT_TRUE(f.call("plugin:event|emit_to", {{"target", "settings"}, {"event", "theme-changed"}}));
  EXPECT_EQ(any->size(), 2u);
  EXPECT_EQ(on_main->size(), 1u);

  // From here the two listeners go different ways: `any` unlistens, `on_main` just loses its
  // channel without telling the host.
  ASSERT_TRUE(f.call("plugin:event|unlisten", {{"event", "theme-changed"}, {"eventId", any_id}}));
  any->close();
  on_main->close();
  ASSERT_TRUE(f.call("plugin:event|emit", {{"event", "theme-changed"}}));
  EXPECT_EQ(any->attempts(), 2u) << "no longer listening";
  // attempts() counts refused sends too: one delivery earlier plus one refused now makes 2. The
  // refusal removes the listener, so the next emit leaves the count at 2.
  EXPECT_EQ(on_main->attempts(), 2u) << "its page is gone: tried once more, then dropped";
  ASSERT_TRUE(f.call("plugin:event|emit", {{"event", "theme-changed"}}));
  EXPECT_EQ(on_main->attempts(), 2u);
}

TEST(HostEvents, APageLoadDropsTheListenersOfThePageBefore) {
  EventsFixture f;
  auto [before, before_ref] = f.channels.make();
  f.listen("rarely", before_ref);
  // Has to come between the two listens: it clears what is registered at that moment, and the
  // later listener must survive.
  f.events.page_load_started();
  auto [after, after_ref] = f.channels.make();
  f.listen("rarely", after_ref);
  ASSERT_TRUE(f.call("plugin:event|emit", {{"event", "rarely"}}));
  // Zero attempts, not just zero messages: the old listener is gone before the emit and isn't
  // tried.
  EXPECT_EQ(before->attempts(), 0u);
  EXPECT_EQ(after->size(), 1u);
}

// Texts are compared whole, so each must name the argument, the command and the reason. The upper
// bound 4294967295 is the largest 32-bit unsigned number, which fits the type that listen's ids
// are read into.
TEST(HostEvents, BadArgumentsAnswerTheInvalidArgumentsText) {
  EventsFixture f;
  auto [channel, ref] = f.channels.make();
  const struct {
    const char* name;
    nlohmann::json args;
    std::string text;
  } cases[] = {
      {"plugin:event|listen",
       {{"event", "bad name!"}, {"handler", ref}},
       "invalid args `event` for command `plugin:event|listen`: an event name holds only letters, digits and the "
       "characters -, /, : and _"},
      {"plugin:event|listen",
       {{"event", "ok"}},
       "invalid args `handler` for command `plugin:event|listen`: missing required key handler"},
      {"plugin:event|emit", nlohmann::json::object(),
       "invalid args `event` for command `plugin:event|emit`: missing required key event"},
      {"plugin:event|emit_to",
       {{"target", 3}, {"event", "ok"}},
       "invalid args `target` for command `plugin:event|emit_to`: expected a window label, {\"kind\", \"label\"} or "
       "null"},
      {"plugin:event|unlisten",
       {{"event", "ok"}, {"eventId", "one"}},
       "invalid args `eventId` for command `plugin:event|unlisten`: invalid type: found a string, expected an integer "
       "from 0 to 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = f.call(c.name, c.args);
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().is_invalid_args());
    EXPECT_EQ(answer.error().text(), c.text);
  }
}
