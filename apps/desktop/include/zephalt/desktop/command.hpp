#pragma once
// What every command shares: the call as the dispatcher hands it over, the answer, the two kinds
// of failure a page can receive, the extraction of arguments by key, and the logging of failures.
//
// A command is a function of its call (and the shared states it names) that answers a JSON value
// or a CommandError, so the dispatcher only routes by name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/core/ipc_error.hpp"
#include "zephalt/desktop/channel.hpp"

namespace zephalt::core {
struct SettingsPatch;
}

namespace zephalt::desktop {

// A native window handle, as the window toolkit gives it.
using NativeWindowHandle = std::uintptr_t;

// One call of a command from a page.
struct CommandCall {
  // The label of the calling web view ("main").
  std::string webview_label = "main";
  // The call's arguments: a JSON object by key, or raw bytes when the page sent bytes instead.
  std::variant<nlohmann::json, std::vector<std::uint8_t>> payload = nlohmann::json::object();
  // Turns channel references among the arguments into channels; none: no channel can be passed.
  ChannelResolver* channels = nullptr;
  // The native handle of the calling window, when the caller is a window's web view and its
  // handle can be obtained.
  std::optional<NativeWindowHandle> window;
  // The argument whose value nested too deep to be read (it is not in the payload); an empty
  // text: the arguments as a whole. Reading it gives the invalid-arguments text.
  std::optional<std::string> deep_argument;
};

// What a failing command answers: the page's error object, or, when the arguments could not be
// read, the host's own text ("invalid args `key` for command `name`: reason").
class CommandError {
 public:
  CommandError(core::IpcError error) : value_(std::move(error)) {}  // NOLINT: the usual failure
  [[nodiscard]] static CommandError invalid_args(std::string text) { return CommandError(std::move(text)); }

  [[nodiscard]] bool is_invalid_args() const noexcept { return std::holds_alternative<std::string>(value_); }
  // Only when !is_invalid_args().
  [[nodiscard]] const core::IpcError& ipc() const { return std::get<core::IpcError>(value_); }
  // Only when is_invalid_args().
  [[nodiscard]] const std::string& text() const { return std::get<std::string>(value_); }
  // The error object, or the host's text as a JSON string.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

 private:
  explicit CommandError(std::string text) : value_(std::move(text)) {}
  std::variant<core::IpcError, std::string> value_;
};

using CommandResult = std::expected<nlohmann::ordered_json, CommandError>;
template <typename T>
using ArgResult = std::expected<T, CommandError>;

// "invalid args `key` for command `command`: reason".
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Logs ERROR "ipc.command_failed" (target zephalt_core::runtime) with the command, the error's code
// and its full text, and gives the error's page form. The error is consumed.
[[nodiscard]] core::IpcError log_command_failure(std::string_view command, core::ZepError error);

// The page form of an error that is answered without a log record.
[[nodiscard]] inline core::IpcError unlogged(const core::ZepError& error) { return core::IpcError::from_error(error); }

// The result of a core call as a command sees it: the value, or the error logged as a failure of
// `command` and given in its page form. With ZEP_TRY a handler reads
// `auto record = ZEP_TRY(logged(kName, core::create_terminal(...)));`.
template <typename T>
[[nodiscard]] ArgResult<T> logged(std::string_view command, core::Result<T> result) {
  if (!result) return std::unexpected(CommandError(log_command_failure(command, std::move(result).error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The same with the error first wrapped: `wrap(error)` is logged and answered in its place.
template <typename T, typename Wrap>
[[nodiscard]] ArgResult<T> logged(std::string_view command, core::Result<T> result, Wrap&& wrap) {
  if (!result) return std::unexpected(CommandError(log_command_failure(command, wrap(std::move(result).error()))));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The same without a log record.
template <typename T>
[[nodiscard]] ArgResult<T> unlogged(core::Result<T> result) {
  if (!result) return std::unexpected(CommandError(unlogged(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// ---- argument extraction ----
//
// Each argument is read by key before the command's own steps run. A missing key, a call that
// carries raw bytes, a value of the wrong JSON type, a number out of range or a value the type
// refuses gives the host's invalid-arguments text; nothing is logged.

// One argument of type T. Supported: std::string, std::optional<std::string> (absent or null:
// none), std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t, std::optional<std::int64_t>
// (absent or null: none), std::optional<bool> (absent or null: none), core::PermissionMode (its wire
// name), nlohmann::json (an object), std::optional<nlohmann::json> (any value as given, null
// included; absent: none), ChannelHandle, core::SettingsPatch.
template <typename T>
[[nodiscard]] ArgResult<T> command_arg_value(const CommandCall& call, std::string_view command, std::string_view key);

// A text argument.
[[nodiscard]] inline ArgResult<std::string> string_command_arg(const CommandCall& call, std::string_view command,
                                                               std::string_view key) {
  return command_arg_value<std::string>(call, command, key);
}

}  // namespace zephalt::desktop
