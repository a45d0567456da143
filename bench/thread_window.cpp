// Many threads streaming fast in the real window: the test host's page with the Threads page open on
// one thread, while the scripted agent streams answers with tool calls in every thread at once. A
// timer in the page records its main thread's longest pause while they stream; once the database
// holds every thread idle again, the time until the page answers a command call is taken. Measured
// with one thread streaming (the baseline) and then with many, in the same window. Needs a display
// and a session bus:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --
//     build/bench/bench_thread_window [threads] [answers] [dashboard]
// ("dashboard" keeps the dashboard open instead of the Threads page).
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_stats.hpp"
#include "window_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zephalt::testing::DriverSession;
using Clock = std::chrono::steady_clock;

constexpr double kAimMs = 200.0;

struct Figures {
  double worst_pause_ms = 0;  // the page's longest main-thread pause while the threads streamed
  int long_pauses = 0;        // its pauses over 100 ms meanwhile
  double answer_ms = 0;       // from every thread idle in the database to the page's answer to a call
  double stream_s = 0;        // from the sends to every thread idle in the database
  double web_cpu_s = 0;       // the web processes' CPU time while streaming
  double page_cpu_s = 0;      // of which their main threads' (the page's scripts, style, layout, painting)
  long web_rss_kib = 0;       // the web processes' resident memory at the end
};

// The number of the given threads that are not idle, read from the database itself (never through
// the page, which may be the slow part); -1 when it can't be read.
int busy_threads(const fs::path& database, const std::vector<std::string>& ids) {
  sqlite3* db = nullptr;
  int busy = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status FROM threads WHERE id = ?1", -1, &stmt, nullptr) == SQLITE_OK) {
      busy = 0;
      for (const std::string& id : ids) {
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) != SQLITE_ROW) {
          busy = -1;
          break;
        }
        const auto* status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (status == nullptr || std::string(status) != "idle") ++busy;
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return busy;
}

struct WebUse {
  double cpu_s = 0;       // every thread's
  double main_cpu_s = 0;  // the main threads'
  long rss_kib = 0;
};

// The web processes below this program (the window's): CPU seconds so far and resident KiB, summed.
WebUse web_processes() {
  WebUse use;
  for (const pid_t pid : zephalt::bench::find_below(::getpid(), "WebKitWebProces")) {
    use.rss_kib += zephalt::bench::status_field(pid, "VmRSS").value_or(0);
    use.cpu_s += zephalt::bench::cpu_seconds(pid).value_or(0);
    use.main_cpu_s += zephalt::bench::cpu_seconds(pid, pid).value_or(0);
  }
  return use;
}

class Bench {
 public:
  Bench()
      : page_(ZEPHALT_TEST_HOST,
              {"--app-page", "--scripted-approvals-in=" + work_.path.string(), "--pick-folder=" + work_.path.string()},
              environment()) {}

  std::string start() {
    std::fprintf(stderr, "starting the window\n");
    if (home_.path.empty() || work_.path.empty()) return "cannot make a temporary folder";
    if (!page_.error().empty()) return "no WebDriver session: " + page_.error();
    if (page_.wait_for("document.querySelector(\"[data-version]\") !== null", 180) == nullptr) return "no shell";
    const json opened = page_.run("return await call('workspace_open_dialog');");
    const json listed = page_.run("return await until(async () => (await call('workspace_list'))[0], 'a workspace');");
    if (!listed.is_object() || !listed.contains("id")) return "no workspace: " + opened.dump() + listed.dump();
    workspace_ = listed["id"];
    for (const auto& entry : fs::recursive_directory_iterator(home_.path)) {
      if (entry.path().filename() == "zephalt.db") database_ = entry.path();
    }
    if (database_.empty()) return "no database under the home folder";
    std::fprintf(stderr, "workspace %s open\n", workspace_.c_str());
    // A timer that keeps the page's longest pause between two of its turns since it was reset, and
    // counts the pauses over 100 ms.
    (void)page_.execute(
        "window.__pause = { worst: 0, long: 0, last: performance.now() };"
        "const tick = () => { const now = performance.now(); const pause = now - window.__pause.last - 10;"
        "  window.__pause.worst = Math.max(window.__pause.worst, pause);"
        "  if (pause > 100) window.__pause.long++;"
        "  window.__pause.last = now; setTimeout(tick, 10); };"
        "setTimeout(tick, 10);");
    return {};
  }

  // Makes `count` more threads, each idle after an empty turn; the Threads page shows the first.
  std::string add_threads(std::size_t count) {
    const json made = page_.run(
        "const ids = [];"
        "for (let i = 0; i < args[0].count; i++) {"
        "  const t = await call('thread_create', { providerId: 'claude-code', workspaceId: args[0].workspace,"
        "    permissionMode: 'auto', prompt: 'stream 0' });"
        "  ids.push(t.id); }"
        "return ids;",
        json::array({{{"count", count}, {"workspace", workspace_}}}));
    if (!made.is_array()) return "threads not made: " + made.dump();
    std::fprintf(stderr, "%zu threads made\n", made.size());
    for (const json& id : made) threads_.push_back(id);
    if (!wait_idle(std::chrono::minutes(2))) return "the new threads never went idle";
    if (threads_page_ &&
        page_.wait_for("document.querySelector(\"main[data-surface='threads']\") !== null", 1) == nullptr) {
      const std::string clicked = page_.click(
          "//nav[@aria-label='Primary']//button[normalize-space(.)='Threads' or @aria-label='Threads']", 60);
      if (!clicked.empty()) return "no Threads page: " + clicked;
      const std::string first = page_.click("(//ul[@aria-label='Threads']//button[@data-row])[1]", 60);
      if (!first.empty()) return "no thread to open: " + first;
    }
    return {};
  }

