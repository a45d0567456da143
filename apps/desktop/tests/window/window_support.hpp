#pragma once
// What the real-window tests and benchmarks share: launching a program with its standard output
// on a pipe, a fresh home folder, and a WebDriver client (WebKitWebDriver, spoken to with curl)
// that drives the test host in automation mode.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zephalt::testing {

// A program started with its standard output on a pipe that a thread of ours reads as it comes, so
// a program that writes more than a pipe holds never blocks on a test that reads later; the lines
// wait in order until asked for.
class Launched {
 public:
  Launched(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
           bool keep_display = true, bool merge_stderr = false)
      : name_(std::filesystem::path(program).filename().string()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      ended_ = true;
      return;
    }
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
    // The virtual display has no graphics card: WebKit's painting on the GPU runs on the software
    // rasterizer, whose compiled code crashes now and then on a loaded machine, and the page dies
    // ("page crash or hang") whatever it was doing. The windows started here paint on the CPU.
    const bool painting_chosen = std::any_of(env_text.begin(), env_text.end(), [](const std::string& entry) {
      return entry.starts_with("WEBKIT_SKIA_ENABLE_CPU_RENDERING=");
    });
    if (!painting_chosen) env_text.emplace_back("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1");
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        failed != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(failed));
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Launched() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (reader_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      reader_.join();
    }
    for (const int fd : {out_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Drops the output until every process holding it has closed it (the program and whatever it
  // started that kept it), or `limit` has passed; true when it ended.
  bool drain(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      lines_.clear();
      return ended_;
    });
  }

  // Sends `signal` to every other process that holds the output's pipe (whatever the program
  // started and left behind with it), or to those of them that run `program` (a file name) when one
  // is given; answers how many it found.
  int kill_holders(int signal = SIGKILL, const std::string& program = {}) const {
    struct stat pipe_stat {};
    if (out_ < 0 || ::fstat(out_, &pipe_stat) != 0) return 0;
    const std::string target = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
    int found = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec).string() == target) {
          if (!program.empty() && std::filesystem::read_symlink(entry.path() / "exe", link_ec).filename() != program) {
            break;
          }
          ::kill(pid, signal);
          ++found;
          break;
        }
      }
    }
    return found;
  }

  // The next line that starts with `prefix` (the prefix removed); nothing when the output ends
  // first or `limit` passes, which is told on the standard error with the lines passed over.
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::seconds limit = std::chrono::seconds(300)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> passed;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!lines_.empty()) {
        std::string text = std::move(lines_.front());
        lines_.pop_front();
        if (text.starts_with(prefix)) return text.substr(prefix.size());
        passed.push_back(std::move(text));
      }
      if (ended_) return std::nullopt;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && lines_.empty() && !ended_) {
        std::fprintf(stderr, "window test: %s wrote no line starting with \"%s\" within %llds;", name_.c_str(),
                     prefix.c_str(), static_cast<long long>(limit.count()));
        for (std::size_t at = passed.size() > 5 ? passed.size() - 5 : 0; at < passed.size(); ++at) {
          std::fprintf(stderr, " [%s]", passed[at].c_str());
        }
        std::fprintf(stderr, "\n");
        return std::nullopt;
      }
    }
  }

  void terminate() const { ::kill(pid_, SIGTERM); }
  // Asks the process to end and waits for it: its exit status.
  int end() {
    terminate();
    return wait();
  }

  // The exit status (or 128 + signal). A program still running after `limit` is told on the
  // standard error and killed.
  int wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) break;
      if (got == 0 && std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "window test: %s did not end within %llds; killed\n", name_.c_str(),
                     static_cast<long long>(limit.count()));
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Until the output ends or the destructor wakes it: whole lines go to `lines_`, and a last line
  // without its newline goes too once the output ends.
  void read_lines() {
    std::string partial;
    char buffer[8192];
    for (;;) {
      pollfd ready[2] = {{out_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready[1].revents != 0) break;
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(got));
      std::deque<std::string> whole;
      std::size_t from = 0;
      for (std::size_t end; (end = partial.find('\n', from)) != std::string::npos; from = end + 1) {
        whole.emplace_back(partial, from, end - from);
      }
      partial.erase(0, from);
      if (!whole.empty()) {
        const std::lock_guard lock(mutex_);
        for (std::string& line : whole) lines_.push_back(std::move(line));
        changed_.notify_all();
      }
    }
    const std::lock_guard lock(mutex_);
    if (!partial.empty()) lines_.push_back(std::move(partial));
    ended_ = true;
    changed_.notify_all();
  }

  std::string name_;
  pid_t pid_ = -1;
  int out_ = -1;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// A fresh folder under /tmp, removed with everything in it at the end; an empty path when it
