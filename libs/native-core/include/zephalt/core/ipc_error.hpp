#pragma once
// The error object a failing command answers to the page, and the kept start-up error.

#include <string>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"

namespace zephalt::core {

struct IpcError {
  ErrorKind category = ErrorKind::Internal;
  std::string code;
  std::string message;
  bool retryable = false;

  // Copies the code and message, keeps the category and the retryable flag, drops the causes.
  [[nodiscard]] static IpcError from_error(const ZepError& error);

  // {"category": wire name, "code", "message", "retryable"} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // The same object as compact JSON text.
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const IpcError&, const IpcError&) = default;
};

}  // namespace zephalt::core
