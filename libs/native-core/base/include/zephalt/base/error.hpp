#pragma once
// The one error value of the system, its sixteen categories and the causes that can stand behind it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zephalt::core {

enum class ErrorKind : std::uint8_t {
  Database,
  Filesystem,
  Validation,
  Permission,
  Provider,
  Authentication,
  Terminal,
  Git,
  Network,
  Plugin,
  Mission,
  Verification,
  Billing,
  Update,
  SecureStore,
  Internal,
};

inline constexpr int kErrorKindCount = 16;

// The name used in log texts and the debug form ("Database").
[[nodiscard]] std::string_view error_kind_name(ErrorKind kind) noexcept;
// The name the page receives ("database", "secure_store").
[[nodiscard]] std::string_view error_kind_wire_name(ErrorKind kind) noexcept;

// Anything that can stand in an error chain: a display text and, perhaps, a cause of its own.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  [[nodiscard]] virtual std::string display() const = 0;
  [[nodiscard]] virtual std::string debug() const;
  [[nodiscard]] virtual const ErrorCause* cause() const noexcept { return nullptr; }
};

using CausePtr = std::shared_ptr<const ErrorCause>;

// A cause of one of a closed set of kinds, some of which carry a text. Two are equal when their
// kinds and texts are.
template <typename Kind>
class KindCause : public ErrorCause {
 public:
  [[nodiscard]] Kind kind() const noexcept { return kind_; }

  friend bool operator==(const KindCause& a, const KindCause& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 protected:
  KindCause(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // Empty for the kinds without a text.
  [[nodiscard]] const std::string& carried_text() const noexcept { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The database's failure cause lives with the database code (zephalt/core/db_error.hpp); the
// conversions below that take it are defined there too.
class SqliteError;

// A failure of the JSON reader or writer.
class JsonError final : public ErrorCause {
 public:
  explicit JsonError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] std::string display() const override { return message_; }
  [[nodiscard]] std::string debug() const override;

 private:
  std::string message_;
};

// A system input/output error: an errno value and what was being done.
class IoError final : public ErrorCause {
 public:
  IoError(int errnum, std::string context) : errnum_(errnum), context_(std::move(context)) {}
  [[nodiscard]] int errnum() const noexcept { return errnum_; }
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;

 private:
  int errnum_;
  std::string context_;
};

// A plain text cause (the error of a lower layer that only has a message).
class TextCause final : public ErrorCause {
 public:
  explicit TextCause(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string display() const override { return text_; }

 private:
  std::string text_;
};

class ZepError final : public ErrorCause {
 public:
  // The one way errors are made: the code and the sentence stand side by side at each call site.
  ZepError(ErrorKind category, std::string_view code, std::string message)
      : category_(category), code_(code), message_(std::move(message)) {}

  // Stores the cause, replacing any earlier one.
  [[nodiscard]] ZepError with_source(CausePtr cause) &&;
  [[nodiscard]] ZepError with_source(CausePtr cause) const&;
  template <typename Cause>
  [[nodiscard]] ZepError with_cause(Cause cause) && {
    return std::move(*this).with_source(std::make_shared<Cause>(std::move(cause)));
  }
  [[nodiscard]] ZepError retryable(bool value = true) &&;

  [[nodiscard]] static ZepError from_sqlite(SqliteError error);
  [[nodiscard]] static ZepError from_sqlite(int extended_code, std::string message);
  [[nodiscard]] static ZepError serialization(JsonError error);
  [[nodiscard]] static ZepError migration_failed(std::int64_t version, SqliteError error);

  [[nodiscard]] ErrorKind category() const noexcept { return category_; }
  [[nodiscard]] std::string_view code() const noexcept { return code_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] bool is_retryable() const noexcept { return retryable_; }
  [[nodiscard]] const CausePtr& source() const noexcept { return source_; }

  // Display text: the message alone.
  [[nodiscard]] std::string display() const override { return message_; }
  // Log text: "Kind/code: message <- cause <- deeper cause", one line.
  [[nodiscard]] std::string full_text() const;
  // ZepError { category: ..., code: "...", message: "...", retryable: ..., source: ... }
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const ErrorCause* cause() const noexcept override { return source_.get(); }

 private:
  ErrorKind category_;
  std::string_view code_;  // always a literal
  std::string message_;
  bool retryable_ = false;
  CausePtr source_;
};

// The text in double quotes with `"` and `\` escaped, as the debug forms show it.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// "That <what> no longer exists." (Validation, "not_found").
[[nodiscard]] ZepError not_found_error(std::string_view what);

template <typename T>
using Result = std::expected<T, ZepError>;
using Status = std::expected<void, ZepError>;

[[nodiscard]] inline std::unexpected<ZepError> fail(ZepError error) { return std::unexpected(std::move(error)); }

}  // namespace zephalt::core

// Evaluates a Result; on failure returns its error from the enclosing function, otherwise
// yields the value (or nothing for a void result).
#define ZEP_TRY(expr)                                                 \
  __extension__({                                                     \
    auto&& zep_try_result_ = (expr);                                  \
    if (!zep_try_result_) [[unlikely]]                                \
      return ::std::unexpected(::std::move(zep_try_result_).error()); \
    ::std::move(zep_try_result_).value();                             \
  })
