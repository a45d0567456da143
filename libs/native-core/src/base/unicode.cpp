/*
 * Converts between UTF-8 and code points with ICU, and builds on that the tests for white space,
 * digits and case, the trimming, splitting and counting of characters, and the reading of file
 * URLs. Trimming exists in two forms: one decodes the text and returns a new string, the other
 * steps through the bytes with decode_utf8 and returns a slice of the caller's text, which must
 * outlive it. Both rest on is_white_space.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "zephalt/base/text.hpp"

namespace zephalt::core {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves i past what it read and gives a negative value for an ill-formed sequence,
    // which becomes U+FFFD rather than being dropped.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    // U8_APPEND reports an error for surrogates and values past U+10FFFF; these bytes are U+FFFD
    // in UTF-8.
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) { return code_points(text).size(); }

// Empty text counts as blank. Pure ASCII is settled without allocating; the first byte from 0x80
// up makes the whole text be decoded and tested again.
bool is_blank(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
    if (static_cast<unsigned char>(c) < 0x80) return false;
    const std::u32string chars = code_points(text);
    return std::all_of(chars.begin(), chars.end(), is_white_space);
  }
  return true;
}

std::string trim_white_space(std::string_view text) {
  const std::u32string chars = code_points(text);
  std::size_t start = 0;
  std::size_t end = chars.size();
  while (start < end && is_white_space(chars[start])) ++start;
  while (end > start && is_white_space(chars[end - 1])) --end;
  // The result is encoded anew, so malformed bytes inside the text come back as U+FFFD, unlike in
  // trim_white_space_view, which keeps the original bytes.
  return to_utf8(std::u32string_view(chars).substr(start, end - start));
}

bool is_white_space(char32_t c) noexcept {
  // Below U+0080 the white space is TAB to CR and the space; the table lookup is for the rest.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Wider than is_digit: letter numbers and other numbers count too, so U+00BD (one half) is
// alphanumeric but not a digit.
bool is_alphanumeric(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_digit(char32_t c) noexcept { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool is_uppercase(char32_t c) noexcept { return u_isUUppercase(static_cast<UChar32>(c)); }

std::string to_lower_full(std::string_view text) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Returns a string because one character may become several: U+00DF gives "SS".
std::string to_upper_full(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::vector<std::u32string> split_white_space(std::u32string_view text) {
  std::vector<std::u32string> pieces;
  std::u32string current;
  for (char32_t c : text) {
    if (is_white_space(c)) {
      // Runs of white space give no empty pieces. The clear that follows puts the moved-from
      // string back into a known empty state.
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept {
  // Every character takes at least one byte: a text no longer in bytes is whole.
  if (text.size() <= max_chars) return text;
  std::size_t pos = 0;
  // Whole characters are stepped over, so the cut never splits one. With "aé€" and max_chars 2,
  // pos goes 1, then 3, and the first three bytes are returned. A malformed byte counts as one
  // character.
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) (void)decode_utf8(text, pos);
  return text.substr(0, pos);
}

std::string_view trim_white_space_view(std::string_view text) noexcept {
  // A text that starts with printable ASCII other than the space has nothing to trim there.
  if (!text.empty() && text.front() != ' ' && is_printable_ascii(text.front())) return trim_white_space_end(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding advances next, not pos, so that pos still marks the start of the first character to
    // keep.
    std::size_t next = pos;
    if (!is_white_space(decode_utf8(text, next))) break;
    pos = next;
  }
  return trim_white_space_end(text.substr(pos));
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  // A text that ends in printable ASCII other than the space ends in a character that is not
  // white space, whatever comes before it.
  if (!text.empty() && text.back() != ' ' && is_printable_ascii(text.back())) return text;
  // Walk forward remembering where the last character that is not white space ends.
  std::size_t pos = 0;
  // Stays 0 when everything is white space, which gives an empty view. For "a b " it goes 1, 1, 3,
  // 3: inner white space is kept because a later character moves end past it.
  std::size_t end = 0;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(0, end);
}

bool has_white_space(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII other than the space is not white space.
    if (text[pos] != ' ' && is_printable_ascii(text[pos])) {
      ++pos;
      continue;
    }
    if (is_white_space(decode_utf8(text, pos))) return true;
  }
  return false;
}

std::expected<std::string, std::string> file_url_path(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (!istarts_with_ascii(url, kScheme)) return std::unexpected("not a file URL");
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return std::unexpected("the file URL has no path");
  const std::string_view host = url.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::unexpected("the file URL names another host");
  std::string_view encoded = url.substr(slash);
  // The query and fragment are cut before unescaping, so an escaped %3F or %23 stays in the path
  // as a literal character.
  if (const auto end = encoded.find_first_of("?#"); end != std::string_view::npos) encoded = encoded.substr(0, end);
  std::string path;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      path += encoded[i];
      continue;
    }
    // Both digits must lie inside the text; an escape cut short, such as "%4" at the end, gives -1
    // and is refused below.
    const int high = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    const int low = i + 2 < encoded.size() ? hex_value(encoded[i + 2]) : -1;
    if (high < 0 || low < 0) return std::unexpected("the file URL has a bad escape");
    const char byte = static_cast<char>(high * 16 + low);
    // A NUL would end the path early wherever it is passed on as a C string.
    if (byte == '\0') return std::unexpected("the file URL holds a NUL byte");
    path += byte;
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return path;
}

}  // namespace zephalt::core
