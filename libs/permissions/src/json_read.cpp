/*
 * Reads JSON text under one shared nesting limit and names a parsed value's type in words that fit
 * an error sentence.
 */
#include "json_read.hpp"

#include "zephalt/base/json_read.hpp"

namespace zephalt::permissions::detail {

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  return core::read_json_strict(text, core::kMaxStoredJsonDepth);
}

std::string_view json_type_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    // The library stores 5 as unsigned and -5 as signed; both get the same words.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a number";
    // Binary and discarded values, which have no case above, end here.
    default:
      return "an unsupported value";
  }
}

}  // namespace zephalt::permissions::detail
