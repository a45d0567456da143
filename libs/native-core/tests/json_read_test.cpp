#include "zephalt/base/json_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/log_recorder.hpp"
#include "support/test_db.hpp"
#include "zephalt/core/events/decode.hpp"
#include "zephalt/core/settings.hpp"

namespace {

using namespace zephalt::core;

// A value nested `levels` deep: "[[...]]" or {"a":{"a":...}}.
std::string nested(std::size_t levels, bool object) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += object ? "{\"a\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += object ? '}' : ']';
  return text;
}

struct Deep {
  std::size_t levels;
  bool object;
};
constexpr Deep kTooDeep[] = {{129, false}, {70000, false}, {70000, true}, {100000, false}, {100000, true}};

TEST(JsonRead, NestingUpToTheLimitIsReadDeeperIsRefused) {
  EXPECT_EQ(read_json(nested(128, false))->dump(), nested(128, false));
  EXPECT_EQ(read_json(nested(128, true))->dump(), nested(128, true));
  for (const Deep& deep : kTooDeep) {
    SCOPED_TRACE(std::to_string(deep.levels) + (deep.object ? " objects" : " arrays"));
    const std::string text = nested(deep.levels, deep.object);
    auto read = read_json(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), JsonFault::TooDeep);
    EXPECT_FALSE(read_ordered_json(text, kMaxJsonDepth));
  }
  EXPECT_EQ(read_json("[1,").error(), JsonFault::NotJson);
  EXPECT_EQ(read_json("[1] 2").error(), JsonFault::NotJson);
  EXPECT_EQ(json_fault_text(JsonFault::TooDeep, 128), "nests deeper than 128 levels");
}

TEST(JsonRead, SkippingLeavesOutOnlyWhatIsTooDeep) {
  auto read = read_json_skipping_deep(R"({"list":[1,[2,[3]],4],"member":{"x":{"y":1},"z":2},"after":5})", 2);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dump(), R"({"after":5,"list":[1,4],"member":{"x":null,"z":2}})");
  EXPECT_FALSE(read_json_skipping_deep("[[", 2));
}

TEST(JsonRead, StrictReadingRefusesAKeyGivenTwiceInOneObject) {
  // The same key in sibling and nested objects is no repeat.
  const std::string apart = R"({"a":{"a":1},"b":[{"a":2},{"a":3}],"c":{"a":{"a":4}}})";
  ASSERT_TRUE(read_json_strict(apart, 8));
  EXPECT_EQ(read_json_strict(apart, 8)->dump(), apart);
  EXPECT_EQ(read_json_strict(R"({"a":1,"b":[{"k":1,"k":2}]})", 8).error(), R"(duplicate key "k")");
  EXPECT_EQ(read_json_strict(R"({"a":{"k":1},"a":2})", 8).error(), R"(duplicate key "a")");
  EXPECT_EQ(read_json_strict(nested(9, true), 8).error(), "the value nests deeper than 8 levels");
  EXPECT_NE(read_json_strict("[1] 2", 8).error().find("parse error"), std::string::npos);
}

TEST(JsonRead, StoredValuesNestedTooDeepAreRefusedByTheirReaders) {
  for (const Deep& deep : kTooDeep) {
    SCOPED_TRACE(std::to_string(deep.levels) + (deep.object ? " objects" : " arrays"));
    const std::string value = nested(deep.levels + kMaxStoredJsonDepth, deep.object);

    // An event payload whose known member nests too deep is unrecognised.
    EXPECT_EQ(events::decode_payload("app.stopped", 1, R"({"uptimeMs":)" + value + "}"),
              events::EventPayload(events::Unrecognized{"app.stopped", 1}));
  }
  // The database itself refuses JSON nested more than a thousand levels deep.
  for (const std::size_t levels : {129, 900}) {
    SCOPED_TRACE(levels);
    // A stored setting is dropped with its warning, as any value that cannot be read.
    zephalt::testing::TestDatabase db;
    zephalt::testing::LogRecorder logs;
    const std::string setting = nested(levels, false);
    ASSERT_TRUE(
        db.conn().execute("INSERT INTO settings (key, value, updated_at) VALUES ('theme', ?1, 'now')", {setting}));
    auto settings = Settings::load(db.conn());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->theme, Settings{}.theme);
    EXPECT_EQ(logs.count("settings.invalid_value", "WARN"), 1u);
  }
}

}  // namespace
