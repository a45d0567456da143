// The memory each running child's guard costs a host with a large heap that keeps changing, next
// to what the child's own program (a bare `sleep`) costs. The host fills its heap, starts its
// children, then rewrites the whole heap, as a host with busy threads does over a child's life.
//
//   bench_guard_memory [heap megabytes] [children]     (default 512 and 4)

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zephalt/providers/process.hpp"

namespace {

using namespace zephalt::providers;
using namespace std::chrono_literals;

// Rss and Pss of a process in KiB, from /proc/<pid>/smaps_rollup.
struct Memory {
  long rss = 0;
  long pss = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory memory;
  std::string name;
  long value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> name >> value)) continue;
    if (name == "Rss:") memory.rss = value;
    if (name == "Pss:") memory.pss = value;
  }
  return memory;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int children = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::size_t bytes = megabytes << 20;
  std::unique_ptr<char[]> heap(new char[bytes]);
  std::memset(heap.get(), 1, bytes);

  std::vector<std::shared_ptr<ChildHandle>> running;
  for (int i = 0; i < children; ++i) {
    auto child = ChildHandle::spawn(ChildCommand{"/bin/sleep", {"600"}, {}, std::nullopt}, Stdio::Null, Stdio::Null,
                                    Stdio::Null);
    if (!child) {
      std::fprintf(stderr, "bench_guard_memory: can't start a child: %s\n", child.error().display().c_str());
      return 1;
    }
    running.push_back(std::move(*child));
  }
  // The host's heap changes while its children run.
  std::memset(heap.get(), 2, bytes);

  Memory guards;
  Memory programs;
  for (const auto& child : running) {
    const Memory guard = memory_of(parent_of(static_cast<pid_t>(child->pid())));
    const Memory program = memory_of(static_cast<pid_t>(child->pid()));
    guards.rss += guard.rss;
    guards.pss += guard.pss;
    programs.rss += program.rss;
    programs.pss += program.pss;
  }
  std::printf("host heap %zu MiB, %d children; per child (KiB):\n", megabytes, children);
  std::printf("  guard   rss %8ld  pss %8ld\n", guards.rss / children, guards.pss / children);
  std::printf("  program rss %8ld  pss %8ld   (bare sleep: the baseline)\n", programs.rss / children,
              programs.pss / children);
  std::printf("  guard / program: rss %.2f  pss %.2f\n", static_cast<double>(guards.rss) / programs.rss,
              static_cast<double>(guards.pss) / programs.pss);
  std::printf("  guard pss / host heap: %.4f\n", static_cast<double>(guards.pss / children) / (bytes >> 10));
  std::printf("host peak rss %ld KiB\n", peak_rss_kib());
  for (const auto& child : running) child->kill_process_tree();
  return heap[bytes / 2] == 2 ? 0 : 1;
}
