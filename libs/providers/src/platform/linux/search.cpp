/*
 * Builds the ordered list of folders to search for a provider's program and looks the program up
 * in such a list. PATH comes first, then the description's folders and the npm ones; the lookup
 * stops at its first match, so this order decides which of several installed copies is found.
 * Relative folders are left out of the list.
 */
#include <sys/stat.h>

#include "zephalt/base/platform/host.hpp"
#include "zephalt/providers/search.hpp"

namespace zephalt::providers {

std::vector<std::filesystem::path> split_search_path(std::string_view value) {
  std::vector<std::filesystem::path> folders;
  while (true) {
    const std::size_t colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    // Empty and relative entries would depend on the working directory: "/usr/bin::bin:/opt" gives
    // only /usr/bin and /opt.
    if (entry.starts_with('/')) folders.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return folders;
}

std::vector<std::filesystem::path> program_search_folders(const ProviderDescription& desc,
                                                          const EnvSnapshot& snapshot) {
  std::vector<std::filesystem::path> folders;
  if (const auto path = snapshot.get("PATH")) folders = split_search_path(*path);

  std::optional<std::filesystem::path> home;
  if (const auto value = snapshot.get("HOME"); value && value->starts_with('/')) {
    home = std::filesystem::path(*value);
  } else {
    home = core::platform::home_dir();
  }
  for (const std::string& entry : desc.home_dirs) {
    if (entry.starts_with('/')) {
      folders.emplace_back(entry);
    } else if (home) {
      folders.push_back(*home / entry);
    }
  }
  if (home) folders.push_back(*home / ".npm-global" / "bin");
  if (const auto prefix = snapshot.get("NPM_CONFIG_PREFIX"); prefix && !prefix->empty()) {
    folders.push_back(std::filesystem::path(*prefix) / "bin");
  }
  // A relative NPM_CONFIG_PREFIX such as "npm" has added "npm/bin", which goes here.
  std::erase_if(folders, [](const std::filesystem::path& folder) { return !folder.is_absolute(); });
  return folders;
}

std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view program_name) {
  // Joining an absolute name to a folder would replace the folder, so a slash is refused.
  if (program_name.empty() || program_name.find('/') != std::string_view::npos) return std::nullopt;
  for (const std::filesystem::path& folder : folders) {
    std::filesystem::path candidate = folder / program_name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) continue;
    // Links are followed, and an execute bit for owner, group or others is enough, even one that
    // doesn't apply to this user.
    if (S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace zephalt::providers
