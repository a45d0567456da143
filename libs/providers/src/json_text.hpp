#pragma once
// JSON values of texts that may hold bytes from outside: always valid UTF-8, so every writer of the
// value (not only the engine's own) can write it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zephalt/base/utf8.hpp"

namespace zephalt::providers::detail {

inline nlohmann::ordered_json json_text(const std::string& text) {
  if (core::is_valid_utf8(text)) return nlohmann::ordered_json(text);
  return nlohmann::ordered_json(core::to_valid_utf8(text));
}

inline nlohmann::ordered_json json_text(const std::optional<std::string>& text) {
  return text ? json_text(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace zephalt::providers::detail
