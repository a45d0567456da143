/*
 * Checks UTF-8, repairs it and finds cut points in it. utf8_sequence_length holds the rules for
 * one character; valid_prefix applies them after skipping runs of ASCII, and both the check and
 * the repair start from its result.
 */
#include "zephalt/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zephalt::core {

// Needs i < s.size(). Returns 0 for a stray continuation byte, a bad lead byte or a sequence cut
// short by the end.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after
  // ED) and values past U+10FFFF (after F4).
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c == 0xE0)
    need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC)
    need = 2;
  else if (c == 0xED)
    need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF)
    need = 2;
  else if (c == 0xF0)
    need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    need = 3;
  else if (c == 0xF4)
    need = 3, hi = 0x8F;
  else
    return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return 0;
  }
  return need + 1;
}

namespace {
// Index of the first byte that does not start a well-formed sequence, or s.size().
std::size_t valid_prefix(std::string_view s) noexcept {
  // A byte has its top bit set exactly when it is not ASCII, so one mask tests eight at once.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i < s.size()) {
    // Most text is ASCII: pass over it 32 bytes at a time, then eight.
    std::uint64_t word = 0;
    while (i + 4 * sizeof word <= s.size()) {
      std::uint64_t words[4];
      std::memcpy(words, s.data() + i, sizeof words);
      if ((words[0] | words[1] | words[2] | words[3]) & kHighBits) break;
      i += sizeof words;
    }
    while (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & kHighBits) break;
      i += sizeof word;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}
}  // namespace

bool is_valid_utf8(std::string_view s) noexcept { return valid_prefix(s) == s.size(); }

std::string to_valid_utf8(std::string_view s) {
  std::size_t i = valid_prefix(s);
  std::string out(s.substr(0, i));
  if (i == s.size()) return out;
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // One U+FFFD stands for each bad byte, not each broken sequence: E2 82 41 gives two of them,
      // then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Returns true when the text had to be changed.
bool make_valid_utf8(std::string& text) {
  if (is_valid_utf8(text)) return false;
  text = to_valid_utf8(text);
  return true;
}

std::size_t utf8_prefix_length(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s.size();
  // Here cut < s.size(), so s[cut] can be read. For "a€" (61 E2 82 AC) with max_bytes 3, cut falls
  // from 3 to 1, where E2 starts the character.
  std::size_t cut = max_bytes;
  // Back off continuation bytes to the start of the character that crosses the limit.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace zephalt::core
