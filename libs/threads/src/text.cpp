/*
 * Turns text into one line, with control characters as spaces and pieces joined by single spaces,
 * clipped by code points rather than bytes.
 */
#include "zephalt/threads/text.hpp"

#include "zephalt/base/redact.hpp"
#include "zephalt/base/text.hpp"

namespace zephalt::threads {

std::string clip_text(std::string_view text, std::size_t limit) {
  std::u32string chars = code_points(text);
  for (char32_t& c : chars) {
    if (core::is_control_char(c)) c = U' ';
  }
  std::u32string joined;
  for (const auto& piece : split_white_space(chars)) {
    if (!joined.empty()) joined.push_back(U' ');
    joined += piece;
  }
  // Zero means no limit. With limit 5, "abcdefg" becomes "abcd" plus the ellipsis, five in all.
  if (limit > 0 && joined.size() > limit) {
    joined.resize(limit - 1);
    joined.push_back(U'\u2026');
  }
  return to_utf8(joined);
}

std::string agent_text(std::string_view text, std::size_t limit) { return core::redact(clip_text(text, limit)); }

}  // namespace zephalt::threads
