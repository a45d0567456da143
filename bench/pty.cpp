// Output throughput of a shell session (reader, scroll-back, one subscriber) next to the same
// command's output read straight from a bare pseudo terminal, and the memory of idle sessions.
//
//   bench_pty [megabytes]     (default 50: pseudo terminals here move about 12 MB/s, so the four
//                             runs of 200 MB the throughput comparison suggests would take minutes)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_bare.hpp"
#include "zephalt/pty/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zephalt::bench::bare_run;
using zephalt::bench::command_for;
using zephalt::bench::expected_output;
using zephalt::pty::PtyExitState;
using zephalt::pty::PtySession;
using zephalt::pty::PtySpawnSpec;

double session_run(std::size_t megabytes, std::size_t expected) {
  std::atomic<std::size_t> received{0};
  std::atomic<bool> ended{false};
  PtySpawnSpec launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", command_for(megabytes)};
  launch.cwd = "/tmp";
  const auto start = Clock::now();
  auto session = PtySession::spawn(std::move(launch), [&](PtyExitState) { ended = true; });
  if (!session) {
    std::fprintf(stderr, "spawn failed: %s\n", session.error().display().c_str());
    std::exit(1);
  }
  (*session)->subscribe(
      [&](std::string_view chunk) {
        received.fetch_add(chunk.size(), std::memory_order_relaxed);
        return true;
      },
      [&](std::string_view history) {
        received.fetch_add(history.size(), std::memory_order_relaxed);
        return true;
      });
  while (received.load() < expected) {
    if (ended && Clock::now() - start > std::chrono::minutes(2)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (received.load() != expected) std::fprintf(stderr, "session: %zu of %zu bytes\n", received.load(), expected);
  return seconds;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const std::size_t expected = expected_output(megabytes << 20);
  std::printf("command: %s (%zu output bytes)\n", command_for(megabytes).c_str(), expected);

  double best_session = 1e9, best_bare = 1e9;
  for (int round = 0; round < 2; ++round) {
    best_bare = std::min(best_bare, bare_run(megabytes, expected));
    best_session = std::min(best_session, session_run(megabytes, expected));
  }
  const double mb = static_cast<double>(expected) / 1e6;
  std::printf("bare pty:           %8.1f MB/s (%.2f s)\n", mb / best_bare, best_bare);
  std::printf("session+subscriber: %8.1f MB/s (%.2f s)\n", mb / best_session, best_session);
  std::printf("ratio session/bare: %8.2f\n", best_bare / best_session);

  // Twelve idle interactive shells.
  const long before = rss_kib();
  std::vector<std::shared_ptr<PtySession>> idle;
  for (int i = 0; i < 12; ++i) {
    PtySpawnSpec launch;
    launch.program = "/bin/sh";
    launch.cwd = "/tmp";
    auto session = PtySession::spawn(std::move(launch), {});
    if (session) idle.push_back(*session);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kib();
  std::printf("12 idle sessions:   %ld KiB resident in this process (%.1f KiB each, 3 threads each)\n", after - before,
              static_cast<double>(after - before) / 12.0);
  std::printf("ratio per session / initial scroll-back ring (64 KiB): %.2f\n",
              static_cast<double>(after - before) / 12.0 / 64.0);
  for (auto& session : idle) session->stop();
  return 0;
}
