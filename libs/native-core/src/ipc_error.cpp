#include "zephalt/core/ipc_error.hpp"

namespace zephalt::core {

IpcError IpcError::from_error(const ZepError& error) {
  return IpcError{error.category(), std::string(error.code()), error.message(), error.is_retryable()};
}

nlohmann::ordered_json IpcError::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["category"] = std::string(error_kind_wire_name(category));
  out["code"] = code;
  out["message"] = message;
  out["retryable"] = retryable;
  return out;
}

std::string IpcError::to_json_text() const {
  // Codes and messages are our own literals and texts; a message that came from elsewhere with
  // broken UTF-8 is written with replacement characters rather than failing the answer.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zephalt::core
