/*
 * Turns the JSON payload of a command call into typed C++ arguments and shapes the errors that go
 * back to the caller. command_arg_value looks up one key, picks the ArgReader specialization for
 * the requested type at compile time, and wraps that reader's plain reason in a text naming the
 * key and the command. Readers therefore return only the reason and leave the wording around it to
 * their caller. The template's body is in this source file, so the instantiations at the end fix
 * which types other sources can ask for. Core errors take another path, through
 * log_command_failure.
 */
#include "zephalt/desktop/command.hpp"

#include <limits>

#include <fmt/format.h>

#include "zephalt/base/json_read.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/core/settings.hpp"

namespace zephalt::desktop {

namespace {

using Reason = std::expected<void, std::string>;

// The float test has to come first, because is_number() is true for floats too: 1.5 gives "a
// floating-point number", 1 gives "an integer".
std::string found_type(const nlohmann::json& value) {
  if (value.is_number_float()) return "a floating-point number";
  if (value.is_number()) return "an integer";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_null()) return "null";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return value.type_name();
}

std::string wrong_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: found {}, expected {}", found_type(value), expected);
}

// Floats are refused even when whole, so 3.0 is a wrong type. The JSON library parses non-negative
// integers as unsigned and negative ones as signed, hence the two branches. For std::uint16_t,
// 65536 takes the first branch and fails against 65535, while -1 takes the second and fails the
// sign test.
template <typename T>
std::expected<T, std::string> read_integer(const nlohmann::json& value, std::string_view expected) {
  if (!value.is_number_integer()) return std::unexpected(wrong_type(value, expected));
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The maximum of T is never negative, so widening it to 64 bits loses nothing. For
    // std::int64_t this refuses 9223372036854775808, which the cast below would turn into a
    // negative number.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("invalid value: integer {}, expected {}", n, expected));
    }
    return static_cast<T>(n);
  }
  const auto n = value.get<std::int64_t>();
  if constexpr (std::numeric_limits<T>::is_signed) {
    // No range check is needed for std::int64_t, the one signed type read here, since it holds
    // whatever get() returned. A narrower signed type would need its own check.
    return static_cast<T>(n);
  } else {
    // The sign is tested before the cast to unsigned. As std::uint64_t, -1 becomes
    // 18446744073709551615, which the next check would accept for a 64-bit target.
    if (n < 0) return std::unexpected(fmt::format("invalid value: integer {}, expected {}", n, expected));
    if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(fmt::format("invalid value: integer {}, expected {}", n, expected));
    }
    return static_cast<T>(n);
  }
}

// How one argument type is read from its JSON value (null pointer: the key is absent).
template <typename T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const nlohmann::json& value, const CommandCall&) {
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct ArgReader<std::optional<std::string>> {
  // OptionalReader tests only that this member exists, not its value. It lets command_arg_value
  // accept an absent key, which then gives the same empty optional as an explicit null.
  static constexpr bool kOptional = true;
  static std::expected<std::optional<std::string>, std::string> read(const nlohmann::json& value, const CommandCall&) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a string or null"));
    return value.get<std::string>();
  }
};

template <>
struct ArgReader<std::uint16_t> {
  static std::expected<std::uint16_t, std::string> read(const nlohmann::json& value, const CommandCall&) {
    return read_integer<std::uint16_t>(value, "an integer from 0 to 65535");
  }
};

template <>
struct ArgReader<std::uint32_t> {
  static std::expected<std::uint32_t, std::string> read(const nlohmann::json& value, const CommandCall&) {
    return read_integer<std::uint32_t>(value, "an integer from 0 to 4294967295");
  }
};

template <>
struct ArgReader<std::uint64_t> {
  static std::expected<std::uint64_t, std::string> read(const nlohmann::json& value, const CommandCall&) {
    return read_integer<std::uint64_t>(value, "an unsigned 64-bit integer");
  }
};

template <>
struct ArgReader<std::int64_t> {
  static std::expected<std::int64_t, std::string> read(const nlohmann::json& value, const CommandCall&) {
    return read_integer<std::int64_t>(value, "a signed 64-bit integer");
  }
};

template <>
struct ArgReader<std::optional<std::int64_t>> {
  static constexpr bool kOptional = true;
  static std::expected<std::optional<std::int64_t>, std::string> read(const nlohmann::json& value,
                                                                      const CommandCall& call) {
    if (value.is_null()) return std::nullopt;
    // Only null is handled here, so a wrong type is answered with the plain integer reader's text,
    // which does not mention null.
    return ArgReader<std::int64_t>::read(value, call);
  }
};

template <>
struct ArgReader<std::optional<bool>> {
  static constexpr bool kOptional = true;
  static std::expected<std::optional<bool>, std::string> read(const nlohmann::json& value, const CommandCall&) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_boolean()) return std::unexpected(wrong_type(value, "a boolean or null"));
    return value.get<bool>();
  }
};

template <>
struct ArgReader<core::PermissionMode> {
  static std::expected<core::PermissionMode, std::string> read(const nlohmann::json& value, const CommandCall&) {
    // The type test must stay ahead of get_ref, which throws when the value is not a string.
    if (!value.is_string()) return std::unexpected(wrong_type(value, "a permission mode"));
    auto mode = core::enum_from_name<core::PermissionMode>(value.get_ref<const std::string&>());
    if (!mode) return std::unexpected(std::string("unknown permission mode"));
    return *mode;
  }
};

