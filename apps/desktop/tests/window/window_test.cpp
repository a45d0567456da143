// The host in a real window, under a virtual display and a private session bus (the test runs
// inside xvfb-run and dbus-run-session), each launch with a fresh home folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using zephalt::testing::TempDir;

// A program started with its standard output on a pipe we read line by line.
class Launched {
 public:
  Launched(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
           bool keep_display = true, bool merge_stderr = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (env.contains(name)) continue;
      if (!keep_display && (name == "DISPLAY" || name == "WAYLAND_DISPLAY")) continue;
      env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Launched() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  // The next line that starts with `prefix` (the prefix removed); nothing when the output ends first.
  std::optional<std::string> line_starting(const std::string& prefix) {
    char* line = nullptr;
    std::size_t capacity = 0;
    std::optional<std::string> found;
    for (ssize_t n; (n = ::getline(&line, &capacity, out_)) >= 0;) {
      std::string text(line, static_cast<std::size_t>(n));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.starts_with(prefix)) {
        found = text.substr(prefix.size());
        break;
      }
    }
    std::free(line);
    return found;
  }

  void terminate() const { ::kill(pid_, SIGTERM); }

  // The exit status (or 128 + signal).
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

std::map<std::string, std::string> fresh_home(const TempDir& home) {
  for (const char* sub : {"data", "config", "cache"}) std::filesystem::create_directories(home / sub);
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()}};
}

// Output of a shell command line.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// "Field: value" of xwininfo's description of the window named "Zephalt".
std::string window_info(const std::string& field) {
  const std::string text = capture("xwininfo -name Zephalt 2>/dev/null");
  const auto at = text.find(field + ":");
  if (at == std::string::npos) return {};
  const auto start = text.find_first_not_of(' ', at + field.size() + 1);
  return text.substr(start, text.find('\n', start) - start);
}

// Every log file of the data folder, concatenated.
std::string read_logs(const TempDir& home) {
  std::string all;
  const auto dir = home / "data" / "dev.zephalt.desktop" / "logs";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

TEST(RealWindow, PageProbesTheBridgeAndThePolicy) {
  TempDir home;
  auto env = fresh_home(home);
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
  // Granted, but this host offers no event facility: the page treats it as unavailable.
  EXPECT_EQ(report["eventPlugin"]["error"], "plugin event not found");
  // A call without the key, or with a made-up one, never reaches a command.
  for (const char* field : {"noKey", "wrongKey"}) {
    EXPECT_EQ(report[field]["value"]["ok"], false) << field;
    EXPECT_NE(report[field]["value"]["text"].get<std::string>().find("not allowed"), std::string::npos) << field;
  }
  EXPECT_EQ(report["channel"], (json{{"received", 2000}, {"inOrder", true}}));
  // The policy arrived as a header: no inline or injected script ran, nothing left the page.
  EXPECT_FALSE(report["inlineRan"]);
  EXPECT_FALSE(report["injectedRan"]);
  EXPECT_FALSE(report["fetch"]["ok"]);
  const json& violations = report["violations"];
  for (const char* directive : {"connect-src", "img-src"}) {
    EXPECT_NE(std::find(violations.begin(), violations.end(), directive), violations.end()) << directive;
  }
  const bool script_blocked = std::any_of(violations.begin(), violations.end(), [](const json& v) {
    return v.get<std::string>().starts_with("script-src");
  });
  EXPECT_TRUE(script_blocked);

  // window_ready shows the window: 1360 x 860, centred on the 1920 x 1080 screen, page colour.
  ASSERT_EQ(host.line_starting("STEP "), "window_shown");
  EXPECT_EQ(window_info("Width"), "1360");
  EXPECT_EQ(window_info("Height"), "860");
  EXPECT_EQ(window_info("Absolute upper-left X"), "280");
  EXPECT_EQ(window_info("Absolute upper-left Y"), "110");
  ASSERT_EQ(host.line_starting("REPORT "), R"({"painted":true})");
  const std::string shot = (std::filesystem::current_path() / "window.png").string();
  ASSERT_EQ(std::system(("import -window root -crop 1360x860+280+110 +repage " + shot).c_str()), 0);
  for (const char* at : {"5,5", "680,430", "1350,850"}) {
    const std::string pixel =
        capture("convert " + shot + " -format '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]' -crop 1x1+" +
                std::string(at).replace(std::string(at).find(','), 1, "+") + " info:");
    EXPECT_EQ(pixel, "5,8,15") << "pixel at " << at;
  }

  host.terminate();
  EXPECT_EQ(host.wait(), 0);

  // The removed variables are named once in the log; their values never are.
  const std::string logs = read_logs(home);
  EXPECT_NE(logs.find("environment.webview_overrides_removed"), std::string::npos) << logs;
  EXPECT_NE(logs.find("webview2_user_data_folder"), std::string::npos);
  EXPECT_NE(logs.find("WEBKIT_INJECTED_BUNDLE_PATH"), std::string::npos);
  EXPECT_EQ(logs.find("planted"), std::string::npos);
}

TEST(RealWindow, TheApplicationPageLoadsUnderItsPolicyAndAsksForTheWindow) {
  TempDir home;
  Launched host(ZEPHALT_TEST_HOST, {"--app-page"}, fresh_home(home));
  // The page's bundle ran (its own script hashes admitted it), called boot, then window_ready.
  EXPECT_EQ(host.line_starting("STEP "), "window_shown");
  EXPECT_EQ(window_info("Map State"), "IsViewable");
  host.terminate();
  EXPECT_EQ(host.wait(), 0);
}

TEST(RealWindow, SecondLaunchHandsOverAndShowsTheFirstWindow) {
  TempDir home;
  Launched first(ZEPHALT_TEST_HOST, {"--stay-hidden", "--no-fallback"}, fresh_home(home));
  ASSERT_TRUE(first.line_starting("REPORT ").has_value());
  // Hidden: never mapped (GTK makes no X window before the first show).
  EXPECT_NE(window_info("Map State"), "IsViewable");

  Launched second(ZEPHALT_TEST_HOST, {}, fresh_home(home));
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(second.line_starting("REPORT ").has_value()) << "the second launch opened a page";

  EXPECT_EQ(first.line_starting("STEP "), "second_instance");
  EXPECT_EQ(first.line_starting("STEP "), "window_shown");
  EXPECT_EQ(window_info("Map State"), "IsViewable");
  first.terminate();
  EXPECT_EQ(first.wait(), 0);
}

// The window appears when the page asks for it; the fallback then finds nothing to do. The fallback
// looks later than usual here: a loaded machine can take longer than its few seconds to load the page.
TEST(RealWindow, APageThatAnswersIsShownAtOnceWithoutTheFallback) {
  TempDir home;
  const auto started = std::chrono::steady_clock::now();
  Launched host(ZEPHALT_TEST_HOST, {"--app-page", "--fallback-seconds=30"}, fresh_home(home));
  ASSERT_EQ(host.line_starting("STEP "), "window_shown");
  const auto visible_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("time_to_visible_ms", std::to_string(visible_ms));
  std::printf("time to visible (page answers): %lld ms\n", static_cast<long long>(visible_ms));
  EXPECT_EQ(host.line_starting("STEP "), "fallback_not_needed");
  host.terminate();
  EXPECT_EQ(host.wait(), 0);
  const std::string logs = read_logs(home);
  EXPECT_NE(logs.find("app.started"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("window.shown_by_fallback"), std::string::npos) << logs;
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "dev.zephalt.desktop" / "logs" / "crash.log"))
      << "a normal close writes no crash line";
}

