#pragma once
// The path rule shared by every command family: a word of a command that names a file or folder.

#include <string_view>

namespace zephalt::permissions {
struct CommandAnalysis;
struct PathCheck;
}  // namespace zephalt::permissions

namespace zephalt::permissions::command {

// How a command uses a path: read, write, or run (executed or loaded; no file-system scope of
// its own).
enum class PathAccess { Read, Write, Run };

// Check one path word of a command and record the outcome (scopes, reasons, the PathCheck).
void check_command_path(CommandAnalysis& analysis, std::string_view word, PathAccess access);

// The path check of a word against the analysis's workspace root and working folder.
[[nodiscard]] PathCheck check_path_in_folder(const CommandAnalysis& analysis, std::string_view word);

// A raw disk device (/dev/sda, \\.\PhysicalDrive0 ...), compared trimmed and lower-cased.
[[nodiscard]] bool is_disk_device(std::string_view text);

}  // namespace zephalt::permissions::command
