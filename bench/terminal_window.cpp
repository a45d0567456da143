// Terminal output in the real window: a bash in the Code view of the application's page writes as
// fast as it can, through the host channel into the page's terminal, timed from the Enter key
// (seen by the page) to the row of a marker echoed after the output; next to the same command's
// output read straight from a bare pseudo terminal, measured in the same run. Needs a display and
// a session bus:
//   xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build/bench/bench_terminal_window [megabytes]
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "pty_bare.hpp"
#include "window_support.hpp"

namespace {

using zephalt::testing::DriverSession;

// Seconds from the Enter key to the rendered end of the command's output in the window, or what
// went wrong.
std::expected<double, std::string> window_run(std::size_t megabytes) {
  zephalt::testing::TerminalWindow window(ZEPHALT_TEST_HOST);
  if (!window.error.empty()) return std::unexpected(window.error);
  DriverSession& page = window.page;

  (void)page.execute(
      "window.__benchStart = null;"
      "document.addEventListener(\"keydown\", (e) => {"
      "  if (e.key === \"Enter\" && window.__benchStart === null) window.__benchStart = performance.now(); }, true);");
  // The marker is computed by the shell, so the command line itself never shows it.
  page.type(zephalt::bench::command_for(megabytes) + "; echo bench-done-$((6*7))\xEE\x80\x87");
  const nlohmann::json elapsed_ms = page.wait_for(
      zephalt::testing::terminal_row_is("bench-done-42") + " && performance.now() - window.__benchStart", 1200);
  if (!elapsed_ms.is_number()) return std::unexpected("the end of the output never reached the page");
  return elapsed_ms.get<double>() / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const std::size_t expected = zephalt::bench::expected_output(megabytes << 20);
  std::printf("command: %s (%zu output bytes)\n", zephalt::bench::command_for(megabytes).c_str(), expected);

  const double bare = zephalt::bench::bare_run(megabytes, expected);
  const auto run = window_run(megabytes);
  if (!run) {
    std::fprintf(stderr, "bench_terminal_window: %s\n", run.error().c_str());
    return 1;
  }
  const double window = *run;
  const double mb = static_cast<double>(expected) / 1e6;
  std::printf("%-30s %8.1f MB/s (%.2f s)\n", "bare pty:", mb / bare, bare);
  std::printf("%-30s %8.1f MB/s (%.2f s)\n", "window (channel + terminal):", mb / window, window);
  // On a busy machine the ratio is held down by how soon the host's terminal reader gets a core, not
  // by the page: with the page's terminal writing nothing it is the same. Hence the aim.
  std::printf("%-30s %8.2f (aim: at least 0.60 on a busy machine)\n", "ratio window/bare:", bare / window);
  return 0;
}
