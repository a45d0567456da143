/*
 * Turns errors into names and text for logs, callers and the wire. Both kind lookups read one
 * table by enumerator position. A ZepError holds its cause through a shared pointer: full_text
 * follows that chain link by link, while debug nests the cause's own debug text.
 */
#include "zephalt/base/error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace zephalt::core {
namespace {

struct KindNames {
  std::string_view name;
  std::string_view wire;
};

// Rows must follow the order of ErrorKind, since the lookups index by its number. A row missing at
// the end still compiles and leaves empty names.
constexpr std::array<KindNames, kErrorKindCount> kKindNames{{
    {"Database", "database"},
    {"Filesystem", "filesystem"},
    {"Validation", "validation"},
    {"Permission", "permission"},
    {"Provider", "provider"},
    {"Authentication", "authentication"},
    {"Terminal", "terminal"},
    {"Git", "git"},
    {"Network", "network"},
    {"Plugin", "plugin"},
    {"Mission", "mission"},
    {"Verification", "verification"},
    {"Billing", "billing"},
    {"Update", "update"},
    {"SecureStore", "secure_store"},
    {"Internal", "internal"},
}};

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index].name : "Internal";
}

std::string_view error_kind_wire_name(ErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index].wire : "internal";
}

std::string ErrorCause::debug() const { return debug_quoted(display()); }

std::string JsonError::debug() const { return fmt::format("JsonError({})", debug_quoted(message_)); }

std::string IoError::display() const {
  char buffer[256];
  // This form of strerror_r returns the text and may leave the buffer untouched, so the returned
  // pointer is the one to use. Error 2 with the context "open" reads "open: No such file or
  // directory (os error 2)" on Linux.
  const char* text = strerror_r(errnum_, buffer, sizeof buffer);
  if (context_.empty()) return fmt::format("{} (os error {})", text, errnum_);
  return fmt::format("{}: {} (os error {})", context_, text, errnum_);
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ errno: {}, context: {} }}", errnum_, debug_quoted(context_));
}

ZepError ZepError::with_source(CausePtr cause) && {
  source_ = std::move(cause);
  return std::move(*this);
}

// Works on a copy, so the error it is called on keeps its own source; the overload for temporaries
// changes the object in place.
ZepError ZepError::with_source(CausePtr cause) const& {
  ZepError copy = *this;
  return std::move(copy).with_source(std::move(cause));
}

ZepError ZepError::retryable(bool value) && {
  retryable_ = value;
  return std::move(*this);
}

ZepError ZepError::serialization(JsonError error) {
  return ZepError(ErrorKind::Internal, "serialization_failed", "Zephalt couldn't process stored data.")
      .with_cause(std::move(error));
}

// Gives "Validation/not_found: That workspace no longer exists." for an error without a cause;
// each cause then follows after " <- ", outermost first.
std::string ZepError::full_text() const {
  std::string text = fmt::format("{}/{}: {}", error_kind_name(category_), code_, message_);
  for (const ErrorCause* cause = source_.get(); cause != nullptr; cause = cause->cause()) {
    text += " <- ";
    text += cause->display();
  }
  return text;
}

std::string ZepError::debug() const {
  return fmt::format("ZepError {{ category: {}, code: {}, message: {}, retryable: {}, source: {} }}",
                     error_kind_name(category_), debug_quoted(code_), debug_quoted(message_), retryable_,
                     source_ ? source_->debug() : std::string("None"));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped, so a"b becomes "a\"b" while line breaks pass
    // through as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ZepError not_found_error(std::string_view what) {
  return ZepError(ErrorKind::Validation, "not_found", fmt::format("That {} no longer exists.", what));
}

}  // namespace zephalt::core
