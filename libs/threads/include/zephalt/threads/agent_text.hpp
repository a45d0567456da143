#pragma once
// How the texts an agent reports are checked and shaped before they are stored: message texts,
// model names, error codes, changed-file paths, and the texts of a session that ended.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"

namespace zephalt::threads {

inline constexpr std::string_view kTruncationNotice = "\n\n[Zephalt truncated this message: it exceeded 2 MB.]";

// A text of at most 2,097,152 bytes unchanged; a longer one cut at the last character boundary at
// or below that size, followed by the notice.
[[nodiscard]] std::string cap_message_text(std::string text);

// Absent or blank: absent. Otherwise the trimmed name, or "invalid_model" when it has more than 128
// characters or any character other than ASCII letters, digits and - . / : @ [ ] _.
[[nodiscard]] core::Result<std::optional<std::string>> normalize_model(std::optional<std::string_view> model);

// The agent's error code when it has 1 to 64 bytes of ASCII letters, digits, ".", "-" and "_";
// otherwise "provider_error".
[[nodiscard]] std::string checked_error_code(std::string_view code);

// The path a changed file is stored under: relative to the session's folder when it lies inside
// it (compared byte for byte, as the file system does), else as received. None when the path is
// empty, longer than 4,096 bytes, not UTF-8, or holds a control character.
[[nodiscard]] std::optional<std::string> stored_file_path(std::string_view cwd, std::string_view path);

// The message of a thread whose agent process ended on its own.
[[nodiscard]] std::string provider_exited_message(std::optional<std::int32_t> exit_code);

}  // namespace zephalt::threads
