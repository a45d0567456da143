// An idle window's cost: the processor time the application's web process takes over 10 s while
// the window sits on one screen with nothing happening, next to a bare web view's (a window of the
// same size showing a static page), measured the same way in the same run. The screens: the
// dashboard (the first screen, on a fresh home), the Code view with an idle bash in its terminal,
// and the Threads page showing a thread that runs but is silent: the real Claude Code program
// waits on a model service on loopback that takes its request and never answers. Needs a display
// and a session bus:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build/bench/bench_idle_window
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bare_view.hpp"
#include "proc_stats.hpp"
#include "window_support.hpp"

namespace {

using namespace std::chrono_literals;
using zephalt::bench::cpu_seconds;
using zephalt::bench::find_below;
using zephalt::testing::DriverSession;

constexpr auto kWindow = 10s;  // how long each screen is measured
constexpr auto kSettle = 6s;   // what a screen is left before: its arrival animations and toasts end
constexpr double kAim = 0.1;   // cores above the bare view

constexpr const char* kBarePage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body style=\"background:#05080F;color:#e6edf8\"><p>ready</p><script>"
    "window.webkit.messageHandlers.ready.postMessage('ready');</script></body></html>";

// The baseline child: a window of the application's size with a static page, shown once the page
// has run; it prints "VISIBLE" then.
int run_bare() { return zephalt::bench::run_bare_view(kBarePage, &webkit_web_context_new_ephemeral); }

// The cores the web processes below `ancestor` used together on average over `window`.
std::expected<double, std::string> web_cores(pid_t ancestor, std::chrono::seconds window) {
  const auto web = find_below(ancestor, "WebKitWebProces");
  if (web.empty()) return std::unexpected("no web process");
  const auto total = [&]() -> std::optional<double> {
    double sum = 0;
    for (const pid_t pid : web) {
      const auto used = cpu_seconds(pid);
      if (!used) return std::nullopt;
      sum += *used;
    }
    return sum;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto before = total();
  std::this_thread::sleep_for(window);
  const auto after = total();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!before || !after) return std::unexpected("a web process ended while it was measured");
  return (*after - *before) / elapsed.count();
}

// The bare web view's web process over the window.
std::expected<double, std::string> bare_cores(const std::string& self) {
  zephalt::testing::TempFolder home;
  zephalt::testing::Launched bare(self, {"--bare"}, zephalt::testing::fresh_home(home.path));
  if (!bare.line_starting("VISIBLE")) return std::unexpected("the bare view never showed");
  std::this_thread::sleep_for(kSettle);
  return web_cores(::getpid(), kWindow);
}

// A loopback port that takes connections and never answers them: the model service of a thread
// that waits on its model. A connection waits in the listening queue, which tells that the
// request went out.
class SilentService {
 public:
  SilentService() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentService() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Whether a request has come within `limit`.
  [[nodiscard]] bool wait_for_request(std::chrono::seconds limit) const {
    pollfd ready{fd_, POLLIN, 0};
    return port_ != 0 && ::poll(&ready, 1, static_cast<int>(limit.count() * 1000)) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Waits until the page shows `surface` with nothing loading and the event log has been quiet for
// 3 s (the agent programs' detection at start records events for a while), then leaves the screen
// to settle: a status dot rings for 5.4 s when it appears.
std::string settle_on(DriverSession& page, const std::string& surface) {
  const nlohmann::json ready =
      page.wait_for("document.querySelector(\"main[data-surface='" + surface +
                    "']\") !== null && document.querySelector(\"[aria-busy='true']\") === null");
  if (ready != true) return "the " + surface + " page never finished loading";
  const nlohmann::json quiet = page.run(
      "let last = -1; let since = Date.now(); const end = Date.now() + 240000;"
      "while (Date.now() - since < 3000) {"
      "  if (Date.now() > end) return false;"
      "  const [newest] = await call('events_recent', { limit: 1, beforeSeq: null });"
      "  const seq = newest ? newest.seq : 0;"
      "  if (seq !== last) { last = seq; since = Date.now(); }"
      "  await new Promise((r) => setTimeout(r, 250)); }"
      "return true;");
  if (quiet != true) return "the event log never went quiet: " + quiet.dump();
  std::this_thread::sleep_for(kSettle);
  return {};
}

struct Screen {
  std::string name;
  double cores = 0;
};

// The application's window on each screen in turn, its web process measured on each.
std::expected<std::vector<Screen>, std::string> app_screens() {
  zephalt::testing::TempFolder home;
  zephalt::testing::TempFolder work;
  SilentService model;
  auto env = zephalt::testing::bash_home(home.path);
  env["PATH"] = std::string(ZEPHALT_AGENT_TOOLS_BIN) + ":/usr/bin:/bin";
  env["ANTHROPIC_BASE_URL"] = model.base_url();
  env["ANTHROPIC_API_KEY"] = "sk-ant-test-not-a-real-key";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  DriverSession page(ZEPHALT_TEST_HOST, {"--app-page", "--pick-folder=" + work.path.string()}, env);
  if (!page.error().empty()) return std::unexpected("no WebDriver session: " + page.error());
  const auto host = find_below(::getpid(), "zephalt_test_ho");
  if (host.size() != 1) return std::unexpected("cannot find the host process");

  std::vector<Screen> screens;
  const auto measure = [&](const std::string& name) -> std::string {
    const auto cores = web_cores(host.front(), kWindow);
    if (!cores) return cores.error();
    screens.push_back({name, *cores});
    std::fprintf(stderr, "measured %s: %.3f cores\n", name.c_str(), *cores);
    return {};
  };

  if (std::string failed = settle_on(page, "dashboard"); !failed.empty()) return std::unexpected(failed);
  // The Core row's running time, which goes on while the screen is measured.
  const auto running_for = [&] {
    return page.execute(
        "return [...document.querySelectorAll(\"[aria-label='Runtime health'] span\")]"
        ".map((s) => s.textContent).find((t) => t.startsWith('For ')) ?? null;");
  };
  const nlohmann::json before = running_for();
  if (std::string failed = measure("dashboard"); !failed.empty()) return std::unexpected(failed);
  std::fprintf(stderr, "the Core row read %s, then %s\n", before.dump().c_str(), running_for().dump().c_str());

  if (std::string failed = zephalt::testing::open_terminal(page); !failed.empty()) return std::unexpected(failed);
  if (std::string failed = settle_on(page, "code"); !failed.empty()) return std::unexpected(failed);
  if (std::string failed = measure("code view, idle terminal"); !failed.empty()) return std::unexpected(failed);

  const nlohmann::json created = page.run(
      "const [workspace] = await call('workspace_list');"
      "const thread = await call('thread_create', { providerId: 'claude-code', workspaceId: workspace.id,"
      "  permissionMode: 'approve', prompt: 'Say hello' });"
      "return thread.id;");
  if (!created.is_string()) return std::unexpected("cannot start a thread: " + created.dump());
  if (!model.wait_for_request(240s)) return std::unexpected("the thread's program never asked its model");
  if (std::string failed = page.click(R"(//nav[@aria-label="Primary"]//button[normalize-space()="Threads"])");
      !failed.empty()) {
    return std::unexpected(failed);
  }
  if (std::string failed = page.click(R"((//ul[@aria-label="Threads"]//button)[1])", 120); !failed.empty()) {
    return std::unexpected(failed + "; the page shows " + page.execute("return document.body.innerText;").dump());
  }
  if (page.wait_for("document.querySelector(\"section[aria-label='Thread'] h2\") !== null") != true) {
    return std::unexpected("the thread's detail never showed");
  }
  if (std::string failed = settle_on(page, "threads"); !failed.empty()) return std::unexpected(failed);
  const nlohmann::json status =
      page.run("return (await call('thread_get', { threadId: args[0] })).status;", nlohmann::json::array({created}));
  // Still at work: waiting on its model, not ended.
  if (!status.is_string() || status == "failed" || status == "completed" || status == "interrupted") {
    return std::unexpected("the thread is not running: " + status.dump());
  }
  std::string failed = measure("threads, silent running thread (" + status.get<std::string>() + ")");
  (void)page.run("await call('thread_stop', { threadId: args[0] });", nlohmann::json::array({created}));
  if (!failed.empty()) return std::unexpected(failed);
  return screens;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--bare") return run_bare();
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const auto bare = bare_cores(self);
  if (!bare) {
    std::fprintf(stderr, "bench_idle_window: bare view: %s\n", bare.error().c_str());
    return 1;
  }
  const auto screens = app_screens();
  if (!screens) {
    std::fprintf(stderr, "bench_idle_window: %s\n", screens.error().c_str());
    return 1;
  }
  std::printf("web process CPU over %lld s, in cores (aim: at most %.2f above the bare view)\n",
              static_cast<long long>(kWindow.count()), kAim);
  std::printf("  %-52s %6.3f\n", "bare web view:", *bare);
  bool met = true;
  for (const Screen& screen : *screens) {
    const double above = screen.cores - *bare;
    met = met && above <= kAim;
    std::printf("  %-52s %6.3f  above bare %+6.3f  %s\n", (screen.name + ":").c_str(), screen.cores, above,
                above <= kAim ? "met" : "NOT MET");
  }
  return met ? 0 : 2;
}
