#pragma once
// The text a page posts for one command call: {"cmd": name, "args": {...}, "key": invoke key,
// "page": page token}. Arguments that nest deeper than the reader allows are left out of the
// call and remembered, so the command refuses them with its invalid-arguments text.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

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
