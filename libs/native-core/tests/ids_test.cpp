#include "zephalt/base/ids.hpp"

#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "zephalt/base/time.hpp"

#include "support/table.hpp"

using namespace zephalt::core;
using platform::SystemTime;

namespace {

// A fixed random source: every byte 0xff, so seeds are the largest 41-bit value and the low
// 32 bits are all ones; tests then see the counter's arithmetic directly.
void all_ones(std::span<std::uint8_t> bytes) {
  for (auto& b : bytes) b = 0xff;
}

std::uint64_t counter_of(const std::array<std::uint8_t, 16>& b) {
  std::uint64_t hi = ((std::uint64_t{b[6]} & 0x0f) << 8) | b[7];
  std::uint64_t lo =
      ((std::uint64_t{b[8]} & 0x3f) << 24) | (std::uint64_t{b[9]} << 16) | (std::uint64_t{b[10]} << 8) | b[11];
  return (hi << 30) | lo;
}

std::uint64_t millis_of(const std::array<std::uint8_t, 16>& b) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
  return ms;
}

struct RandomGuard {
  explicit RandomGuard(platform::RandomFn fn) { platform::set_random_for_testing(fn); }
  ~RandomGuard() { platform::set_random_for_testing(nullptr); }
};

}  // namespace

TEST(NewId, LayoutVersionVariantAndSeed) {
  RandomGuard random(all_ones);
  V7State state;
  auto b = next_v7(state, SystemTime{1'741'338'303, 42'999'900});
  EXPECT_EQ(millis_of(b), 1'741'338'303'042u);
  EXPECT_EQ(b[6] >> 4, 0x7);
  EXPECT_EQ(b[8] >> 6, 0b10);
  EXPECT_EQ(counter_of(b), (std::uint64_t{1} << 41) - 1) << "seeded with 41 bits, top bit clear";
  EXPECT_EQ(uuid_to_string(b), "01956fd9-da42-77ff-bfff-ffffffffffff");
}

TEST(NewId, SameMillisecondAndClockSteppingBackKeepOrder) {
  V7State state;
  const SystemTime t0{1'741'338'303, 42'000'000};
  auto first = next_v7(state, t0);
  auto same_ms = next_v7(state, SystemTime{t0.seconds, t0.nanos + 999'999});
  auto stepped_back = next_v7(state, SystemTime{t0.seconds - 60, 0});
  auto later = next_v7(state, SystemTime{t0.seconds + 1, 0});

  // Same millisecond: equal up to bit 52, the counter one higher.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + 6, same_ms.begin()));
  EXPECT_EQ(counter_of(same_ms), counter_of(first) + 1);
  // Clock stepped back: the last identifier's millisecond is kept and counting goes on.
  EXPECT_EQ(millis_of(stepped_back), millis_of(first));
  EXPECT_EQ(counter_of(stepped_back), counter_of(first) + 2);
  EXPECT_EQ(millis_of(later), millis_of(first) + 958);

  std::string a = uuid_to_string(first), b = uuid_to_string(same_ms), c = uuid_to_string(stepped_back),
              d = uuid_to_string(later);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(NewId, CounterOverflowMovesOnByOneMillisecond) {
  RandomGuard random(all_ones);
  const SystemTime t0{1'741'338'303, 999'500'000};  // the next millisecond crosses a second
  V7State state{t0, t0.millis(), kV7CounterMax - 1};
  auto last_fit = next_v7(state, t0);
  EXPECT_EQ(counter_of(last_fit), kV7CounterMax);
  auto overflow = next_v7(state, t0);
  EXPECT_EQ(millis_of(overflow), millis_of(last_fit) + 1);
  EXPECT_EQ(counter_of(overflow), (std::uint64_t{1} << 41) - 1);
  EXPECT_EQ(state.timestamp, (SystemTime{t0.seconds + 1, 500'000}));
  EXPECT_EQ(state.seed_millis, t0.millis() + 1);
  EXPECT_LT(uuid_to_string(last_fit), uuid_to_string(overflow));
  // The clock still reads the old millisecond: counting continues after the advanced timestamp.
  auto next = next_v7(state, t0);
  EXPECT_EQ(millis_of(next), millis_of(overflow));
  EXPECT_LT(uuid_to_string(overflow), uuid_to_string(next));
}

TEST(NewId, ProcessGeneratorUnderAFrozenClockSortsInCreationOrder) {
  platform::set_clock_for_testing([] { return SystemTime{4'102'444'800, 0}; });  // 2100-01-01
  std::string previous;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_id();
    ASSERT_TRUE(is_valid_id(id));
    ASSERT_LT(previous, id) << i;
    previous = id;
  }
  platform::set_clock_for_testing(nullptr);
  EXPECT_EQ(previous.substr(0, 13), "03bb2cc3-d800") << "the frozen millisecond, not the real clock";
}

TEST(NewId, V4IsRandomVersion4) {
  std::string a = new_v4_id(), b = new_v4_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_TRUE(is_valid_id(id));
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(IsValidId, Table) {
  for (const auto& [line_no, cells] : zephalt::testing::read_table("ids.tsv")) {
    ASSERT_EQ(cells.size(), 2u) << "ids.tsv:" << line_no;
    const std::string text = zephalt::testing::unescape_cell(cells[0]);
    const bool expected = cells[1] == "true";
    EXPECT_EQ(is_valid_id(text), expected) << "ids.tsv:" << line_no << " [" << text << "]";
    auto required = require_valid_id(text);
    EXPECT_EQ(required.has_value(), expected) << "ids.tsv:" << line_no;
    if (!required) {
      EXPECT_EQ(required.error().code(), "invalid_id");
      EXPECT_EQ(required.error().message(), "Invalid identifier.");
      EXPECT_EQ(required.error().category(), ErrorKind::Validation);
    }
  }
}

TEST(Timestamp, TruncatesOffsetsAndFallback) {
  using namespace std::chrono;
  const auto local = local_days{2025y / March / 7} + 11h + 5min + 3s + nanoseconds(42'999'900);
  EXPECT_EQ(format_timestamp(OffsetDateTime{local, 2h}), "2025-03-07T09:05:03.042Z");
  EXPECT_EQ(format_timestamp(OffsetDateTime{local - 2h, 0s}), "2025-03-07T09:05:03.042Z");
  EXPECT_EQ(format_timestamp(OffsetDateTime{local_days{2025y / January / 1} + 1h, 2h}), "2024-12-31T23:00:00.000Z");
  EXPECT_EQ(format_timestamp(OffsetDateTime{local_days{2025y / March / 7}, -5h - 30min}), "2025-03-07T05:30:00.000Z");
  // At the end of what a local time in nanoseconds holds, its offset still moves it.
  EXPECT_EQ(format_timestamp(OffsetDateTime{local_days{2262y / April / 11}, -14h}), "2262-04-11T14:00:00.000Z");
  EXPECT_EQ(format_timestamp(SystemTime{1'741'338'303, 0}), "2025-03-07T09:05:03.000Z");
  EXPECT_EQ(format_timestamp(SystemTime{0, 999'999'999}), "1970-01-01T00:00:00.999Z");
  EXPECT_EQ(format_timestamp(SystemTime{-1, 500'000'000}), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(format_timestamp(SystemTime{253'402'300'800, 0}), "1970-01-01T00:00:00.000Z") << "year 10000";

  platform::set_clock_for_testing([] { return SystemTime{1'741'338'303, 42'999'900}; });
  EXPECT_EQ(now_timestamp(), "2025-03-07T09:05:03.042Z");
  platform::set_clock_for_testing(nullptr);
}