// could not be made.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    char name[] = "/tmp/zephalt-bench-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// HOME and the XDG folders under `home`, created.
inline std::map<std::string, std::string> fresh_home(const std::filesystem::path& home) {
  for (const char* sub : {"data", "config", "cache"}) std::filesystem::create_directories(home / sub);
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()}};
}

// Every log file the host left in the data folder under `home`, concatenated.
inline std::string read_logs(const std::filesystem::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home / "data" / "dev.zephalt.desktop" / "logs", ec)) {
    std::ifstream in(entry.path());
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// A path as one word of a shell command line, whatever it holds (a checkout may lie under a
// folder whose name has a space).
inline std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Output of a shell command line.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// A loopback port nobody listens on at the moment.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// How long a script run in the page may take at most: each wait in one is bounded by its own
// deadline (eight minutes at the most), and this only backs them up.
inline constexpr int kScriptSeconds = 600;

// One WebDriver request; the answer's "value" (the raw answer when it is not JSON, and a sentence
// saying so when none came). A script may take as long as the driver lets it, any other request
// a few minutes on a loaded machine.
inline nlohmann::json webdriver(int port, const std::string& method, const std::string& path,
                                const nlohmann::json& body = nullptr) {
  const int limit = path.ends_with("/execute/async") ? kScriptSeconds + 60 : 300;
  std::string command = "curl -s --max-time " + std::to_string(limit) + " -X " + method +
                        " http://127.0.0.1:" + std::to_string(port) + path;
  std::string body_file;
  if (!body.is_null()) {
    // The body goes through a file: no quoting of its text on a command line.
    char name[] = "/tmp/zephalt-webdriver-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return nlohmann::json("cannot write the request body");
    const std::string text = body.dump();
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    body_file = name;
    if (!written) {
      std::filesystem::remove(body_file);
      return nlohmann::json("cannot write the request body");
    }
    command += " -H 'Content-Type: application/json' --data-binary @" + body_file;
  }
  const std::string answer = capture(command);
  if (!body_file.empty()) std::filesystem::remove(body_file);
  if (answer.empty()) {
    return nlohmann::json("no answer from the driver to " + method + " " + path + " within " + std::to_string(limit) +
                          "s");
  }
  const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  return parsed.is_object() ? parsed.value("value", nlohmann::json()) : nlohmann::json(answer);
}

// A WebKitWebDriver of our own on a free port, with one session driving the test host started
// with `args` (plus --automation), in the environment `env` adds to ours.
class DriverSession {
 public:
  DriverSession(const std::string& host, std::vector<std::string> args, const std::map<std::string, std::string>& env)
      : host_name_(std::filesystem::path(host).filename().string()),
        port_(free_port()),
        driver_("/usr/bin/WebKitWebDriver", {"--port=" + std::to_string(port_)}, env) {
    if (!driver_.started()) {
      error_ = "cannot start WebKitWebDriver";
      return;
    }
    // Until the driver listens.
    if (std::system(("curl -s -o /dev/null --retry-connrefused --retry 30 --retry-max-time 120 http://127.0.0.1:" +
                     std::to_string(port_) + "/status")
                        .c_str()) != 0) {
      error_ = "the driver never listened";
      return;
    }
    args.insert(args.begin(), "--automation");
    const nlohmann::json options{{"binary", host}, {"args", args}};
    const nlohmann::json session = webdriver(
        port_, "POST", "/session", {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}});
    if (!session.contains("sessionId")) {
      error_ = session.dump();
      return;
    }
    base_ = "/session/" + session["sessionId"].get<std::string>();
    (void)request("POST", "/timeouts", {{"script", kScriptSeconds * 1000}});
  }
  ~DriverSession() {
    if (!base_.empty()) (void)webdriver(port_, "DELETE", base_);
    driver_.terminate();
    (void)driver_.wait();
    // The host the driver started writes to the same output and may still be closing: the next
    // launch on this session bus would find it as the running instance and hand over to it. The
    // driver's own close of it is often lost, and the host then runs on by itself: it is asked to
    // end here (its exit steps run), and one that hasn't ended within a minute is killed.
    (void)driver_.kill_holders(SIGTERM, host_name_);
    if (!driver_.drain(std::chrono::seconds(60))) {
      std::fprintf(stderr, "window test: the driven program outlived its session; %d holder(s) of its output ended\n",
                   driver_.kill_holders());
      (void)driver_.drain(std::chrono::seconds(60));
    }
  }
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Empty once the session is up; else why not.
  [[nodiscard]] const std::string& error() const { return error_; }

  // The driver's standard output, which the program it started writes to as well.
  [[nodiscard]] Launched& output() { return driver_; }

  // Runs `body`, the body of an async function, in the page with `args` as `args`; answers what it
  // returns, or {"thrown": text} when it throws. In scope: `call(name, args)` (a command through
  // the page's bridge) and `until(check, what)` (awaits a truthy answer of `check`, two minutes at
  // most).
  nlohmann::json run(const std::string& body, const nlohmann::json& args = nlohmann::json::array()) {
    const std::string script =
        "const done = arguments[arguments.length - 1];"
        "const args = Array.from(arguments).slice(0, -1);"
        "const call = (name, a) => window.__ZEPHALT_IPC__.invoke(name, a ?? {});"
        "const until = async (check, what) => { const end = Date.now() + 120000;"
        "  for (;;) { const v = await check(); if (v) return v;"
        "    if (Date.now() > end) throw new Error('never ' + what);"
        "    await new Promise((r) => setTimeout(r, 20)); } };"
        "(async () => {" +
        body +
        "})().then((v) => done(v === undefined ? null : v),"
        "  (e) => done({ thrown: String((e && e.message) || e) + ' ' + JSON.stringify(e) }));";
    return request("POST", "/execute/async", {{"script", script}, {"args", args}});
  }

  nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    return webdriver(port_, method, base_ + path, body);
  }

  // The value of `body`, a function body run in the page with `args` as its arguments.
  nlohmann::json execute(const std::string& body, const nlohmann::json& args = nlohmann::json::array()) {
    return request("POST", "/execute/sync", {{"script", body}, {"args", args}});
  }

  // Checks `expression` in the page until it gives a truthy value, which is answered; null when
  // `seconds` pass first.
  nlohmann::json wait_for(const std::string& expression, int seconds = 240) {
    const std::string script =
        "const done = arguments[arguments.length - 1];"
        "const deadline = Date.now() + " +
        std::to_string(seconds * 1000) +
        ";"
        "const check = () => { let value = null; try { value = (" +
        expression +
        "); } catch (e) {}"
        "  if (value) done(value); else if (Date.now() > deadline) done(null); else setTimeout(check, 20); };"
        "check();";
    return request("POST", "/execute/async", {{"script", script}, {"args", nlohmann::json::array()}});
  }

  // The element `xpath` finds; nothing when none does.
  std::optional<nlohmann::json> find(const std::string& xpath) {
    const nlohmann::json found = request("POST", "/element", {{"using", "xpath"}, {"value", xpath}});
    if (!found.is_object() || !found.contains(kElementKey)) return std::nullopt;
    return nlohmann::json{{kElementKey, found[kElementKey]}};
  }

  // Waits for the element `xpath` finds, then clicks it: empty when done, else what went wrong. An
  // element replaced as the page draws again, or covered or moving while a sheet opens, is found
  // and clicked again until `seconds` pass.
  std::string click(const std::string& xpath, int seconds = 240) {
    const std::string quoted = nlohmann::json(xpath).dump();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string last;  // why the last try did not click
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      const nlohmann::json seen =
          wait_for("document.evaluate(" + quoted + ", document, null, 9, null).singleNodeValue !== null",
                   static_cast<int>(std::max<std::chrono::seconds::rep>(left.count(), 1)));
      if (seen != true) {
        return "never found " + xpath + " within " + std::to_string(seconds) + "s: " + seen.dump() +
               (last.empty() ? "" : "; earlier " + last);
      }
      if (const auto element = find(xpath)) {
        const nlohmann::json clicked = request(
            "POST", "/element/" + (*element)[kElementKey].get<std::string>() + "/click", nlohmann::json::object());
        if (clicked.is_null()) return {};
        last = "cannot click " + xpath + ": " + clicked.dump();
        const std::string error = clicked.is_object() ? clicked.value("error", std::string()) : std::string();
        if (error != "stale element reference" && error != "element click intercepted" &&
            error != "element not interactable") {
          return last;
        }
      } else {
        last = "found " + xpath + ", then gone";
      }
      if (std::chrono::steady_clock::now() > deadline) return last + " (" + std::to_string(seconds) + "s of tries)";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Types `text` with key actions (WebDriver key codes such as "\uE007" for Enter included),
  // `modifier` (e.g. "\uE009" for Control) held down around it when given.
  void type(const std::string& text, const std::string& modifier = {}) {
    nlohmann::json keys = nlohmann::json::array();
    if (!modifier.empty()) keys.push_back({{"type", "keyDown"}, {"value", modifier}});
    for (std::size_t at = 0; at < text.size();) {
      // One UTF-8 sequence a key.
      const auto lead = static_cast<unsigned char>(text[at]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string key = text.substr(at, length);
      keys.push_back({{"type", "keyDown"}, {"value", key}});
      keys.push_back({{"type", "keyUp"}, {"value", key}});
      at += length;
    }
    if (!modifier.empty()) keys.push_back({{"type", "keyUp"}, {"value", modifier}});
    perform({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}});
  }

  // Presses the mouse at (x1, y1), moves it to (x2, y2) and lets go (viewport pixels). Unlike a
  // double-click, a drag does not depend on how quickly a loaded machine delivers the events.
  void drag(int x1, int y1, int x2, int y2) {
    nlohmann::json steps = nlohmann::json::array();
    steps.push_back({{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x1}, {"y", y1}, {"duration", 0}});
    steps.push_back({{"type", "pointerDown"}, {"button", 0}});
    steps.push_back({{"type", "pointerMove"}, {"origin", "viewport"}, {"x", x2}, {"y", y2}, {"duration", 100}});
    steps.push_back({{"type", "pointerUp"}, {"button", 0}});
    perform({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}});
  }

  // The window's screenshot: PNG bytes, base64.
  std::string screenshot_base64() {
    const nlohmann::json shot = request("GET", "/screenshot");
    return shot.is_string() ? shot.get<std::string>() : std::string();
  }

 private:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  void perform(const nlohmann::json& sources) {
    (void)request("POST", "/actions", {{"actions", sources}});
    (void)request("DELETE", "/actions");
  }

  std::string host_name_;
  int port_;
  Launched driver_;
  std::string base_;
  std::string error_;
};

