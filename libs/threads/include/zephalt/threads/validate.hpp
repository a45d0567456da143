#pragma once
// Checks of what the page sends about threads: references, prompts and names. Every failure is a
// Validation error.

#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"

namespace zephalt::threads {

inline constexpr std::size_t kPromptMaxChars = 100'000;
inline constexpr std::size_t kThreadNameMaxChars = 80;

// "invalid_thread_id" "That thread reference isn't valid." unless the text is a record identifier.
[[nodiscard]] core::Status validate_thread_id(std::string_view text);
// "invalid_workspace_id" "That workspace reference isn't valid." unless the text is a record identifier.
[[nodiscard]] core::Status validate_workspace_id(std::string_view text);
// The prompt without trailing white space; "invalid_prompt" when it is empty or blank, holds
// U+0000 (or bytes that are not UTF-8), or has more than 100,000 characters.
[[nodiscard]] core::Result<std::string> validate_prompt(std::string_view text);
// The name with white space collapsed to single spaces and trimmed; "invalid_name" when it holds a
// control character that is not white space, is empty, or has more than 80 characters.
[[nodiscard]] core::Result<std::string> validate_thread_name(std::string_view text);

}  // namespace zephalt::threads
