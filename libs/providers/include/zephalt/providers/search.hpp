#pragma once
// Where a tool's program is looked for: the search path, then the tool's well-known folders.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "zephalt/providers/launch.hpp"
#include "zephalt/providers/provider.hpp"

namespace zephalt::providers {

// The folders of a PATH value: split at ":", keeping only absolute entries, in order (an empty
// entry, which would mean the current folder, is dropped).
[[nodiscard]] std::vector<std::filesystem::path> split_search_path(std::string_view value);

// The folders searched for a tool, in order, duplicates kept: the snapshot's PATH; the desc's home
// folders (an absolute entry as it is, a relative one under the home folder: the snapshot's HOME
// when absolute, else the user's password entry); then ~/.npm-global/bin and $NPM_CONFIG_PREFIX/bin
// when that is set.
[[nodiscard]] std::vector<std::filesystem::path> program_search_folders(const ProviderDescription& desc,
                                                                        const EnvSnapshot& snapshot);

// The first folder holding `program_name` (compared exactly) as a regular file, links followed,
// with an execute bit.
[[nodiscard]] std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& folders,
                                                                std::string_view program_name);

}  // namespace zephalt::providers
