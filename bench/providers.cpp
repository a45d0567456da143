// Agent output through a child's pipe and the standard-output line reader into a consumer that
// drops every line, next to a bare read() loop over the same writer's pipe, for three shapes of
// output: recorded agent lines, 1 MiB lines and 8 MiB + 1 byte lines (skipped by the reader).
// Reader and bare loop take turns, three runs each, and the best of each counts, so that a burst of
// load elsewhere on the machine lands on one run rather than on the ratio. Also the memory the reader
// needs for one line over the limit, and the peak resident memory of the reader's runs.
//
//   bench_providers [megabytes]     (default 256 per run)
//   bench_providers --only reader|bare recorded|mib|huge [megabytes]     one loop alone, for a profiler

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zephalt/providers/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zephalt::providers;

const char* self_path = nullptr;

std::string recorded_lines() {
  std::ifstream in(std::string(ZEPHALT_BENCH_FIXTURES) + "/agent-stream/cli-2.1.261-partial-messages-tool-call.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  std::string lines = text.str();
  if (lines.empty()) {
    // Without the shared fixtures: a typical streamed text delta line.
    lines =
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me look at the file first."}},"session_id":"0190b2c3-0000-7000-8000-000000000000","parent_tool_use_id":null,"uuid":"0190b2c3-0000-7000-8000-000000000001"})"
        "\n";
  }
  return lines;
}

// The writer: repeats one block of the shape's lines until `total` bytes are written.
int write_shape(const std::string& shape, std::size_t total) {
  std::string block;
  if (shape == "recorded") {
    const std::string lines = recorded_lines();
    while (block.size() < 4'194'304) block += lines;
  } else if (shape == "mib") {
    const std::string line = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                             std::string(1'048'576 - 80, 'r') + "\"}]}}";
    for (int i = 0; i < 4; ++i) block += line + "\n";
  } else {
    block = std::string(kMaxLineBytes + 1, 'h') + "\n";
  }
  std::size_t written = 0;
  while (written < total) {
    std::size_t at = 0;
    while (at < block.size() && written < total) {
      const ssize_t got = ::write(1, block.data() + at, std::min(block.size() - at, total - written));
      if (got <= 0) return 1;
      at += static_cast<std::size_t>(got);
      written += static_cast<std::size_t>(got);
    }
  }
  return 0;
}

std::shared_ptr<ChildHandle> start_writer(const std::string& shape, std::size_t total) {
  ChildCommand command{self_path, {"--write", shape, std::to_string(total)}, {}, std::nullopt};
  auto child = ChildHandle::spawn(command, Stdio::Null, Stdio::Pipe, Stdio::Null);
  if (!child) {
    std::fprintf(stderr, "could not start the writer: %s\n", child.error().display().c_str());
    std::exit(1);
  }
  return *child;
}

struct Run {
  double seconds = 0;
  std::size_t bytes = 0;
};

Run reader_run(const std::string& shape, std::size_t total) {
  const auto start = Clock::now();
  auto child = start_writer(shape, total);
  auto channel = std::make_shared<LineChannel>();
  auto reader = start_named_thread("zephalt-bench-reader", [pipe = child->take_stdout(), channel]() mutable {
    stdout_reader(std::move(pipe), channel);
  });
  if (!reader) std::exit(1);
  Run run;
  while (true) {
    const OutputLine line = channel->receive();
    if (const auto* text = std::get_if<OutputLine::Line>(&line.value)) {
      run.bytes += text->text.size() + 1;
    } else if (const auto* skipped = std::get_if<OutputLine::TooLong>(&line.value)) {
      run.bytes += skipped->bytes + 1;
    } else {
      break;
    }
  }
  reader->join();
  (void)child->wait_with_deadline(std::chrono::minutes(1));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

Run bare_run(const std::string& shape, std::size_t total) {
  const auto start = Clock::now();
  auto child = start_writer(shape, total);
  Fd pipe = child->take_stdout();
  std::vector<char> buffer(kStdoutReadBuffer);
  Run run;
  while (true) {
    const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    if (got <= 0) break;
    run.bytes += static_cast<std::size_t>(got);
  }
  (void)child->wait_with_deadline(std::chrono::minutes(1));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// Starts a new peak for VmHWM.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  self_path = argv[0];
  if (argc == 4 && std::strcmp(argv[1], "--write") == 0)
    return write_shape(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc >= 4 && std::strcmp(argv[1], "--only") == 0) {
    const std::size_t only_total = (argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 256) * 1'000'000;
    const Run run = std::strcmp(argv[2], "bare") == 0 ? bare_run(argv[3], only_total) : reader_run(argv[3], only_total);
    std::printf("%s %s: %.0f MB/s\n", argv[2], argv[3], static_cast<double>(run.bytes) / 1e6 / run.seconds);
    return 0;
  }
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::size_t total = megabytes * 1'000'000;

  // Memory first, before the throughput runs raise the peak: one line of 8 MiB + 1 byte.
  const long peak_before = status_kib("VmHWM:");
  (void)reader_run("huge", kMaxLineBytes + 2);
  const long peak_growth = status_kib("VmHWM:") - peak_before;
  const long budget = static_cast<long>((kMaxLineBytes + kStdoutReadBuffer) / 1024);
  std::printf("peak memory for lines over the limit: %ld KiB (8 MiB + one read buffer = %ld KiB, ratio %.2f)\n",
              peak_growth, budget, static_cast<double>(peak_growth) / static_cast<double>(budget));

  constexpr int kRounds = 3;
  std::printf("%-10s %12s %12s %8s %6s %16s   (best of %d runs each)\n", "shape", "reader MB/s", "bare MB/s", "ratio",
              "aim", "reader peak MiB", kRounds);
  // A line over the limit is still kept up to the limit, 8 MiB of memory written and scanned per
  // line where the bare loop reuses one read buffer: a read loop doing only that needs about 1.7
  // times the bare loop's processor time, hence its lower aim.
  const std::pair<std::string, double> shapes[] = {{"recorded", 0.80}, {"mib", 0.80}, {"huge", 0.55}};
  for (const auto& [shape, aim] : shapes) {
    double reader_rate = 0;
    double bare_rate = 0;
    long peak_kib = 0;
    for (int round = 0; round < kRounds; ++round) {
      reset_peak();
      const Run reader = reader_run(shape, total);
      peak_kib = std::max(peak_kib, status_kib("VmHWM:"));
      const Run bare = bare_run(shape, total);
      reader_rate = std::max(reader_rate, static_cast<double>(reader.bytes) / 1e6 / reader.seconds);
      bare_rate = std::max(bare_rate, static_cast<double>(bare.bytes) / 1e6 / bare.seconds);
    }
    std::printf("%-10s %12.0f %12.0f %8.2f %6.2f %16.1f\n", shape.c_str(), reader_rate, bare_rate,
                reader_rate / bare_rate, aim, static_cast<double>(peak_kib) / 1024.0);
  }
  return 0;
}
