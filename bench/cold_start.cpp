// Cold start to a visible, ready window: the application's host with its own page (a fresh home
// folder each launch, so set-up creates the data folder, the log and the database) next to a bare
// web view that shows a static page from the same kind of custom scheme, measured in the same run
// and likewise launched with a fresh home (no cache of the web engine or the graphics driver).
// Each launch is a new process; the time runs from the spawn to the line the child prints once
// its window is shown. The host's fallback, which shows the window unasked a few seconds after
// set-up, is off: on a loaded machine it would end the timing before the page is ready. Needs a
// display and a session bus:
//   xvfb-run -a dbus-run-session -- build/bench/bench_cold_start
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bare_view.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBarePage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body style=\"background:#05080F\"><p>ready</p><script>"
    "window.webkit.messageHandlers.ready.postMessage('ready');</script></body></html>";

// The baseline child: a hidden window whose page says when it has run, then shown.
int run_bare() { return zephalt::bench::run_bare_view(kBarePage, &webkit_web_context_new); }

// Spawns `argv` with `env` added, waits for a line starting with `ready`, answers the elapsed
// milliseconds (negative when the child never said it), then ends the child.
double time_to_line(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                    std::string_view ready) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  double elapsed = -1;
  if (spawned == 0) {
    FILE* out = ::fdopen(fds[0], "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    while (::getline(&line, &capacity, out) >= 0) {
      if (std::string_view(line).starts_with(ready)) {
        elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
    std::free(line);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(out);
  } else {
    ::close(fds[0]);
  }
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--bare") return run_bare();
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  constexpr int kRuns = 9;
  std::vector<double> bare, app;
  for (int run = 0; run < kRuns; ++run) {
    // Each launch, the bare view too, gets a home of its own with nothing cached yet (the web
    // engine's and the graphics driver's caches included), as on a first start.
    const auto launch = [](std::vector<std::string> argv, std::string_view ready) {
      char home_template[] = "/tmp/zephalt-bench-XXXXXX";
      const std::string home = ::mkdtemp(home_template);
      std::filesystem::create_directories(home + "/cache");
      const double elapsed = time_to_line(std::move(argv),
                                          {{"HOME", home},
                                           {"XDG_DATA_HOME", home + "/data"},
                                           {"XDG_CONFIG_HOME", home + "/config"},
                                           {"XDG_CACHE_HOME", home + "/cache"}},
                                          ready);
      std::filesystem::remove_all(home);
      return elapsed;
    };
    bare.push_back(launch({self, "--bare"}, "VISIBLE"));
    app.push_back(launch({ZEPHALT_TEST_HOST, "--app-page", "--no-fallback"}, "STEP window_shown"));
  }
  const double b = median(bare);
  const double a = median(app);
  std::printf("cold start to a visible window, median of %d launches\n", kRuns);
  std::printf("  bare web view, static page:   %8.1f ms\n", b);
  std::printf("  application host and page:   %8.1f ms\n", a);
  std::printf("  ratio (aim: at most 1.15):    %8.2f\n", b > 0 ? a / b : 0.0);
  return a > 0 && b > 0 ? 0 : 1;
}
