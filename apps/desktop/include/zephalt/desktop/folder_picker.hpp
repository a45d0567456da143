#pragma once
// The system folder picker, as the host's native-dialog facility offers it. The window brings the
// real picker; the workspace commands only see this interface.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

struct FolderPickerOptions {
  std::string title;
  // The window the picker is modal to; none: no parent.
  std::optional<NativeWindowHandle> parent;
  // No start folder and no filters in the workspace commands' use.
  std::optional<std::filesystem::path> start_folder;
  std::vector<std::string> filters;
};

// What the user chose: a file-system path, or a location in URL form ("file:///home/bob/app").
struct ChosenLocation {
  enum class Form { Path, Url };
  Form form = Form::Path;
  std::string value;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the picker (on the main thread, modal to the parent) while the calling thread waits for
  // the user. Nothing when cancelled. An error means the picker could not complete at all.
  [[nodiscard]] virtual core::Result<std::optional<ChosenLocation>> choose_folder(
      const FolderPickerOptions& options) = 0;
};

}  // namespace zephalt::desktop
