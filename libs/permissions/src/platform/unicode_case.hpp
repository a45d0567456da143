#pragma once
// Simple Unicode lower-case mapping of one code point, from the system's Unicode tables.

namespace zephalt::permissions::platform {

[[nodiscard]] char32_t simple_lowercase(char32_t cp) noexcept;

}  // namespace zephalt::permissions::platform
