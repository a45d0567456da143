/*
 * Runs programs and drives a web page for the window tests. Launched spawns a process and reads
 * its standard output through a pipe; WebDriverSession uses it to start WebKitWebDriver on a port
 * from free_port, then opens a session over HTTP. Its page methods pass through call, which
 * prefixes the session path, and webdriver, which returns the answer's "value" or a plain string
 * on failure. Scripts go through run, and wait_for builds on that to let find, click and type wait
 * for an element first. Failures come back as values to inspect, so callers check the JSON type.
 */
#include "window_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

extern char** environ;

namespace zephalt::testing {

using nlohmann::json;

Launched::Launched(const std::string& program, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env, bool keep_display, bool merge_stderr) {
  int fds[2];
  // Both ends close on exec, so the child keeps only the copies made by dup2, which do not inherit
  // the flag.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that `env` also sets is dropped here, so the child sees one entry for
    // that name, the one appended below.
    if (env.contains(name)) continue;
    if (!keep_display && (name == "DISPLAY" || name == "WAYLAND_DISPLAY")) continue;
    env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  args.insert(args.begin(), program);
  std::vector<char*> argv, envp;
  // argv and envp hold pointers into these strings, so neither vector of strings may change from
  // here until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  // The parent's write end is closed next; while it stayed open, reading the pipe would never
  // reach the end of output, even after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_ = ::fdopen(fds[0], "r");
}

// A positive pid_ means the child has not been reaped yet, since wait() resets it to -1. Killing
// before waiting keeps the destructor from hanging on a program that would run on.
Launched::~Launched() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  if (out_ != nullptr) std::fclose(out_);
}

// Blocks until a matching line arrives or the output ends. Lines passed over are consumed, so
// successive calls must ask for lines in the order the program prints them.
std::optional<std::string> Launched::line_starting(const std::string& prefix) {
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

// Only sends the signal; wait() collects the exit. Call it before wait(), which leaves pid_ at -1,
// and kill() takes -1 to mean all processes it may signal.
void Launched::terminate() const { ::kill(pid_, SIGTERM); }

// Retries when a signal interrupts the wait. Death by signal is reported the shell's way: SIGKILL
// (9) gives 137.
int Launched::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::map<std::string, std::string> fresh_home(const TempDir& home) {
  for (const char* sub : {"data", "config", "cache"}) std::filesystem::create_directories(home / sub);
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()}};
}

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// Port 0, left by the zeroed address, makes the kernel choose a free port, and getsockname reads
// back which. The socket is closed before returning, so the number is not reserved for the caller.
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

json webdriver(int port, const std::string& method, const std::string& path, const json& body) {
  httplib::Client client("127.0.0.1", port);
  // A script may wait for minutes on a loaded machine; the script timeout bounds it.
  client.set_read_timeout(std::chrono::minutes(10));
  httplib::Result answer = method == "GET"      ? client.Get(path)
                           : method == "DELETE" ? client.Delete(path)
                                                : client.Post(path, body.is_null() ? "{}" : body.dump(),
                                                              "application/json");
  if (!answer) return json("no answer: " + httplib::to_string(answer.error()));
  // Parsing without exceptions yields a discarded value for malformed text; that is not an object,
  // so the raw body is returned instead.
  const json parsed = json::parse(answer->body, nullptr, false);
  return parsed.is_object() ? parsed.value("value", json()) : json(answer->body);
}

