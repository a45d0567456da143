#pragma once
// The requests a command or the host's own steps make of the window "main": show, focus,
// un-minimise, the visibility query, the theme. Each runs on the main thread.

#include <optional>

#include "zephalt/base/error.hpp"

namespace zephalt::desktop {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  [[nodiscard]] virtual core::Status show() = 0;
  [[nodiscard]] virtual core::Status focus() = 0;
  [[nodiscard]] virtual core::Status unminimise() = 0;
  // Whether the window is shown; an error when it cannot be asked.
  [[nodiscard]] virtual core::Result<bool> visible() = 0;
  // Dark or light frame; nothing: follow the system.
  virtual void set_theme(std::optional<bool> dark) = 0;
};

}  // namespace zephalt::desktop