template <>
struct ArgReader<std::optional<nlohmann::json>> {
  static constexpr bool kOptional = true;
  static std::expected<std::optional<nlohmann::json>, std::string> read(const nlohmann::json& value,
                                                                        const CommandCall&) {
    // Makes no type check, so the command has to cope with whatever kind of JSON arrives.
    return value;
  }
};

template <>
struct ArgReader<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> read(const nlohmann::json& value, const CommandCall&) {
    if (!value.is_object()) return std::unexpected(wrong_type(value, "an object"));
    return value;
  }
};

template <>
struct ArgReader<ChannelHandle> {
  static std::expected<ChannelHandle, std::string> read(const nlohmann::json& value, const CommandCall& call) {
    // The resolver is attached to the call by Dispatcher::invoke and may be null, in which case
    // channel arguments cannot be read.
    if (call.channels == nullptr) return std::unexpected(std::string("this caller cannot pass channels"));
    auto channel = call.channels->resolve(value);
    if (!channel) return std::unexpected(std::move(channel).error());
    // resolve() can fail with its own text or succeed with an empty handle. Both are refused, so a
    // command that gets a handle never has to test it for emptiness.
    if (!*channel) return std::unexpected(std::string("the reference does not name a channel"));
    return std::move(channel).value();
  }
};

template <>
struct ArgReader<core::SettingsPatch> {
  static std::expected<core::SettingsPatch, std::string> read(const nlohmann::json& value, const CommandCall&) {
    auto patch = core::SettingsPatch::from_json(value);
    if (!patch) return std::unexpected(patch.error().message());
    return std::move(patch).value();
  }
};

template <typename R>
concept OptionalReader = requires {
  R::kOptional;
};

}  // namespace

// Callers see two shapes: a bare JSON string for invalid arguments, and the IpcError's own JSON
// for the rest.
nlohmann::ordered_json CommandError::to_json() const {
  if (is_invalid_args()) return nlohmann::ordered_json(text());
  return ipc().to_json();
}

// For key `id` and command `thread_get`, an absent key reads: invalid args `id` for command
// `thread_get`: missing required key id.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

core::IpcError log_command_failure(std::string_view command, core::ZepError error) {
  constexpr std::string_view kTarget = "zephalt_core::runtime";
  // The check spares building the fields when the level is off. The returned error is made either
  // way, so logging has no effect on the answer.
  if (core::log::enabled(core::log::Level::Error, kTarget)) {
    core::log::error(
        kTarget, "ipc.command_failed",
        {{"command", std::string(command)}, {"error_code", std::string(error.code())}, {"error", error.full_text()}});
  }
  return core::IpcError::from_error(error);
}

template <typename T>
ArgResult<T> command_arg_value(const CommandCall& call, std::string_view command, std::string_view key) {
  using Reader = ArgReader<T>;
  auto refuse = [&](std::string_view reason) {
    return std::unexpected(CommandError::invalid_args(invalid_args_text(key, command, reason)));
  };
  const auto* args = std::get_if<nlohmann::json>(&call.payload);
  if (args == nullptr) return refuse("the call carries raw bytes, not JSON arguments");
  // An empty deep_argument refuses whichever key is asked for; a name refuses that key alone and
  // leaves the others readable. This comes before the object test, so excessive nesting is the
  // reason reported when both apply.
  if (call.deep_argument && (call.deep_argument->empty() || *call.deep_argument == key)) {
    return refuse("the value " + core::json_fault_text(core::JsonFault::TooDeep, core::kMaxJsonDepth));
  }
  if (!args->is_object()) return refuse("the arguments are not a JSON object");
  const auto found = args->find(key);
  if (found == args->end()) {
    // Decided at compile time from the reader: an optional type yields its empty value for an
    // absent key, any other type is refused.
    if constexpr (OptionalReader<Reader>) {
      return T{};
    } else {
      return refuse(fmt::format("missing required key {}", key));
    }
  }
  auto value = Reader::read(*found, call);
  if (!value) return refuse(value.error());
  return std::move(value).value();
}

// A new argument type needs both an ArgReader specialization and a line here; without the line,
// other sources that use it fail to link.
template ArgResult<std::string> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<std::optional<std::string>> command_arg_value(const CommandCall&, std::string_view,
                                                                 std::string_view);
template ArgResult<std::uint16_t> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<std::uint32_t> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<std::uint64_t> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<std::int64_t> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<std::optional<std::int64_t>> command_arg_value(const CommandCall&, std::string_view,
                                                                  std::string_view);
template ArgResult<std::optional<bool>> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<core::PermissionMode> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<nlohmann::json> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<std::optional<nlohmann::json>> command_arg_value(const CommandCall&, std::string_view,
                                                                    std::string_view);
template ArgResult<ChannelHandle> command_arg_value(const CommandCall&, std::string_view, std::string_view);
template ArgResult<core::SettingsPatch> command_arg_value(const CommandCall&, std::string_view, std::string_view);

}  // namespace zephalt::desktop
