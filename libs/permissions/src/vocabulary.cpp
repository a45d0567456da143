#include "zephalt/permissions/vocabulary.hpp"

#include <nlohmann/json.hpp>

#include "json_read.hpp"
#include "zephalt/base/text.hpp"

namespace zephalt::permissions {

core::ZepError json_error(std::string message) {
  return core::ZepError::serialization(core::JsonError(std::move(message)));
}

template <typename E>
std::string unrecognised_name_text(std::string_view name) {
  std::string text = "unrecognised name \"";
  text += core::shown_value(name);
  text += "\", expected one of ";
  bool first = true;
  for (std::string_view accepted : core::EnumNames<E>::names) {
    if (!first) text += ", ";
    first = false;
    text += '"';
    text += accepted;
    text += '"';
  }
  return text;
}

template <typename E>
std::expected<E, std::string> name_from_value(const nlohmann::json& value) {
  auto match = [](const std::string& name) -> std::expected<E, std::string> {
    if (auto found = enum_from_name<E>(name)) return *found;
    return std::unexpected(unrecognised_name_text<E>(name));
  };
  if (value.is_string()) return match(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1)
      return std::unexpected("expected an object with exactly one member, found " + std::to_string(value.size()));
    auto member = value.begin();
    auto found = match(member.key());
    if (!found) return found;
    if (!member.value().is_null()) {
      return std::unexpected("the member \"" + core::shown_value(member.key()) + "\" must be null, found " +
                             std::string(detail::json_type_text(member.value())));
    }
    return found;
  }
  return std::unexpected("expected a name, found " + std::string(detail::json_type_text(value)));
}

template <typename E>
core::Result<E> read_name(std::string_view json_text) {
  auto parsed = detail::parse_strict(json_text);
  if (!parsed) return core::fail(json_error(std::move(parsed).error()));
  auto value = name_from_value<E>(*parsed);
  if (!value) return core::fail(json_error(std::move(value).error()));
  return *value;
}

template <typename E>
core::Result<E> name_from_column(std::string_view text) {
  if (auto found = enum_from_name<E>(text)) return *found;
  return core::fail(json_error(unrecognised_name_text<E>(text)));
}

#define ZEPHALT_PERMISSIONS_NAME_READERS(E)                                         \
  template std::string unrecognised_name_text<E>(std::string_view);                 \
  template std::expected<E, std::string> name_from_value<E>(const nlohmann::json&); \
  template core::Result<E> read_name<E>(std::string_view);                          \
  template core::Result<E> name_from_column<E>(std::string_view);

ZEPHALT_PERMISSIONS_NAME_READERS(Scope)
ZEPHALT_PERMISSIONS_NAME_READERS(PermissionMode)
ZEPHALT_PERMISSIONS_NAME_READERS(Effect)
ZEPHALT_PERMISSIONS_NAME_READERS(RuleEffect)
ZEPHALT_PERMISSIONS_NAME_READERS(ApprovalDecision)
ZEPHALT_PERMISSIONS_NAME_READERS(ApprovalStatus)
ZEPHALT_PERMISSIONS_NAME_READERS(GrantKind)
ZEPHALT_PERMISSIONS_NAME_READERS(GitOperation)

#undef ZEPHALT_PERMISSIONS_NAME_READERS

}  // namespace zephalt::permissions