  // Every thread streams `answers` answers at once.
  std::expected<Figures, std::string> stream(std::size_t answers) {
    Figures figures;
    const WebUse before = web_processes();
    const json sent = page_.run(
        "await Promise.all(args[0].ids.map((id) => call('thread_send', { threadId: id, text: args[0].text })));"
        "window.__pause.worst = 0; window.__pause.long = 0; window.__pause.last = performance.now(); return true;",
        json::array({{{"ids", threads_}, {"text", "stream " + std::to_string(answers)}}}));
    if (sent != true) return std::unexpected("not sent: " + sent.dump());
    const auto began = Clock::now();
    // The sends start each turn; wait until the core has stored every answer of every thread.
    while (Clock::now() - began < std::chrono::minutes(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() - began > std::chrono::seconds(1) && busy_threads(database_, threads_) == 0) break;
    }
    const auto stored = Clock::now();
    std::fprintf(stderr, "every thread idle\n");
    figures.stream_s = std::chrono::duration<double>(stored - began).count();
    const json answered =
        page_.run("await call('thread_list', {}); return [window.__pause.worst, window.__pause.long];");
    figures.answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - stored).count();
    if (!answered.is_array() || answered.size() != 2 || !answered[0].is_number() || !answered[1].is_number()) {
      return std::unexpected("no answer: " + answered.dump());
    }
    figures.worst_pause_ms = answered[0].get<double>();
    figures.long_pauses = answered[1].get<int>();
    const WebUse after = web_processes();
    figures.web_cpu_s = after.cpu_s - before.cpu_s;
    figures.page_cpu_s = after.main_cpu_s - before.main_cpu_s;
    figures.web_rss_kib = after.rss_kib;
    return figures;
  }

  DriverSession& page() { return page_; }

 private:
  std::map<std::string, std::string> environment() {
    auto env = zephalt::testing::fresh_home(home_.path);
    env["PATH"] = std::string(ZEPHALT_AGENT_TOOLS) + "/node_modules/.bin:/usr/bin:/bin";
    env["ANTHROPIC_API_KEY"] = "sk-ant-test-not-a-real-key";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    return env;
  }

  bool wait_idle(std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      if (busy_threads(database_, threads_) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  zephalt::testing::TempFolder home_, work_;
  DriverSession page_;
  std::string workspace_;
  fs::path database_;
  std::vector<std::string> threads_;

 public:
  bool threads_page_ = true;  // false: the dashboard stays open
};

void print(const char* name, const Figures& f) {
  std::printf(
      "%-22s worst pause %8.0f ms (%3d over 100 ms), answer after %8.0f ms, streamed in %6.1f s, web CPU %6.1f s (main "
      "thread %5.1f s), web RSS %5ld MiB\n",
      name, f.worst_pause_ms, f.long_pauses, f.answer_ms, f.stream_s, f.web_cpu_s, f.page_cpu_s, f.web_rss_kib / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t threads = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const std::size_t answers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  Bench bench;
  bench.threads_page_ = !(argc > 3 && std::string(argv[3]) == "dashboard");
  std::printf("%zu threads, each streaming %zu answers with a tool call each; %s\n", threads, answers,
              bench.threads_page_ ? "the Threads page open on one" : "the Dashboard open");
  if (const std::string failed = bench.start(); !failed.empty()) {
    std::fprintf(stderr, "bench_thread_window: %s\n", failed.c_str());
    return 1;
  }
  std::expected<Figures, std::string> one = std::unexpected("not run");
  std::expected<Figures, std::string> many = std::unexpected("not run");
  std::string failed = bench.add_threads(1);
  if (failed.empty()) one = bench.stream(answers);
  if (failed.empty() && one) failed = bench.add_threads(threads - 1);
  if (failed.empty() && one) many = bench.stream(answers);
  if (!failed.empty() || !one || !many) {
    std::fprintf(stderr, "bench_thread_window: %s\n",
                 !failed.empty() ? failed.c_str() : (!one ? one.error() : many.error()).c_str());
    return 1;
  }
  print("1 thread (baseline):", *one);
  print((std::to_string(threads) + " threads:").c_str(), *many);
  std::printf("%-22s worst pause %8.2f, answer after %8.2f (aim: both under %.0f ms with many threads)\n",
              "ratio many/one:", many->worst_pause_ms / std::max(one->worst_pause_ms, 1.0),
              many->answer_ms / std::max(one->answer_ms, 1.0), kAimMs);
  return 0;
}