// A fresh home (see fresh_home) whose default shell is bash with the prompt "$ " and nothing else
// of a user's set-up.
inline std::map<std::string, std::string> bash_home(const std::filesystem::path& home) {
  auto env = fresh_home(home);
  env["SHELL"] = "/bin/bash";
  std::ofstream(home / ".bashrc") << "PS1='$ '\nunset PROMPT_COMMAND\n";
  return env;
}

// A page expression: the text of the Code view terminal's rendered rows, trailing blanks removed.
inline constexpr const char* kTerminalRows = R"([...document.querySelectorAll(".xterm-rows > div")])"
                                             R"(.map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd()))";

// A page expression: whether a row of the terminal reads `text`.
inline std::string terminal_row_is(const std::string& text) {
  return std::string(kTerminalRows) + ".includes(" + nlohmann::json(text).dump() + ")";
}

// In the application's page of a host started with --pick-folder (and bash_home): the Code view,
// the workspace opened through its button, a terminal with the default shell showing its prompt,
// focused. Empty when done, else what went wrong.
inline std::string open_terminal(DriverSession& page) {
  for (const char* xpath : {R"(//nav[@aria-label="Primary"]//button[normalize-space()="Code"])",
                            R"(//button[normalize-space()="Open folder…"])",
                            R"(//button[starts-with(normalize-space(), "New ") and contains(., " terminal")])"}) {
    if (std::string failed = page.click(xpath); !failed.empty()) return failed;
  }
  if (page.wait_for(terminal_row_is("$")).is_null()) {
    return "no prompt; the terminal shows " + page.execute(std::string("return ") + kTerminalRows).dump();
  }
  return page.click(R"(//div[contains(@class, "xterm-screen")])");
}

// The application's page in the test host `host`, on a fresh home (bash_home) and a fresh folder
// it opens as its workspace, with a terminal open (open_terminal).
struct TerminalWindow {
  TempFolder home, work;
  DriverSession page;
  std::string error;  // empty when the terminal is open, else what went wrong

  explicit TerminalWindow(const std::string& host)
      : page(host, {"--app-page", "--pick-folder=" + work.path.string()}, bash_home(home.path)) {
    if (home.path.empty() || work.path.empty()) {
      error = "cannot make a temporary folder";
    } else if (!page.error().empty()) {
      error = "no WebDriver session: " + page.error();
    } else {
      error = open_terminal(page);
    }
  }
};

}  // namespace zephalt::testing
