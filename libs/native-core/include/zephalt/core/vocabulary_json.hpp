#pragma once
// Readers of the shared enumerations from one JSON value. The event log reads stored payload
// members with them; the permission engine and the thread runtime read stored columns with them
// (handing the column text over as a JSON string) and turn a failure into their own error.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/vocabulary.hpp"

namespace zephalt::core {

// The failure every JSON value reader gives: a value of the wrong form. Its text is only for
// whoever converts it into an error of their own.
[[nodiscard]] ZepError json_value_error(std::string reason);

// Reads an enumeration: a JSON string holding exactly one of the type's wire names (byte for byte,
// case-sensitive), or an object with exactly one member named by a wire name whose value is null
// or an empty object. Every other value fails.
template <typename E, typename Json = nlohmann::json>
[[nodiscard]] Result<E> enum_from_json(const Json& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.template get_ptr<const std::string*>();
  } else if (value.is_object() && value.size() == 1) {
    const auto member = value.begin();
    const auto& inner = member.value();
    if (!(inner.is_null() || (inner.is_object() && inner.empty()))) {
      return fail(json_value_error("an enumeration object must hold null or an empty object"));
    }
    name = &member.key();
  } else {
    return fail(json_value_error("expected an enumeration name"));
  }
  if (auto found = enum_from_name<E>(*name)) return *found;
  return fail(json_value_error("unknown enumeration name \"" + *name + "\""));
}

}  // namespace zephalt::core
