#pragma once
// Installs the process log in a temporary folder for the length of a test and reads back the
// records written so far, so a test can check what was logged and what was not.

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "zephalt/base/log.hpp"

namespace zephalt::testing {

class LogRecorder {
 public:
  LogRecorder();
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // Every record written so far, parsed, in order.
  [[nodiscard]] std::vector<nlohmann::json> records() const;
  // The records with this "event" field (and this level, when one is given).
  [[nodiscard]] std::vector<nlohmann::json> with_event(std::string_view event, std::string_view level = {}) const;
  [[nodiscard]] std::size_t count(std::string_view event, std::string_view level = {}) const {
    return with_event(event, level).size();
  }

 private:
  TempDir dir_;
  zephalt::core::log::LogWriterGuard guard_;
};

}  // namespace zephalt::testing
