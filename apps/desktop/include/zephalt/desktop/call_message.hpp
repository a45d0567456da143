#pragma once
// The text a page posts for one command call: {"cmd": name, "args": {...}, "key": invoke key,
// "page": page token}. Arguments that nest deeper than the reader allows are left out of the
// call and remembered, so the command refuses them with its invalid-arguments text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

// The longest call message a page may post, counted as a page counts a text's length (UTF-16
// code units): 4 Mi. The longest call the application makes is a message to an agent, at most
// 100,000 characters, which JSON writes in at most 600,000 units (a control character or a lone
// surrogate as a six-unit escape); terminal input goes in pieces of 8,192 units. A longer message
// is refused before it is read or copied: reading 400 MB took seconds and six times its size in
// memory.
inline constexpr std::size_t kMaxCallMessageLength = std::size_t{4} * 1024 * 1024;

// The answer to a call message longer than kMaxCallMessageLength (validation,
// "request_too_large"). Nothing is logged for it.
[[nodiscard]] CommandError call_too_large();

struct CallMessage {
  std::string name;
  // Absent or not a text: none.
  std::optional<std::string> key;
  std::optional<std::string> page;
  // The call's arguments ("args"; an empty object when absent), with the too-deep one left out.
  nlohmann::json args = nlohmann::json::object();
  // The argument whose value nested too deep; an empty text when the arguments as a whole did, or
  // when more than one argument did.
  std::optional<std::string> deep_argument;
};

// Nothing when the text is not a JSON object with a text "cmd", or when anything outside "args"
// nests too deep. Each argument may nest core::kMaxJsonDepth levels.
[[nodiscard]] std::optional<CallMessage> read_call_message(std::string_view text);

// The call a command receives from a message (its arguments are moved out of it).
[[nodiscard]] CommandCall command_call(CallMessage& message, std::string webview_label);

}  // namespace zephalt::desktop
