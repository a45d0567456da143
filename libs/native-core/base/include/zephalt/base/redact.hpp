#pragma once
// Secret redaction: a fixed, ordered table of 17 pattern rules that replace passwords in URLs,
// authorisation headers, access tokens, private keys and secret-named assignments with "[REDACTED]".

#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zephalt::core {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// One compiled rule: the pattern and its rewrite text ("\1" stands for the first capture group).
struct CompiledRedactionRule {
  int number = 0;  // 1..17, the rule's place in the table
  const re2::RE2* pattern = nullptr;
  std::string_view replacement;
};

// The compiled rule list, built once per process on first use and shared read-only afterwards.
// A pattern that fails to compile is left out; the others keep their order.
[[nodiscard]] const std::vector<CompiledRedactionRule>& redaction_rules();

// Applies every rule in order, each to the result of the previous one. Never fails.
// Bytes that are not UTF-8 become U+FFFD first, so the result is always valid UTF-8.
// When no rule matches, the very string handed in comes back (moved, not copied).
[[nodiscard]] std::string redact(std::string text);

// Same, in place; true when anything was replaced.
bool redact_in_place(std::string& text);

}  // namespace zephalt::core
