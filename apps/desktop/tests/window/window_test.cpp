// The host in a real window, under a virtual display and a private session bus (the test runs
// inside xvfb-run and dbus-run-session), each launch with a fresh home folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "window_support.hpp"

namespace {

using nlohmann::json;
using namespace zephalt::testing;

// "Field: value" of xwininfo's description of the window named "Zephalt".
std::string window_info(const std::string& field) {
  const std::string text = capture("xwininfo -name Zephalt 2>/dev/null");
  const auto at = text.find(field + ":");
  if (at == std::string::npos) return {};
  const auto start = text.find_first_not_of(' ', at + field.size() + 1);
  return text.substr(start, text.find('\n', start) - start);
}

TEST(RealWindow, PageProbesTheBridgeAndThePolicy) {
  TempDir home;
  auto env = fresh_home(home.path());
  env["webview2_user_data_folder"] = "/tmp/planted-profile-value";
  env["WEBKIT_INJECTED_BUNDLE_PATH"] = "/tmp/planted-bundle-value.so";
  Launched host(ZEPHALT_TEST_HOST, {}, env);
  const auto line = host.line_starting("REPORT ");
  ASSERT_TRUE(line.has_value()) << "the probe page never reported";
  const json report = json::parse(*line);
  SCOPED_TRACE(report.dump(2));

  EXPECT_TRUE(report["hasBridge"]);
  EXPECT_TRUE(report["frozen"]);
  // A call with the key: boot answers, on this platform.
  ASSERT_TRUE(report["boot"]["ok"]);
  EXPECT_EQ(report["boot"]["value"]["info"]["platform"], "linux");
  EXPECT_EQ(report["boot"]["value"]["info"]["version"], "0.1.1");
  EXPECT_EQ(report["unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ(report["hostCommand"]["error"], "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(report["theme"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(report["systemTheme"], (json{{"ok", true}, {"value", nullptr}})) << "no settings portal: light";
  EXPECT_EQ(report["badTheme"]["error"],
            "invalid args `value` for command `plugin:window|set_theme`: unknown variant `blue`, expected `light` or "
            "`dark`");
  // Granted, so the call reaches the event facility, which asks for the listener's channel.
  EXPECT_EQ(report["eventPlugin"]["error"],
            "invalid args `handler` for command `plugin:event|listen`: missing required key handler");
  // A call without the key, or with a made-up one, never reaches a command.
  for (const char* field : {"noKey", "wrongKey"}) {
    EXPECT_EQ(report[field]["value"]["ok"], false) << field;
    EXPECT_NE(report[field]["value"]["text"].get<std::string>().find("not allowed"), std::string::npos) << field;
  }
  // A call message over 4 Mi characters is refused unread, before its key is looked at; the page's
  // own library refuses it the same way without sending it.
  EXPECT_NE(report["atLimit"]["value"]["text"].get<std::string>().find("not allowed"), std::string::npos);
  const json too_large = {{"category", "validation"},
                          {"code", "request_too_large"},
                          {"message", "That request is too large to send."},
                          {"retryable", false}};
  EXPECT_EQ(report["overLimit"]["value"], (json{{"ok", false}, {"error", too_large}}));
  EXPECT_EQ(json::parse(report["overLimitInvoked"]["error"].get<std::string>()), too_large);
  EXPECT_EQ(report["channel"], (json{{"received", 2000}, {"inOrder", true}}));
  EXPECT_EQ(report["channelBytes"], (json{{"received", 300}, {"intact", true}})) << "every length and byte value";
  // The policy arrived as a header: no inline or injected script ran, nothing left the page.
  EXPECT_FALSE(report["inlineRan"]);
  EXPECT_FALSE(report["injectedRan"]);
  EXPECT_FALSE(report["fetch"]["ok"]);
  const json& violations = report["violations"];
  for (const char* directive : {"connect-src", "img-src"}) {
    EXPECT_NE(std::find(violations.begin(), violations.end(), directive), violations.end()) << directive;
  }
  const bool script_blocked = std::any_of(violations.begin(), violations.end(),
                                          [](const json& v) { return v.get<std::string>().starts_with("script-src"); });
  EXPECT_TRUE(script_blocked);

  // window_ready shows the window: 1360 x 860, centred on the 1920 x 1080 screen, page colour.
  ASSERT_EQ(host.line_starting("STEP "), "window_shown");
  EXPECT_EQ(window_info("Width"), "1360");
  EXPECT_EQ(window_info("Height"), "860");
  EXPECT_EQ(window_info("Absolute upper-left X"), "280");
  EXPECT_EQ(window_info("Absolute upper-left Y"), "110");
  ASSERT_EQ(host.line_starting("REPORT "), R"({"painted":true})");
  const std::string shot = shell_word((std::filesystem::current_path() / "window.png").string());
  ASSERT_EQ(std::system(("import -window root -crop 1360x860+280+110 +repage " + shot).c_str()), 0);
  for (const char* at : {"5,5", "680,430", "1350,850"}) {
    const std::string pixel =
        capture("convert " + shot + " -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' -crop 1x1+" +
                std::string(at).replace(std::string(at).find(','), 1, "+") + " info:");
    EXPECT_EQ(pixel, "5,8,15") << "pixel at " << at;
  }

  EXPECT_EQ(host.end(), 0);

  // The removed variables are named once in the log; their values never are.
  const std::string logs = read_logs(home.path());
  EXPECT_NE(logs.find("environment.webview_overrides_removed"), std::string::npos) << logs;
  EXPECT_NE(logs.find("webview2_user_data_folder"), std::string::npos);
  EXPECT_NE(logs.find("WEBKIT_INJECTED_BUNDLE_PATH"), std::string::npos);
  EXPECT_EQ(logs.find("planted"), std::string::npos);
}

TEST(RealWindow, TheApplicationPageLoadsUnderItsPolicyAndAsksForTheWindow) {
  TempDir home;
  Launched host(ZEPHALT_TEST_HOST, {"--app-page"}, fresh_home(home.path()));
  // The page's bundle ran (its own script hashes admitted it), called boot, then window_ready.
  EXPECT_EQ(host.line_starting("STEP "), "window_shown");
  EXPECT_EQ(window_info("Map State"), "IsViewable");
  EXPECT_EQ(host.end(), 0);
}

TEST(RealWindow, SecondLaunchHandsOverAndShowsTheFirstWindow) {
  TempDir home;
  Launched first(ZEPHALT_TEST_HOST, {"--stay-hidden", "--no-fallback"}, fresh_home(home.path()));
  ASSERT_TRUE(first.line_starting("REPORT ").has_value());
  // Hidden: never mapped (GTK makes no X window before the first show).
  EXPECT_NE(window_info("Map State"), "IsViewable");

  Launched second(ZEPHALT_TEST_HOST, {}, fresh_home(home.path()));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(second.line_starting("REPORT ").has_value()) << "the second launch opened a page";

  EXPECT_EQ(first.line_starting("STEP "), "second_instance");
  EXPECT_EQ(first.line_starting("STEP "), "window_shown");
  EXPECT_EQ(window_info("Map State"), "IsViewable");
  EXPECT_EQ(first.end(), 0);
}

// The window appears when the page asks for it; the fallback then finds nothing to do. The fallback
// looks much later than usual here: a loaded machine can take far longer than its few seconds to
// load the page (52 s on two cores, one of them kept busy, beside the other window tests).
TEST(RealWindow, APageThatAnswersIsShownAtOnceWithoutTheFallback) {
  TempDir home;
  const auto started = std::chrono::steady_clock::now();
  Launched host(ZEPHALT_TEST_HOST, {"--app-page", "--fallback-seconds=120"}, fresh_home(home.path()));
  ASSERT_EQ(host.line_starting("STEP "), "window_shown");
  const auto visible_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("time_to_visible_ms", std::to_string(visible_ms));
  std::printf("time to visible (page answers): %lld ms\n", static_cast<long long>(visible_ms));
  EXPECT_EQ(host.line_starting("STEP "), "fallback_not_needed") << "the page asked " << visible_ms << " ms in";
  EXPECT_EQ(host.end(), 0);
  const std::string logs = read_logs(home.path());
  EXPECT_NE(logs.find("app.started"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("window.shown_by_fallback"), std::string::npos) << logs;
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "dev.zephalt.desktop" / "logs" / "crash.log"))
      << "a normal close writes no crash line";
}

// A page that never asks (its script failed): the fallback shows the window, once, with one warning.
TEST(RealWindow, APageThatNeverAnswersIsShownByTheFallback) {
  TempDir home;
  const auto started = std::chrono::steady_clock::now();
  Launched host(ZEPHALT_TEST_HOST, {"--stay-hidden"}, fresh_home(home.path()));
  // On a loaded machine the page can report after the fallback has shown the window: the report
  // and the two steps are taken in whatever order they come.
  bool reported = false;
  std::vector<std::string> steps;
  long long visible_ms = -1;
  while (!reported || steps.size() < 2) {
    const auto line = host.line_starting("");
    ASSERT_TRUE(line.has_value()) << "the host's output ended";
    if (line->starts_with("REPORT ")) reported = true;
    if (!line->starts_with("STEP ")) continue;
    steps.push_back(line->substr(5));
    if (visible_ms < 0) {
      visible_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    }
  }
  RecordProperty("time_to_visible_ms", std::to_string(visible_ms));
  std::printf("time to visible (page silent): %lld ms\n", visible_ms);
  EXPECT_EQ(steps, (std::vector<std::string>{"window_shown", "shown_by_fallback"}));
  EXPECT_EQ(window_info("Map State"), "IsViewable");
  EXPECT_EQ(host.end(), 0);
  const std::string logs = read_logs(home.path());
  std::size_t count = 0;
  for (auto at = logs.find("window.shown_by_fallback"); at != std::string::npos;
       at = logs.find("window.shown_by_fallback", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << logs;
  EXPECT_NE(logs.find("\"level\":\"WARN\""), std::string::npos) << logs;
}

TEST(RealWindow, WebDriverDrivesTheWindowInAutomationMode) {
  TempDir home;
  DriverSession session(ZEPHALT_TEST_HOST, {"--app-page"}, fresh_home(home.path()));
  ASSERT_EQ(session.error(), "");
  EXPECT_EQ(session.request("GET", "/url"), "zephalt://localhost/index.html");
  EXPECT_EQ(session.request("GET", "/title"), "Zephalt");
  const std::string call =
      "const done = arguments[0]; window.__ZEPHALT_IPC__.invoke(\"boot\", {})"
      ".then((v) => done(v.info.platform), (e) => done(String(e)));";
  EXPECT_EQ(session.request("POST", "/execute/async", {{"script", call}, {"args", json::array()}}), "linux");
  // The application's page leaves its boot screen for the application, with the settings applied.
  const std::string rendered =
      "const done = arguments[0];"
      "const seen = () => { const shell = document.querySelector(\"[data-version]\");"
      "  const heading = document.querySelector(\"h1\");"
      "  if (shell) return \"app \" + document.documentElement.getAttribute(\"data-density\");"
      "  return heading ? \"screen \" + heading.textContent : null; };"
      "const now = seen(); if (now) { done(now); } else {"
      "  const watch = new MutationObserver(() => { const s = seen(); if (s) { watch.disconnect(); done(s); } });"
      "  watch.observe(document.body, { childList: true, subtree: true, attributes: true }); }";
  EXPECT_EQ(session.request("POST", "/execute/async", {{"script", rendered}, {"args", json::array()}}),
            "app comfortable");
}

// The display goes away under a running window: the exit steps still run, so the run ends with
// "app.stopped" and the next start does not call it interrupted.
TEST(RealWindow, LosingTheDisplayRunsTheExitSteps) {
  TempDir home;
  {
    Launched display("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"}, {});
    const auto number = display.line_starting("");
    ASSERT_TRUE(number.has_value()) << "Xvfb never said its display";
    Launched host(ZEPHALT_TEST_HOST, {"--app-page"}, [&] {
      auto env = fresh_home(home.path());
      env["DISPLAY"] = ":" + *number;
      return env;
    }());
    ASSERT_EQ(host.line_starting("STEP "), "window_shown");
    EXPECT_EQ(display.end(), 0);
    EXPECT_EQ(host.wait(), 1);
  }
  EXPECT_NE(read_logs(home.path()).find("app.stopped"), std::string::npos) << read_logs(home.path());

  Launched again(ZEPHALT_TEST_HOST, {"--app-page"}, fresh_home(home.path()));
  ASSERT_EQ(again.line_starting("STEP "), "window_shown");
  EXPECT_EQ(again.end(), 0);
  EXPECT_EQ(read_logs(home.path()).find("previous_session_interrupted"), std::string::npos) << read_logs(home.path());
}

TEST(RealWindow, WithoutADisplayTheApplicationSaysSoAndFails) {
  TempDir home;
  Launched app(ZEPHALT_APP, {}, fresh_home(home.path()), /*keep_display=*/false, /*merge_stderr=*/true);
  EXPECT_EQ(app.line_starting("Zephalt failed to start: "), "cannot open display");
  EXPECT_EQ(app.wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "dev.zephalt.desktop")) << "nothing is created without a window";
}

}  // namespace
