#pragma once
// Names for threads created without one: a short title-cased name from the first prompt.

#include <string>
#include <string_view>

namespace zephalt::threads {

inline constexpr std::size_t kGeneratedNameMaxChars = 48;
inline constexpr std::string_view kFallbackThreadName = "New thread";

// A pure function of the prompt: 1 to 48 characters, "New thread" when the prompt gives nothing.
[[nodiscard]] std::string name_from_prompt(std::string_view prompt);

}  // namespace zephalt::threads
