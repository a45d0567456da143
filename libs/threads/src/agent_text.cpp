/*
 * Bounds and checks strings that come from outside before the runtime uses them. The functions
 * share no state and differ in how they treat bad input: long message text is cut, a bad model
 * name is an error, a bad error code is replaced, and a bad path gives none.
 */
#include "zephalt/threads/agent_text.hpp"

#include <algorithm>

#include "zephalt/base/text.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/threads/runtime.hpp"
#include "zephalt/threads/text.hpp"

namespace zephalt::threads {

namespace {

constexpr std::size_t kMaxModelChars = 128;
constexpr std::size_t kMaxErrorCodeBytes = 64;
constexpr std::size_t kMaxPathBytes = 4096;

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string cap_message_text(std::string text) {
  if (text.size() <= kMaxMessageBytes) return text;
  // The notice is added after the cut, so the result can exceed kMaxMessageBytes.
  text.resize(core::utf8_prefix_length(text, kMaxMessageBytes));
  text += kTruncationNotice;
  return text;
}

core::Result<std::optional<std::string>> normalize_model(std::optional<std::string_view> model) {
  if (!model) return std::optional<std::string>();
  std::u32string chars = code_points(*model);
  auto first = std::find_if_not(chars.begin(), chars.end(), is_white_space);
  auto last = std::find_if_not(chars.rbegin(), chars.rend(), is_white_space).base();
  // Empty or blank text leaves first at the end and last at the beginning; returning here also
  // keeps &*first from dereferencing the end.
  if (first >= last) return std::optional<std::string>();
  const std::u32string_view trimmed(&*first, static_cast<std::size_t>(last - first));
  const bool valid = trimmed.size() <= kMaxModelChars && std::all_of(trimmed.begin(), trimmed.end(), [](char32_t c) {
                       // Must precede the narrowing cast: U+0141 would otherwise become 0x41 and
                       // pass as "A".
                       if (c >= 0x80) return false;
                       const char a = static_cast<char>(c);
                       return is_ascii_alnum(a) || std::string_view("-./:@[]_").find(a) != std::string_view::npos;
                     });
  if (!valid) {
    return core::fail(core::ZepError(core::ErrorKind::Validation, "invalid_model", "That model name isn't valid."));
  }
  return std::optional<std::string>(to_utf8(trimmed));
}

std::string checked_error_code(std::string_view code) {
  // One bad byte replaces the whole code; nothing is stripped or shortened.
  const bool valid = !code.empty() && code.size() <= kMaxErrorCodeBytes &&
                     std::all_of(code.begin(), code.end(),
                                 [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
  return valid ? std::string(code) : std::string("provider_error");
}

std::optional<std::string> stored_file_path(std::string_view cwd, std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || !core::is_valid_utf8(path)) return std::nullopt;
  const std::u32string chars = code_points(path);
  if (std::any_of(chars.begin(), chars.end(), core::is_control_char)) return std::nullopt;

  std::string_view folder = cwd;
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // The extra 2 bytes are the slash and at least one character after it. With cwd "/a/b/",
  // "/a/b/c" becomes "c", while "/a/bc/d" stays whole because a "c" follows the folder.
  if (!folder.empty() && path.size() >= folder.size() + 2 && path.starts_with(folder) && path[folder.size()] == '/') {
    return std::string(path.substr(folder.size() + 1));
  }
  return std::string(path);
}

std::string provider_exited_message(std::optional<std::int32_t> exit_code) {
  constexpr std::string_view kTail = " The conversation is saved; resume the thread to continue.";
  // Only a missing code selects this text; exit code 0 is still shown.
  if (!exit_code) return "The provider stopped unexpectedly." + std::string(kTail);
  return "The provider stopped unexpectedly (exit code " + std::to_string(*exit_code) + ")." + std::string(kTail);
}

}  // namespace zephalt::threads
