#pragma once
// Writing JSON text: a value as its one-line text, and straight into a string for the hot paths
// that do not build a tree.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephalt::core {

// Appends the text as a JSON string, escaped as the JSON library writes it: the short escapes
// for '"', '\\', '\b', '\f', '\n', '\r' and '\t', other bytes below 0x20 as \u00xx, everything
// else as is. The caller makes sure the text is valid UTF-8.
void append_json_string(std::string& out, std::string_view text);

// The value as one line of JSON text; bytes that are not valid UTF-8 become U+FFFD.
[[nodiscard]] std::string write_json(const nlohmann::ordered_json& value);

}  // namespace zephalt::core
