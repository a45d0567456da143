// Peak memory of the window with many busy terminals: the application's host and its web process,
// with 12 terminals in the Code view each writing a burst of output, next to the same window with
// one, measured in the same run (peak resident set, VmHWM, of each process). Needs a display and a
// session bus:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --
//     build/bench/bench_terminal_memory [terminals] [megabytes]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc_stats.hpp"
#include "pty_bare.hpp"
#include "window_support.hpp"

namespace {

using zephalt::bench::find_below;
using zephalt::bench::status_field;
using zephalt::testing::DriverSession;

struct Peaks {
  long host_kib = 0;
  long web_kib = 0;
};

// The shown terminal panel's rows, as a page expression.
constexpr const char* kShownRows =
    R"([...document.querySelectorAll('[role="tabpanel"]:not([hidden]) .xterm-rows > div')])"
    R"(.map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd()))";

// Opens `terminals` terminals in the window, each running the burst of `megabytes`; once the last
// has printed its marker, answers the peak memory of the host and its web process.
std::expected<Peaks, std::string> window_run(int terminals, std::size_t megabytes) {
  zephalt::testing::TerminalWindow window(ZEPHALT_TEST_HOST);
  if (!window.error.empty()) return std::unexpected(window.error);
  DriverSession& page = window.page;
  const std::string command = zephalt::bench::command_for(megabytes) + "; echo bench-done-$((6*7))\xEE\x80\x87";
  page.type(command);
  for (int n = 2; n <= terminals; ++n) {
    if (std::string failed = page.click(R"(//button[@aria-label="New terminal"])"); !failed.empty()) {
      return std::unexpected(failed);
    }
    const nlohmann::json ready =
        page.wait_for("document.querySelectorAll('[role=\"tabpanel\"]').length === " + std::to_string(n) + " && " +
                      kShownRows + ".includes(\"$\")");
    if (ready.is_null()) return std::unexpected("terminal " + std::to_string(n) + " never showed its prompt");
    if (std::string failed =
            page.click(R"(//div[@role="tabpanel" and not(@hidden)]//div[contains(@class, "xterm-screen")])");
        !failed.empty()) {
      return std::unexpected(failed);
    }
    page.type(command);
  }
  if (page.wait_for(std::string(kShownRows) + ".includes(\"bench-done-42\")", 1200).is_null()) {
    return std::unexpected("the last terminal's output never reached the page");
  }
  const auto host = find_below(::getpid(), "zephalt_test_ho");
  if (host.empty()) return std::unexpected("cannot find the host process");
  const auto web = find_below(host.front(), "WebKitWebProces");
  if (web.empty()) return std::unexpected("cannot find the host's web process");
  return Peaks{status_field(host.front(), "VmHWM").value_or(0), status_field(web.front(), "VmHWM").value_or(0)};
}

}  // namespace

int main(int argc, char** argv) {
  const int terminals = argc > 1 ? std::atoi(argv[1]) : 12;
  const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4;
  std::printf("each terminal: %s\n", zephalt::bench::command_for(megabytes).c_str());
  const auto one = window_run(1, megabytes);
  const auto many = one ? window_run(terminals, megabytes) : one;
  if (!one || !many) {
    std::fprintf(stderr, "bench_terminal_memory: %s\n", (!one ? one : many).error().c_str());
    return 1;
  }
  const auto row = [](const char* what, long base, long grown) {
    std::printf("%-24s %8.1f MiB  %8.1f MiB  %6.2f\n", what, base / 1024.0, grown / 1024.0,
                base > 0 ? static_cast<double>(grown) / static_cast<double>(base) : 0.0);
  };
  std::printf("%-24s %12s  %8d terms  %6s\n", "peak resident memory", "1 terminal", terminals, "ratio");
  row("host:", one->host_kib, many->host_kib);
  row("web process:", one->web_kib, many->web_kib);
  row("both:", one->host_kib + one->web_kib, many->host_kib + many->web_kib);
  return 0;
}
