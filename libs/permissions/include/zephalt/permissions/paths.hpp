#pragma once
// Path checks: whether a path an agent names can be interpreted safely, whether it lies inside the
// thread's workspace once links and ".." are resolved, and whether it names a secret. Also the small
// text tests on words that look like paths, which command analysis shares.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/file_system.hpp"

namespace zephalt::permissions {

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxShownPathChars = 300;

// The rejection sentences, in the order the checks run.
namespace path_reason {
inline constexpr std::string_view kEmpty = "The path is empty.";
inline constexpr std::string_view kTooLong = "The path is too long to check.";
inline constexpr std::string_view kControl = "The path contains control or invisible characters.";
inline constexpr std::string_view kEnvironment =
    "The path depends on environment variables or the home folder, so Zephalt treats it as outside the "
    "workspace.";
inline constexpr std::string_view kNetworkShare = "The path is a network share.";
inline constexpr std::string_view kDeviceNamespace = "The path uses a device namespace.";
inline constexpr std::string_view kDevice = "The path names a device.";
inline constexpr std::string_view kStream = "The path names an alternate data stream or a drive in the wrong place.";
inline constexpr std::string_view kReservedDevice = "The path names a reserved device.";
inline constexpr std::string_view kTrailingDot =
    "The path has a name ending in a dot or space, which Windows rewrites.";
inline constexpr std::string_view kNoWorkspace =
    "This thread has no workspace folder Zephalt can verify, so every path is treated as outside it.";
inline constexpr std::string_view kOtherDrive = "The path is relative to another drive.";
inline constexpr std::string_view kNoDrive = "The path has no drive letter.";
inline constexpr std::string_view kUnresolved =
    "Zephalt couldn't resolve this path (for example a broken link), so it is treated as outside the "
    "workspace.";
inline constexpr std::string_view kShortName = "The path uses a short (8.3) file name Zephalt can't verify.";
inline constexpr std::string_view kOutside = "The path resolves outside the workspace.";
}  // namespace path_reason

inline constexpr std::string_view kVeryLongPath = "(very long path)";

// The verdict on one path. Never fails: every problem becomes a rejected, outside check.
[[nodiscard]] PathCheck check_path(const PathContext& ctx, std::optional<std::string_view> workspace_root,
                                   std::optional<std::string_view> base_folder, std::string_view text);

[[nodiscard]] bool is_secret_path(std::string_view text);
[[nodiscard]] bool has_git_component(const std::vector<std::string_view>& components);
[[nodiscard]] bool has_short_name_component(const std::vector<std::string_view>& components);
// The non-empty pieces between "/" and "\" characters.
[[nodiscard]] std::vector<std::string_view> split_path(std::string_view text);
// True when the text starts with "~", holds "$" or a backtick, or holds %NAME% (NAME of ASCII
// letters, digits and "_").
[[nodiscard]] bool mentions_environment(std::string_view text);
// The trimmed text starts with "/" or "\", or with an ASCII letter and ":".
[[nodiscard]] bool looks_absolute(std::string_view text);
// Text with Unicode white space removed from both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// Path arithmetic on the platform's separators (Windows: "\" and "/"; Linux: "/").
[[nodiscard]] std::string normalize_lexically(PathPlatform platform, std::string_view path);
// Walks the path following links wherever it exists; the missing rest stays as written.
[[nodiscard]] std::optional<std::string> resolve_existing(const PathContext& ctx, std::string_view path);
// Canonicalises the longest existing prefix and appends the rest as written.
[[nodiscard]] std::optional<std::string> resolve_lexical(const PathContext& ctx, std::optional<std::string_view> path);
// The folder relative paths resolve against ("\\?\" before a drive removed).
[[nodiscard]] std::string base_folder_path(std::string_view text);
// The components of a path relative to a root, joined with "/"; none when the path is not under it.
[[nodiscard]] std::optional<std::string> relative_shown_path(PathPlatform platform, std::string_view root,
                                                             std::string_view path);

// The folder a command's working folder or folder change stands for, or none.
[[nodiscard]] std::optional<std::string> resolve_command_path(const PathContext& ctx,
                                                              std::optional<std::string_view> workspace_root,
                                                              std::string_view text, const PathCheck& check);

}  // namespace zephalt::permissions
