/*
 * Sends the process log to a temporary folder and reads it back as JSON. Reading flushes the
 * writer first, then parses the files line by line, and with_event filters that result.
 */
#include "support/log_recorder.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zephalt::testing {

LogRecorder::LogRecorder() {
  auto guard = zephalt::core::log::init_logging(dir_.path() / "logs");
  if (!guard) std::abort();
  guard_ = std::move(guard).value();
}

// The body runs before the members are destroyed, so the guard is released while the log folder
// still exists.
LogRecorder::~LogRecorder() { guard_.release(); }

std::vector<nlohmann::json> LogRecorder::records() const {
  (void)zephalt::core::log::flush_for_testing();
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "logs", ec)) {
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a broken line into a discarded value, which with_event
      // drops because it is no object.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
  return out;
}

std::vector<nlohmann::json> LogRecorder::with_event(std::string_view event, std::string_view level) const {
  std::vector<nlohmann::json> out;
  for (auto& record : records()) {
    if (!record.is_object() || !record.contains("fields")) continue;
    if (record["fields"].value("event", std::string()) != event) continue;
    // An empty level lets records of each level through.
    if (!level.empty() && record.value("level", std::string()) != level) continue;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace zephalt::testing
