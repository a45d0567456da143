#pragma once
// Showing a folder in the system's file manager, as the host's opener offers it.

#include <expected>
#include <filesystem>
#include <string>

namespace zephalt::desktop {

class FolderOpener {
 public:
  virtual ~FolderOpener() = default;
  // Shows the folder, selected, in its parent folder; answers once the file manager (or the
  // default handler of the parent folder) has accepted or refused. The error is the system's text.
  [[nodiscard]] virtual std::expected<void, std::string> reveal(const std::filesystem::path& folder) = 0;
};

// The desktop's file manager on the session bus, else the default handler of the parent folder.
[[nodiscard]] FolderOpener& system_folder_opener();

}  // namespace zephalt::desktop
