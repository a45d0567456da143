#pragma once
// The database's failure cause and the conversions of it into the error value.

#include <string>
#include <utility>

#include "zephalt/base/error.hpp"

namespace zephalt::core {

// A failure of the SQLite library, or one our database code detected itself (code 0).
class SqliteError final : public ErrorCause {
 public:
  SqliteError(int extended_code, std::string message) : extended_code_(extended_code), message_(std::move(message)) {}
  [[nodiscard]] int extended_code() const noexcept { return extended_code_; }
  [[nodiscard]] int primary_code() const noexcept { return extended_code_ & 0xff; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;

 private:
  int extended_code_;
  std::string message_;
};

}  // namespace zephalt::core
