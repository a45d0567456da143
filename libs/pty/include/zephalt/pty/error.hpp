#pragma once
// The error of the shell-session module. It carries a display text, so that a ZepError can hold
// it as its cause.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "zephalt/base/error.hpp"

namespace zephalt::pty {

enum class PtyErrorKind : std::uint8_t { InvalidSize, Exited, Spawn, Io, Busy };

class PtyError final : public core::KindCause<PtyErrorKind> {
 public:
  using Kind = PtyErrorKind;

  [[nodiscard]] static PtyError invalid_size() { return PtyError(Kind::InvalidSize, {}); }
  [[nodiscard]] static PtyError exited() { return PtyError(Kind::Exited, {}); }
  [[nodiscard]] static PtyError spawn(std::string text) { return PtyError(Kind::Spawn, std::move(text)); }
  [[nodiscard]] static PtyError io(std::string text) { return PtyError(Kind::Io, std::move(text)); }
  [[nodiscard]] static PtyError busy() { return PtyError(Kind::Busy, {}); }

  // The text carried by Spawn and Io; empty for the other kinds.
  [[nodiscard]] const std::string& text() const noexcept { return carried_text(); }

  // "terminal size out of range", "the terminal has exited", "could not start the terminal: <text>",
  // "terminal I/O failed: <text>", "the terminal is not reading input".
  [[nodiscard]] std::string display() const override;
  [[nodiscard]] std::string debug() const override;

 private:
  PtyError(Kind kind, std::string text) : KindCause(kind, std::move(text)) {}
};

template <typename T>
using PtyResult = std::expected<T, PtyError>;

}  // namespace zephalt::pty
