#pragma once
// Reading JSON text that comes from outside the process (the page, an agent, the database) with a
// bound on its nesting. The reader itself is iterative, but copying, writing, comparing and walking
// a value recurse once per level, so a value nested tens of thousands of levels deep would
// overflow the stack of whichever thread touches it next. Such a value is refused when it is read.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zephalt::core {

// The deepest nesting accepted from a page's call, an agent's stream line or a stored setting.
inline constexpr int kMaxJsonDepth = 128;
// The deepest nesting accepted from a stored record or event payload: those wrap a value read
// with kMaxJsonDepth in a few levels of their own.
inline constexpr int kMaxStoredJsonDepth = 256;

enum class JsonFault { NotJson, TooDeep };

// "nests deeper than 128 levels" for TooDeep; the reader's own words are not kept for NotJson.
[[nodiscard]] std::string json_fault_text(JsonFault fault, int max_depth);

// The value of `text` (one JSON value, nothing but white space after it), or why not. A value
// whose arrays and objects nest deeper than `max_depth` is refused without being built further.
[[nodiscard]] std::expected<nlohmann::json, JsonFault> read_json(std::string_view text,
                                                                 int max_depth = kMaxJsonDepth) noexcept;
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonFault> read_ordered_json(std::string_view text,
                                                                                 int max_depth) noexcept;

// read_json that also refuses an object holding one key twice; the reason in words: "duplicate
// key \"k\"", "the value nests deeper than 256 levels", or the reader's own message for text that
// is not JSON. For stored records, where a doubled key would make the value ambiguous.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_json_strict(std::string_view text,
                                                                          int max_depth) noexcept;

// The value of `text` with every array or object that would open deeper than `max_depth` read past
// without being built (left out of an array; a member it was the value of holds null); nothing
// when the text is not JSON. For readers that take only the members they know from a value.
[[nodiscard]] std::optional<nlohmann::json> read_json_skipping_deep(std::string_view text, int max_depth) noexcept;

}  // namespace zephalt::core
