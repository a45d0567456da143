#pragma once
// What the real-window tests share: a started program whose output is read line by line, a fresh
// home folder, shell output, a free loopback port and a WebDriver client for the test host.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace zephalt::testing {

// A program started with its standard output on a pipe we read line by line; killed at the end
// when it still runs.
class Launched {
 public:
  // `env` replaces or adds variables of this process's environment.
  Launched(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
           bool keep_display = true, bool merge_stderr = false);
  ~Launched();
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  // The next line that starts with `prefix` (the prefix removed); nothing when the output ends first.
  std::optional<std::string> line_starting(const std::string& prefix);
  void terminate() const;
  // The exit status (or 128 + signal).
  int wait();

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// HOME and the XDG folders inside `home`.
std::map<std::string, std::string> fresh_home(const TempDir& home);

// Output of a shell command line.
std::string capture(const std::string& command);

// A loopback port nobody listens on at the moment.
int free_port();

// One WebDriver request to the driver on `port`; the answer's "value".
nlohmann::json webdriver(int port, const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);

// WebKitWebDriver started with `env` (which the test host inherits) and one session on the test
// host with `host_args` (plus "--automation"). Every wait is bounded by the script timeout.
class WebDriverSession {
 public:
  WebDriverSession(const std::string& test_host, std::vector<std::string> host_args,
                   const std::map<std::string, std::string>& env);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // Empty when the session started; else what went wrong.
  [[nodiscard]] const std::string& failure() const noexcept { return failure_; }

  // A request relative to the session.
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  // Runs `body` as an async script: it gets `done` (call it with the answer) and `args`.
  nlohmann::json run(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // Waits until `predicate` (a JavaScript function body answering a value) answers neither null,
  // undefined nor false, checking after each change of the document; that value, or null at the
  // deadline.
  nlohmann::json wait_for(const std::string& predicate, std::chrono::seconds deadline = std::chrono::seconds(180));
  // Calls a command through the page's bridge: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // The first element the XPath finds (its WebDriver id), waiting for it up to the deadline.
  std::optional<std::string> find(const std::string& xpath, std::chrono::seconds deadline = std::chrono::seconds(60));
  bool click(const std::string& xpath);
  bool type(const std::string& xpath, const std::string& text);
  // The page's visible text.
  std::string text();
  // The window as a PNG file.
  bool screenshot(const std::filesystem::path& file);

 private:
  std::optional<Launched> driver_;
  int port_ = 0;
  std::string base_;
  std::string failure_;
};

// An XPath string literal for any text.
std::string xpath_literal(const std::string& text);

}  // namespace zephalt::testing
