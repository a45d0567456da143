#include "zephalt/desktop/call_message.hpp"

#include "zephalt/base/json_read.hpp"

namespace zephalt::desktop {

CommandError call_too_large() {
  return core::IpcError{core::ErrorKind::Validation, "request_too_large", "That request is too large to send.", false};
}

std::optional<CallMessage> read_call_message(std::string_view text) {
  using Event = nlohmann::json::parse_event_t;
  // The message is level 1, "args" level 2, an argument's value level 3 onwards. An array or
  // object that would open beyond the limit is skipped by the reader (its member is dropped) and
  // noted instead of built.
  constexpr int kArgumentLevel = 2;
  constexpr int kDeepest = kArgumentLevel + core::kMaxJsonDepth;
  bool in_args = false;
  std::string argument;
  std::optional<std::string> deep_argument;
  bool deep_elsewhere = false;
  auto note = [&](int depth, Event event, nlohmann::json& parsed) {
    if (event == Event::key) {
      if (depth == 1) {
        in_args = parsed.is_string() && parsed.get_ref<const std::string&>() == "args";
        argument.clear();
      } else if (depth == kArgumentLevel && in_args && parsed.is_string()) {
        argument = parsed.get<std::string>();
      }
      return true;
    }
    if ((event == Event::object_start || event == Event::array_start) && depth >= kDeepest) {
      if (!in_args) {
        deep_elsewhere = true;
      } else if (!deep_argument) {
        deep_argument = argument;
      } else if (*deep_argument != argument) {
        // Two arguments too deep: the arguments as a whole are refused, whichever is read, so an
        // optional one is never read as absent.
        deep_argument = std::string();
      }
      return false;
    }
    return true;
  };
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(text.begin(), text.end(), note, /*allow_exceptions=*/false);
  } catch (...) {
    return std::nullopt;
  }
  if (deep_elsewhere || !message.is_object()) return std::nullopt;
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;

  CallMessage out;
  out.name = cmd->get<std::string>();
  if (const auto key = message.find("key"); key != message.end() && key->is_string()) out.key = key->get<std::string>();
  if (const auto page = message.find("page"); page != message.end() && page->is_string()) {
    out.page = page->get<std::string>();
  }
  if (const auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  out.deep_argument = std::move(deep_argument);
  return out;
}

CommandCall command_call(CallMessage& message, std::string webview_label) {
  CommandCall call;
  call.webview_label = std::move(webview_label);
  call.payload = std::move(message.args);
  call.deep_argument = std::move(message.deep_argument);
  message.args = nlohmann::json::object();
  return call;
}

}  // namespace zephalt::desktop
