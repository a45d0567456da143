/*
 * Turns an error's kind and carried text into a readable sentence for display and a
 * constructor-like form for debugging.
 */
#include "zephalt/pty/error.hpp"

namespace zephalt::pty {

std::string PtyError::display() const {
  switch (kind()) {
    case Kind::InvalidSize:
      return "terminal size out of range";
    case Kind::Exited:
      return "the terminal has exited";
    case Kind::Spawn:
      return "could not start the terminal: " + text();
    case Kind::Io:
      return "terminal I/O failed: " + text();
    case Kind::Busy:
      return "the terminal is not reading input";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return {};
}

std::string PtyError::debug() const {
  switch (kind()) {
    case Kind::InvalidSize:
      return "InvalidSize";
    case Kind::Exited:
      return "Exited";
    case Kind::Spawn:
      // The text is inserted unescaped, so quotes inside it appear as they are.
      return "Spawn(\"" + text() + "\")";
    case Kind::Io:
      return "Io(\"" + text() + "\")";
    case Kind::Busy:
      return "Busy";
  }
  return {};
}

}  // namespace zephalt::pty
