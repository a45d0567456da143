#pragma once
// Strict JSON parsing shared by the engine's readers.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephalt::permissions::detail {

// Parses one JSON value; only whitespace may surround it, and a key given twice in one object is
// refused with an error that names the key.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

// "a string", "an object" ... for error texts.
[[nodiscard]] std::string_view json_type_text(const nlohmann::json& value);

}  // namespace zephalt::permissions::detail
