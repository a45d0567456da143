// Test helper: runs a core on a data folder and records events without end, printing the sequence
// number of every acknowledged one ("seq N"), until a write answers that the core stopped writing
// (its database file was replaced under it). Then it prints "stopped" and
//   quit: ends as the application does when it is closed (the core's shutdown, the log flushed,
//         then _exit);
//   kill: waits to be killed.
//   restore_helper <data folder> quit|kill

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "zephalt/base/log.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/setup.hpp"

using namespace zephalt::core;

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path data_dir = argv[1];
  const std::string_view ending = argv[2];
  if (auto made = create_data_dir(data_dir); !made) {
    say("failed " + made.error().full_text());
    return 1;
  }
  auto logging = log::init_logging(data_dir / "logs");
  auto started = start_core(data_dir, "9.9.9-restore", ReleaseChannel::Beta);
  if (!started) {
    say("failed " + started.error().full_text());
    return 1;
  }
  CoreRuntime& core = **started;
  for (;;) {
    auto recorded = EventLog::record(core, events::NewEvent{{}, events::PreviousSessionInterrupted{"t"}, {}});
    if (recorded) {
      say("seq " + std::to_string(recorded->seq));
      continue;
    }
    if (!core.database_damaged()) continue;
    say("stopped");
    break;
  }
  if (ending == "quit") {
    core.shutdown();
    if (logging) logging->release();
    ::_exit(0);
  }
  for (;;) ::pause();
}