// A page that never asks (its script failed): the fallback shows the window, once, with one warning.
TEST(RealWindow, APageThatNeverAnswersIsShownByTheFallback) {
  TempDir home;
  const auto started = std::chrono::steady_clock::now();
  Launched host(ZEPHALT_TEST_HOST, {"--stay-hidden"}, fresh_home(home));
  ASSERT_TRUE(host.line_starting("REPORT ").has_value());
  ASSERT_EQ(host.line_starting("STEP "), "window_shown");
  const auto visible_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("time_to_visible_ms", std::to_string(visible_ms));
  std::printf("time to visible (page silent): %lld ms\n", static_cast<long long>(visible_ms));
  EXPECT_EQ(host.line_starting("STEP "), "shown_by_fallback");
  EXPECT_EQ(window_info("Map State"), "IsViewable");
  host.terminate();
  EXPECT_EQ(host.wait(), 0);
  const std::string logs = read_logs(home);
  std::size_t count = 0;
  for (auto at = logs.find("window.shown_by_fallback"); at != std::string::npos;
       at = logs.find("window.shown_by_fallback", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << logs;
  EXPECT_NE(logs.find("\"level\":\"WARN\""), std::string::npos) << logs;
}

// A loopback port nobody listens on at the moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One WebDriver request; the answer's "value". The body must hold no single quote.
json webdriver(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
  std::string command = "curl -s -X " + method + " http://127.0.0.1:" + std::to_string(port) + path;
  if (!body.is_null()) command += " -H 'Content-Type: application/json' -d '" + body.dump() + "'";
  const std::string answer = capture(command);
  const json parsed = json::parse(answer, nullptr, false);
  return parsed.is_object() ? parsed.value("value", json()) : json(answer);
}

TEST(RealWindow, WebDriverDrivesTheWindowInAutomationMode) {
  TempDir home;
  const int port = free_port();
  Launched driver("/usr/bin/WebKitWebDriver", {"--port=" + std::to_string(port)}, fresh_home(home));
  // Until the driver listens.
  ASSERT_EQ(std::system(("curl -s -o /dev/null --retry-connrefused --retry 30 --retry-max-time 120 http://127.0.0.1:" +
                         std::to_string(port) + "/status").c_str()),
            0);
  const json options{{"binary", ZEPHALT_TEST_HOST}, {"args", {"--automation", "--app-page"}}};
  const json session =
      webdriver(port, "POST", "/session", {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}});
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();
  const std::string base = "/session/" + session["sessionId"].get<std::string>();
  EXPECT_EQ(webdriver(port, "GET", base + "/url"), "zephalt://localhost/index.html");
  EXPECT_EQ(webdriver(port, "GET", base + "/title"), "Zephalt");
  const std::string call =
      "const done = arguments[0]; window.__ZEPHALT_IPC__.invoke(\"boot\", {})"
      ".then((v) => done(v.info.platform), (e) => done(String(e)));";
  EXPECT_EQ(webdriver(port, "POST", base + "/execute/async", {{"script", call}, {"args", json::array()}}), "linux");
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
  EXPECT_EQ(webdriver(port, "POST", base + "/execute/async", {{"script", rendered}, {"args", json::array()}}),
            "app comfortable");
  (void)webdriver(port, "DELETE", base);
  driver.terminate();
  (void)driver.wait();
}

TEST(RealWindow, WithoutADisplayTheApplicationSaysSoAndFails) {
  TempDir home;
  Launched app(ZEPHALT_APP, {}, fresh_home(home), /*keep_display=*/false, /*merge_stderr=*/true);
  EXPECT_EQ(app.line_starting("Zephalt failed to start: "), "cannot open display");
  EXPECT_EQ(app.wait(), 1);
  EXPECT_FALSE(std::filesystem::exists(home / "data" / "dev.zephalt.desktop")) << "nothing is created without a window";
}

}  // namespace
