/*
 * Checks the Z85 encoder against fixed results, the length, alphabet and freshness of new invoke
 * keys, and that a key matches only when whole and not empty.
 */
#include "zephalt/desktop/invoke_key.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace zephalt::desktop;

TEST(InvokeKey, Z85KnownVector) {
  const std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
  // The largest four-byte group, 4294967295, still fits in five base-85 digits, which reach
  // 4437053124.
  const std::array<std::uint8_t, 4> extremes{0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(z85_encode(extremes), "%nSc0");
  const std::array<std::uint8_t, 4> zeros{};
  EXPECT_EQ(z85_encode(zeros), "00000");
}

TEST(InvokeKey, TwentyZ85CharactersAndNewEachTime) {
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  const std::string first = new_invoke_key();
  const std::string second = new_invoke_key();
  // Z85 turns four bytes into five characters, so 20 characters carry 16 bytes.
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(first.find_first_not_of(alphabet), std::string::npos);
  EXPECT_NE(first, second);
}

TEST(InvokeKey, MatchesOnlyTheWholeKey) {
  const std::string key = "HelloWorldHelloWorld";
  EXPECT_TRUE(invoke_key_matches(key, key));
  // Empty, one short, last letter in another case, one too long.
  for (std::string_view other : {"", "HelloWorldHelloWorl", "HelloWorldHelloWorlD", "HelloWorldHelloWorld0"}) {
    EXPECT_FALSE(invoke_key_matches(key, other)) << other;
  }
  EXPECT_FALSE(invoke_key_matches("", "")) << "no key set admits nothing";
}

}  // namespace
