#include "zephalt/core/error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace zephalt::core {
namespace {

struct KindNames {
  std::string_view name;
  std::string_view wire;
};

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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index].name : "Internal";
}

std::string_view error_kind_wire_name(ErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  return index < kKindNames.size() ? kKindNames[index].wire : "internal";
}

std::string ErrorCause::debug() const { return quoted(display()); }

std::string SqliteError::display() const {
  if (extended_code_ == 0) return message_;
  return fmt::format("{} (code {})", message_, extended_code_);
}

std::string SqliteError::debug() const {
  return fmt::format("SqliteError {{ code: {}, message: {} }}", extended_code_, quoted(message_));
}

std::string JsonError::debug() const { return fmt::format("JsonError({})", quoted(message_)); }

std::string IoError::display() const {
  char buffer[256];
  const char* text = strerror_r(errnum_, buffer, sizeof buffer);
  if (context_.empty()) return fmt::format("{} (os error {})", text, errnum_);
  return fmt::format("{}: {} (os error {})", context_, text, errnum_);
}

std::string IoError::debug() const {
  return fmt::format("IoError {{ errno: {}, context: {} }}", errnum_, quoted(context_));
}

ZepError ZepError::with_source(CausePtr cause) && {
  source_ = std::move(cause);
  return std::move(*this);
}

ZepError ZepError::with_source(CausePtr cause) const& {
  ZepError copy = *this;
  return std::move(copy).with_source(std::move(cause));
}

ZepError ZepError::retryable(bool value) && {
  retryable_ = value;
  return std::move(*this);
}

ZepError ZepError::from_sqlite(SqliteError error) {
  const int primary = error.primary_code();
  auto cause = std::make_shared<SqliteError>(std::move(error));
  if (primary == 5 /* SQLITE_BUSY */ || primary == 6 /* SQLITE_LOCKED */) {
    return ZepError(ErrorKind::Database, "database_busy",
                    "Zephalt's local database is busy. Try again in a moment.")
        .retryable()
        .with_source(std::move(cause));
  }
  return ZepError(ErrorKind::Database, "database_error",
                  "Zephalt couldn't read or write its local database.")
      .with_source(std::move(cause));
}

ZepError ZepError::serialization(JsonError error) {
  return ZepError(ErrorKind::Internal, "serialization_failed", "Zephalt couldn't process stored data.")
      .with_cause(std::move(error));
}

ZepError ZepError::migration_failed(std::int64_t version, SqliteError error) {
  return ZepError(ErrorKind::Database, "migration_failed",
                  fmt::format("Zephalt couldn't upgrade its database (step {}). Your data was left unchanged.",
                              version))
      .with_cause(std::move(error));
}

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
                     error_kind_name(category_), quoted(code_), quoted(message_), retryable_,
                     source_ ? source_->debug() : std::string("None"));
}

ZepError not_found_error(std::string_view what) {
  return ZepError(ErrorKind::Validation, "not_found", fmt::format("That {} no longer exists.", what));
}

}  // namespace zephalt::core
