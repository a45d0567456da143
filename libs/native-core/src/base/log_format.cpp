// The log's line format: one compact JSON object a record, every text valid UTF-8 and redacted.

#include "zephalt/base/json_text.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/redact.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::core::log {
namespace {

// Text that goes into the line: valid UTF-8, then redacted.
std::string clean_text(std::string_view s) {
  std::string text = is_valid_utf8(s) ? std::string(s) : to_valid_utf8(s);
  redact_in_place(text);
  return text;
}

void append_clean_string(std::string& out, std::string_view s) { append_json_string(out, clean_text(s)); }

// Redacts every text inside a nested value, member names of nested objects included (they are
// data, not names the system chose).
nlohmann::ordered_json cleaned(const nlohmann::ordered_json& value) {
  if (value.is_string()) return clean_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(cleaned(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[clean_text(it.key())] = cleaned(it.value());
    return out;
  }
  return value;
}

void append_value(std::string& out, const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    append_clean_string(out, value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    out += cleaned(value).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } else {
    out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace

void append_log_timestamp(std::string& out, platform::SystemTime at) { out += format_utc_time(at, 6); }

std::string log_file_name(platform::SystemTime at) { return "zephalt." + format_utc_date(at) + ".log"; }

void format_record(std::string& out, platform::SystemTime at, Level level, std::string_view target,
                   std::string_view event, std::span<const Field> fields) {
  out += R"({"timestamp":")";
  append_log_timestamp(out, at);
  out += R"(","level":")";
  out += level_name(level);
  out += R"(","fields":{"event":)";
  append_clean_string(out, event);
  for (const Field& field : fields) {
    out += ',';
    append_json_string(out, is_valid_utf8(field.name) ? std::string(field.name) : to_valid_utf8(field.name));
    out += ':';
    append_value(out, field.value);
  }
  out += R"(},"target":)";
  append_json_string(out, is_valid_utf8(target) ? std::string(target) : to_valid_utf8(target));
  out += "}\n";
}

}  // namespace zephalt::core::log
