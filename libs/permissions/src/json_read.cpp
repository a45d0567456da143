#include "json_read.hpp"

#include <set>
#include <vector>

#include "zephalt/base/json_read.hpp"

namespace zephalt::permissions::detail {

namespace {
struct DuplicateKey {
  std::string key;
};
struct TooDeep {};
}  // namespace

std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        if (depth >= core::kMaxStoredJsonDepth) throw TooDeep{};
        open_objects.emplace_back();
        break;
      case Event::array_start:
        if (depth >= core::kMaxStoredJsonDepth) throw TooDeep{};
        break;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key:
        if (!open_objects.empty() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return std::unexpected("the value " + core::json_fault_text(core::JsonFault::TooDeep, core::kMaxStoredJsonDepth));
  } catch (const DuplicateKey& dup) {
    return std::unexpected("duplicate key \"" + dup.key + "\"");
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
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
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

}  // namespace zephalt::permissions::detail
