/*
 * Checks ids, prompts and thread names before they are used. The id checks just pass or fail,
 * while the prompt and name checks return a normalized copy, which callers should use instead of
 * their input. Lengths are counted in code points, not bytes.
 */
#include "zephalt/threads/validate.hpp"

#include <fmt/format.h>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/threads/text.hpp"

namespace zephalt::threads {

using core::ErrorKind;
using core::ZepError;

namespace {

ZepError invalid_prompt(std::string message) {
  return ZepError(ErrorKind::Validation, "invalid_prompt", std::move(message));
}
ZepError invalid_name(std::string message) {
  return ZepError(ErrorKind::Validation, "invalid_name", std::move(message));
}

}  // namespace

core::Status validate_thread_id(std::string_view text) {
  if (core::is_valid_id(text)) return {};
  return core::fail(ZepError(ErrorKind::Validation, "invalid_thread_id", "That thread reference isn't valid."));
}

core::Status validate_workspace_id(std::string_view text) {
  if (core::is_valid_id(text)) return {};
  return core::fail(core::invalid_workspace_id_error());
}

core::Result<std::string> validate_prompt(std::string_view text) {
  if (text.empty()) return core::fail(invalid_prompt("Write a message first."));
  // NUL is valid UTF-8, so it needs its own test.
  if (text.find('\0') != std::string_view::npos || !core::is_valid_utf8(text)) {
    return core::fail(invalid_prompt("The message contains characters Zephalt can't send."));
  }
  const std::u32string chars = code_points(text);
  // Trailing white space is dropped and leading white space kept: "  hi \n" gives "  hi". Text of
  // white space alone brings end to 0 and counts as empty.
  std::size_t end = chars.size();
  while (end > 0 && is_white_space(chars[end - 1])) --end;
  if (end == 0) return core::fail(invalid_prompt("Write a message first."));
  // The limit applies to the text before trimming, so trailing white space counts towards it.
  if (chars.size() > kPromptMaxChars) {
    return core::fail(invalid_prompt("That message is too long. Keep it under 100,000 characters."));
  }
  return to_utf8(std::u32string_view(chars).substr(0, end));
}

core::Result<std::string> validate_thread_name(std::string_view text) {
  const std::u32string chars = code_points(text);
  for (char32_t c : chars) {
    // The gaps, 0x09 to 0x0D and 0x85, are white space such as tabs and line breaks. They aren't
    // refused here but left to the split below.
    const bool control = c <= 0x08 || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x84) || (c >= 0x86 && c <= 0x9F);
    if (control) return core::fail(invalid_name("Thread names can't contain control characters."));
  }
  std::u32string joined;
  for (const auto& piece : split_white_space(chars)) {
    if (!joined.empty()) joined.push_back(U' ');
    joined += piece;
  }
  if (joined.empty()) return core::fail(invalid_name("Give the thread a name."));
  // Measured after joining, so extra white space between words doesn't use up the limit.
  if (joined.size() > kThreadNameMaxChars) {
    return core::fail(invalid_name(fmt::format("Thread names can be at most {} characters.", kThreadNameMaxChars)));
  }
  return to_utf8(joined);
}

}  // namespace zephalt::threads