WebDriverSession::WebDriverSession(const std::string& test_host, std::vector<std::string> host_args,
                                   const std::map<std::string, std::string>& env)
    : port_(free_port()) {
  driver_.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{"--port=" + std::to_string(port_)}, env);
  // Until the driver listens.
  if (std::system(("curl -s -o /dev/null --retry-connrefused --retry 30 --retry-max-time 120 http://127.0.0.1:" +
                   std::to_string(port_) + "/status")
                      .c_str()) != 0) {
    failure_ = "WebKitWebDriver never listened";
    return;
  }
  // The flag goes ahead of the caller's arguments.
  host_args.insert(host_args.begin(), "--automation");
  const json options{{"binary", test_host}, {"args", host_args}};
  const json session = webdriver(port_, "POST", "/session",
                                 {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}});
  if (!session.is_object() || !session.contains("sessionId")) {
    failure_ = "no session: " + session.dump();
    return;
  }
  // Set only once a session exists, so an empty base_ tells the destructor there is nothing to
  // delete.
  base_ = "/session/" + session["sessionId"].get<std::string>();
  (void)call("POST", "/timeouts", {{"script", 240'000}, {"implicit", 0}});
}

// The session is deleted while the driver still runs to handle the request; only then is the
// driver told to stop and reaped.
WebDriverSession::~WebDriverSession() {
  if (!base_.empty()) (void)webdriver(port_, "DELETE", base_);
  if (driver_) {
    driver_->terminate();
    (void)driver_->wait();
  }
}

json WebDriverSession::call(const std::string& method, const std::string& path, const json& body) {
  return webdriver(port_, method, base_ + path, body);
}

// The script ends when it calls `done`, the callback WebDriver appends as the last argument.
// `args` is wrapped in a one-element array so that it arrives whole as arguments[0], even when it
// is itself an array.
json WebDriverSession::run(const std::string& body, const json& args) {
  const std::string script = "const done = arguments[arguments.length - 1]; const args = arguments[0];\n" + body;
  return call("POST", "/execute/async", {{"script", script}, {"args", json::array({args})}});
}

// Tests the predicate at once, then after DOM changes, and a last time at the deadline. Undefined,
// false, null or a throw means not yet; other values, even 0 or an empty string, settle it. A
// condition that changes without a DOM mutation is noticed only at the next mutation or the
// deadline. `watch` and `timer` must be declared before the first check, because `finish` uses
// both.
json WebDriverSession::wait_for(const std::string& predicate, std::chrono::seconds deadline) {
  const std::string body = "const check = () => { try { const v = (() => {" + predicate +
                           "})(); return v === undefined || v === false ? null : v; } catch (e) { return null; } };\n"
                           "let settled = false;\n"
                           "const finish = (v) => { if (settled) return; settled = true; watch.disconnect();"
                           " clearTimeout(timer); done(v); };\n"
                           "const watch = new MutationObserver(() => { const v = check(); if (v !== null) finish(v); });\n"
                           "const timer = setTimeout(() => finish(check()), args.deadline);\n"
                           "const first = check();\n"
                           "if (first !== null) { finish(first); } else {"
                           " watch.observe(document, { childList: true, subtree: true, characterData: true,"
                           " attributes: true }); }";
  // Passed in milliseconds, so 5 s becomes 5000. Keep it below the 240,000 ms script timeout set
  // in the constructor, or the driver gives up before the script can answer null.
  return run(body, {{"deadline", std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()}});
}

// A rejected command still completes the script, as ok: false with its error, which keeps it
// distinct from a driver failure, where there is no "ok" member.
json WebDriverSession::invoke(const std::string& command, const json& args) {
  return run(
      "window.__ZEPHALT_IPC__.invoke(args.command, args.args)"
      ".then((value) => done({ ok: true, value: value === undefined ? null : value }),"
      " (error) => done({ ok: false, error: error }));",
      {{"command", command}, {"args", args}});
}

std::optional<std::string> WebDriverSession::find(const std::string& xpath, std::chrono::seconds deadline) {
  // Dumping the XPath as JSON turns it into a quoted JavaScript string, so quotes inside it cannot
  // break the script.
  const json found = wait_for("return document.evaluate(" + json(xpath).dump() +
                                  ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null;",
                              deadline);
  // A timeout gives null and a driver failure a string or an error object; none equals true.
  if (found != true) return std::nullopt;
  const json element = call("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
  if (!element.is_object() || element.empty()) return std::nullopt;
  // The element reference is an object whose single member maps a fixed identifier key to the
  // element id, so the first value is the id.
  return element.begin().value().get<std::string>();
}

bool WebDriverSession::click(const std::string& xpath) {
  const auto element = find(xpath);
  // WebDriver answers a successful click with null; errors are objects or strings.
  return element && call("POST", "/element/" + *element + "/click").is_null();
}

bool WebDriverSession::type(const std::string& xpath, const std::string& text) {
  const auto element = find(xpath);
  return element && call("POST", "/element/" + *element + "/value", {{"text", text}}).is_null();
}

std::string WebDriverSession::text() {
  const json answer = run("done(document.body.innerText);");
  // On failure the dumped answer is returned, so it shows up in the text a test compares.
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

bool WebDriverSession::screenshot(const std::filesystem::path& file) {
  const json encoded = call("GET", "/screenshot");
  if (!encoded.is_string()) return false;
  const std::string base64 = encoded.get<std::string>();
  // Four base64 characters decode to three bytes; the extra three leave room to spare.
  std::string bytes(base64.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(base64.data()),
                                     static_cast<int>(base64.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" reports 3, and removing its 2 padding
  // signs leaves the 1 real byte.
  std::size_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '='; ++it) ++padding;
  bytes.resize(static_cast<std::size_t>(length) - padding);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// XPath 1.0 string literals have no escapes, so the quote kind absent from the text is used, and
// text with both kinds is joined from pieces.
std::string xpath_literal(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // concat('a', "'", 'b')
  std::string out = "concat(";
  std::size_t start = 0;
  // Each apostrophe ends a piece and is added in double quotes: a'b"c becomes concat('a', "'",
  // 'b"c'). The final piece may be empty, as when the text ends in an apostrophe.
  for (std::size_t at; (at = text.find('\'', start)) != std::string::npos; start = at + 1) {
    out += "'" + text.substr(start, at - start) + "', \"'\", ";
  }
  return out + "'" + text.substr(start) + "')";
}

}  // namespace zephalt::testing
