// Redaction throughput on realistic log lines next to two baselines over the same lines in the
// same run: a plain copy of the bytes, and the honest one, a copy plus one pass of all the rules
// combined into a single matcher (a set of the same patterns) that only finds whether any rule
// matches. Then the cost of logging one record on the calling thread next to formatting the same
// JSON alone.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>
#include <nlohmann/json.hpp>

#include "zephalt/base/log.hpp"
#include "zephalt/base/redact.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> corpus() {
  const std::vector<std::string> shapes = {
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"INFO","fields":{"event":"app.started","version":"0.4.2","first_run":false},"target":"zephalt_core::runtime"})j",
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"INFO","fields":{"event":"terminal.created","terminal_id":"0195f2a4-7c1e-7d3a-9b1f-2c4d5e6f7a8b","shell":"bash"},"target":"zephalt_core::workspaces"})j",
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"ERROR","fields":{"event":"ipc.command_failed","command":"terminal_create","error_code":"database_busy","error":"Database/database_busy: The database is busy. Try again in a moment. <- database is locked"},"target":"zephalt_core::runtime"})j",
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"DEBUG","fields":{"event":"pty.read_ended","error":"Input/output error (os error 5)"},"target":"zephalt_pty"})j",
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"WARN","fields":{"event":"settings.invalid_value","key":"appearance.theme"},"target":"zephalt_core::settings"})j",
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"INFO","fields":{"event":"database.migration_applied","version":2,"name":"workspaces_and_terminals"},"target":"zephalt_core::db"})j",
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"WARN","fields":{"event":"provider.stderr","text":"npm ERR! code E401 npm ERR! Unable to authenticate, need: Bearer realm=\"https://registry.example.org/\", Authorization: Bearer abcdefghijklmnop1234"},"target":"zephalt_providers::launch"})j",
      R"j({"timestamp":"2025-03-05T09:05:03.042123Z","level":"ERROR","fields":{"event":"thread.shutdown_failed","thread_id":"0195f2a4-7c1e-7d3a-9b1f-2c4d5e6f7a8b","error":"fetch https://deploy:s3cr3tpass@git.example.com/app.git failed"},"target":"zephalt_threads::runtime"})j",
  };
  std::vector<std::string> lines;
  std::mt19937 rng(7);
  std::size_t bytes = 0;
  while (bytes < (8u << 20)) {
    std::string line = shapes[rng() % shapes.size()];
    line += "\n";
    bytes += line.size();
    lines.push_back(std::move(line));
  }
  return lines;
}

template <typename F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace zlog = zephalt::core::log;
  const auto lines = corpus();
  // --redact-only: the redaction loop alone, several times over, for a profiler.
  if (argc > 1 && std::string_view(argv[1]) == "--redact-only") {
    std::size_t out = 0;
    for (int round = 0; round < 20; ++round)
      for (const auto& l : lines) out += zephalt::core::redact(std::string(l)).size();
    std::printf("%zu bytes redacted\n", out);
    return 0;
  }
  std::size_t total = 0;
  for (const auto& l : lines) total += l.size();
  const double mb = static_cast<double>(total) / (1024.0 * 1024.0);

  (void)zephalt::core::redact("warm up");
  re2::RE2::Options options;
  options.set_log_errors(false);
  re2::RE2::Set combined(options, re2::RE2::UNANCHORED);
  for (const auto& rule : zephalt::core::redaction_rules()) {
    if (combined.Add(rule.pattern->pattern(), nullptr) < 0) {
      std::fprintf(stderr, "rule %d does not join the combined matcher\n", rule.number);
      return 1;
    }
  }
  if (!combined.Compile()) {
    std::fprintf(stderr, "the combined matcher does not compile\n");
    return 1;
  }
  std::size_t sink = 0;
  double copy_s = 1e9, redact_s = 1e9, combined_s = 1e9;
  std::vector<int> hits;
  // The three loops take turns and the fastest run of each counts: a burst of load elsewhere on the
  // machine lands on one run rather than on the ratio.
  for (int round = 0; round < 7; ++round) {
    combined_s = std::min(combined_s, seconds_of([&] {
                            for (const auto& l : lines) {
                              std::string c(l);
                              hits.clear();
                              sink += combined.Match(c, &hits) ? hits.size() : c.size();
                            }
                          }));
    copy_s = std::min(copy_s, seconds_of([&] {
                        for (const auto& l : lines) {
                          std::string c(l);
                          sink += c.size();
                        }
                      }));
    redact_s = std::min(redact_s, seconds_of([&] {
                          for (const auto& l : lines) sink += zephalt::core::redact(std::string(l)).size();
                        }));
  }
  std::printf("redaction: %zu lines, %.1f MB\n", lines.size(), mb);
  std::printf("  plain copy    %9.1f MB/s\n", mb / copy_s);
  std::printf("  copy+one pass of the combined rules %9.1f MB/s\n", mb / combined_s);
  std::printf("  copy+redact   %9.1f MB/s\n", mb / redact_s);
  std::printf("  ratio (redact time / copy time): %.1fx\n", redact_s / copy_s);
  // A line without a secret costs what the combined pass costs; one with a secret also needs the
  // rule's own search for where each match starts and ends and one past the last, which comes to
  // about 1.7 combined passes more (3 lines in 8 of this corpus have one), hence the aim.
  std::printf("  ratio (redact throughput / one combined pass): %.2f   (aim >= 0.55)\n", combined_s / redact_s);

  // One record on the calling thread: filter, format, redact each value, queue.
  const auto dir = std::filesystem::temp_directory_path() / ("zephalt-bench-" + std::to_string(std::random_device{}()));
  auto guard = zlog::init_logging(dir);
  if (!guard) {
    std::fprintf(stderr, "logging unavailable: %s\n", guard.error().full_text().c_str());
    return 1;
  }
  constexpr int kRecords = 100'000;  // below the queue's capacity, so nothing is dropped
  const double log_s = seconds_of([&] {
    for (int i = 0; i < kRecords; ++i)
      zlog::error(
          "zephalt_core::runtime", "ipc.command_failed",
          {{"command", "terminal_create"},
           {"error_code", "database_busy"},
           {"error", "Database/database_busy: The database is busy. Try again in a moment. <- database is locked"}});
  });
  guard->release();
  const double format_s = seconds_of([&] {
    for (int i = 0; i < kRecords; ++i) {
      nlohmann::ordered_json line = {
          {"timestamp", "2025-03-05T09:05:03.042123Z"},
          {"level", "ERROR"},
          {"fields",
           {{"event", "ipc.command_failed"},
            {"command", "terminal_create"},
            {"error_code", "database_busy"},
            {"error", "Database/database_busy: The database is busy. Try again in a moment. <- database is locked"}}},
          {"target", "zephalt_core::runtime"}};
      sink += line.dump().size();
    }
  });
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("one record on the calling thread (%d records)\n", kRecords);
  std::printf("  format JSON only   %8.0f ns\n", format_s / kRecords * 1e9);
  std::printf("  log (format+redact+queue) %8.0f ns\n", log_s / kRecords * 1e9);
  std::printf("  ratio (log / format only): %.2fx\n", log_s / format_s);
  return sink == 0 ? 2 : 0;
}
