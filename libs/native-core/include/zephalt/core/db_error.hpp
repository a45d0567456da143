#pragma once
// The database's failure cause and the conversions of it into the error value.

#include <string>
#include <utility>

#include "zephalt/base/error.hpp"

namespace zephalt::core {

// A failure of the SQLite library, or one our database code detected itself (code 0). For an
// input/output failure, the system's error number behind it (errno; 0 when unknown).
class SqliteError final : public ErrorCause {
 public:
  SqliteError(int extended_code, std::string message, int system_errno = 0)
      : extended_code_(extended_code), system_errno_(system_errno), message_(std::move(message)) {}
  [[nodiscard]] int extended_code() const noexcept { return extended_code_; }
  [[nodiscard]] int primary_code() const noexcept { return extended_code_ & 0xff; }
  [[nodiscard]] int system_errno() const noexcept { return system_errno_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;

 private:
  int extended_code_;
  int system_errno_;
  std::string message_;
};

// True for the errors of a disk the database cannot write to: "disk_full" (no space left) and
// "disk_read_only" (a read-only medium). Both are retryable: they pass once the disk is mended.
[[nodiscard]] bool is_disk_error(const ZepError& error) noexcept;

}  // namespace zephalt::core
