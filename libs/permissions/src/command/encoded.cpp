// Decoding of PowerShell's encoded commands: base64 text of UTF-16LE code units.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/text.hpp"
#include "zephalt/permissions/command/powershell.hpp"

namespace zephalt::permissions::command {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // Both base64 alphabets are accepted: "+" and "/" as well as the URL-safe "-" and "_".
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_encoded_command(std::string_view text) {
  // Base64 to bytes. White space is ignored and "=" ends the data.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Each character adds six bits, and a byte is taken once eight are waiting. For "ZAA=", 25 and
    // 0 make 1600 with 12 bits, and 1600 >> 4 is 0x64; the last "A" completes 0x00, so the result
    // is "d". Older bits stay in acc, and the 0xFF mask removes them.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Code units are two bytes long, so an odd count is refused; this also keeps bytes[i + 1] in
  // range below.
  if (bytes.size() % 2 != 0) return std::nullopt;

  // UTF-16LE to UTF-8; an unpaired surrogate is invalid.
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t unit = bytes[i] | (static_cast<std::uint32_t>(bytes[i + 1]) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const std::uint32_t low = bytes[i + 2] | (static_cast<std::uint32_t>(bytes[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips the
      // low half.
      core::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      core::append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace zephalt::permissions::command
