/*
 * Checks the text, UTF-8 and time formatting functions against expected strings, partly from a
 * table and partly from cases built in code. Table rows name an operation, an input and a result;
 * small helpers turn the input text into bytes, code points or instants and turn the answer back
 * into text, so that one string comparison serves every operation. The remaining tests loop over
 * code points, over positions in ASCII text, or over short lists of literals.
 */
#include "zephalt/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/table.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/base/utf8.hpp"

namespace {

using namespace zephalt::core;

// Reads two digits per byte, so "C3A9" gives the two bytes C3 and A9. An odd last digit is
// dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned char because a negative char would give a negative index after
  // the shift.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string fmt_hex(char32_t cp) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The body runs once before the test, so zero gives "0" rather than an empty string. There is no
  // padding: 0xE9 gives "E9".
  do {
    out.insert(out.begin(), kDigits[cp & 0xF]);
    cp >>= 4;
  } while (cp != 0);
  return out;
}

char32_t code_point(const std::string& hex) { return static_cast<char32_t>(std::stoul(hex, nullptr, 16)); }

// Lists the code points in order, with "bad" for each rejection: C3 A9 41 gives "E9 41". The loop
// has no increment because decode_utf8 moves pos itself.
std::string decoded(std::string_view bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t before = pos;
    const char32_t cp = decode_utf8(bytes, pos);
    if (cp == kInvalidCodePoint) {
      EXPECT_EQ(pos, before + 1) << "a rejected byte is skipped alone";
    }
    if (!out.empty()) out += ' ';
    out += cp == kInvalidCodePoint ? std::string("bad") : fmt_hex(cp);
  }
  return out;
}

// Takes "seconds.fraction", and the dot must be there. The fraction is padded on the right or cut
// to nine digits, so "5.25" becomes 5 seconds and 250000000 nanoseconds.
platform::SystemTime instant(const std::string& text) {
  const auto dot = text.find('.');
  std::string nanos = text.substr(dot + 1);
  nanos.resize(9, '0');
  return {std::stoll(text.substr(0, dot)), static_cast<std::uint32_t>(std::stoul(nanos))};
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

TEST(Text, CaseTable) {
  for (const auto& row : zephalt::testing::read_table("text_cases.tsv")) {
    ASSERT_EQ(row.cells.size(), 3u) << "line " << row.line;
    const std::string& op = row.cells[0];
    const std::string& in = row.cells[1];
    const std::string& expected = row.cells[2];
    // Only the two-argument operations use the bar, which parts their operands.
    const auto bar = in.find('|');
    std::string got;
    if (op == "decode") {
      got = decoded(from_hex(in));
    } else if (op == "encode") {
      std::string bytes;
      append_utf8(bytes, code_point(in));
      got = to_hex(bytes);
    } else if (op == "control") {
      got = yes_no(is_control_char(code_point(in)));
    } else if (op == "invisible") {
      got = yes_no(is_invisible_char(code_point(in)));
    } else if (op == "lower") {
      got = ascii_lower(in);
    } else if (op == "iequals") {
      got = yes_no(iequals_ascii(in.substr(0, bar), in.substr(bar + 1)));
    } else if (op == "istarts") {
      got = yes_no(istarts_with_ascii(in.substr(0, bar), in.substr(bar + 1)));
    } else if (op == "utc6") {
      got = format_utc_time(instant(in), 6);
    } else if (op == "date") {
      got = format_utc_date(instant(in));
    } else if (op == "timestamp") {
      got = format_timestamp(instant(in));
    } else {
      ADD_FAILURE() << "line " << row.line << ": unknown op " << op;
      // Skips the comparison, which would otherwise report the same row a second time.
      continue;
    }
    EXPECT_EQ(got, expected) << "line " << row.line << ": " << op << " " << in;
  }
}

// Every code point that can be encoded comes back from the decoder as itself.
TEST(Text, EncodeThenDecodeIsTheIdentity) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form, so they are left out of the round trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    append_utf8(bytes, cp);
    std::size_t pos = 0;
    ASSERT_EQ(decode_utf8(bytes, pos), cp);
    ASSERT_EQ(pos, bytes.size());
  }
}

// ASCII is passed over 32 bytes and then a word at a time: a sequence anywhere in a run of ASCII,
// across or at the end of a word or of 32 bytes, is judged and repaired as it is on its own.
TEST(Text, SequencesAtEveryPlaceInAsciiText) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, repaired;
  };
  // Broken input gets one U+FFFD per byte here, so E2 82 becomes two. Equal members mark a valid
  // sequence, which the validity check below relies on.
  for (const Case& c :
       {Case{"\xC3\xA9", "\xC3\xA9"}, Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, Case{"\x80", fffd},
        Case{"\xE2\x82", fffd + fffd}, Case{"\xC0\xAF", fffd + fffd}, Case{"\xED\xA0\x80", fffd + fffd + fffd}}) {
    // Up to 70 leading bytes put the sequence at every offset of two 32-byte blocks and a little
    // into a third.
    for (std::size_t before = 0; before <= 70; ++before) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'b');
        const std::string want = std::string(before, 'a') + c.repaired + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.bytes == c.repaired) << before << " " << after;
        EXPECT_EQ(to_valid_utf8(text), want) << before << " " << after;
      }
    }
  }
}

}  // namespace

// The limit counts bytes of the kept prefix, without the dots, and is 64 when not given. Text of
// exactly that length comes back unchanged.
TEST(Text, ShownValueKeepsAShortPrefixOfWholeCharacters) {
  EXPECT_EQ(zephalt::core::shown_value("short"), "short");
  EXPECT_EQ(zephalt::core::shown_value(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(zephalt::core::shown_value(std::string(10'000'000, 'a')), std::string(64, 'a') + "...");
  // "é" is two bytes: a cut inside it keeps the character out.
  EXPECT_EQ(zephalt::core::shown_value("abc\xC3\xA9z", 4), "abc...");
  EXPECT_EQ(zephalt::core::shown_value("abc\xC3\xA9z", 5), "abc\xC3\xA9...");
}

// White space is trimmed from the end whatever ends the text: an ASCII letter, a character of
// several bytes, white space of several bytes, or a broken sequence.
TEST(Text, TrimmingTheEnd) {
  struct Case {
    std::string text, trimmed;
  };
  // Leading white space stays unless the whole text is white space. The split literals stop the
  // hex escape from taking the following "a" as another digit.
  const Case cases[] = {
      {"", ""},
      {" a b", " a b"},
      {"a\t \n", "a"},
      {"a\xC2\xA0", "a"},
      {"a\xE3\x80\x80 \xC2\x85", "a"},
      {"\xE2\x80"
       "a",
       "\xE2\x80"
       "a"},
      {"a \xE2\x80", "a \xE2\x80"},
      {"\xC3\xA9", "\xC3\xA9"},
      {" \xC2\xA0", ""},
  };
  for (const Case& c : cases) {
    // Failures show the input as hex, since some of it is not valid UTF-8.
    EXPECT_EQ(trim_white_space_end(c.text), c.trimmed) << to_hex(c.text);
  }
}
