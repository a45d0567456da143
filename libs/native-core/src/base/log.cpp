#include "zephalt/core/log.hpp"

// Until the log writer is in place every record is discarded, as before set-up.
namespace zephalt::core::log {
bool enabled(Level, std::string_view) noexcept { return false; }
void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) noexcept {}
}  // namespace zephalt::core::log
