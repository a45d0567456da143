#pragma once
// The process-wide structured log. Every record has a level, a target (a module path such as
// "zephalt_core::db"), an "event" name and further named fields in a fixed order.
// Until logging is set up, and after it is stopped, records go nowhere.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephalt::core::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  nlohmann::ordered_json value;
};

// True when the installed filter lets a record of this level and target through.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Formats, redacts and queues one record; never blocks and never fails.
void emit(Level level, std::string_view target, std::string_view event,
          std::initializer_list<Field> fields = {}) noexcept;

inline void error(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Error, target, event, fields);
}
inline void warn(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Warn, target, event, fields);
}
inline void info(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Info, target, event, fields);
}
inline void debug(std::string_view target, std::string_view event, std::initializer_list<Field> fields = {}) noexcept {
  emit(Level::Debug, target, event, fields);
}

}  // namespace zephalt::core::log
