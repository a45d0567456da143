#pragma once
// Small text helpers shared by the program families. Everything that judges a path, a URL or a
// host goes through the command analysis helpers; these only read words.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/classify.hpp"
#include "zephalt/permissions/command/families.hpp"
#include "zephalt/permissions/command/parser.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/command/powershell.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/paths.hpp"

#include "../classify_parts.hpp"

namespace zephalt::permissions::command::family_support {

// Reasons shared by several families.
inline constexpr std::string_view kPrintEnvironment = "Printing the environment can reveal secrets.";
inline constexpr std::string_view kProgramOption = "runs another program named in its options";

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether the program reads "/x" words as Windows switches on this analysis's platform.
inline bool slash_style(const CommandAnalysis& a, std::string_view program) {
  return takes_slash_options(program, a.path_context.platform);
}

// A positional word is empty, one character long or does not begin with "-".
inline bool is_positional_word(std::string_view text) { return !is_dash_option(text); }

using classify_parts::one_of;

template <typename List>
inline bool in_list(std::string_view text, const List& list) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// A fixed list of names grouped by length when compiled: a name is compared only with the
// names of its own length, for the program-name lists every program is looked up in.
template <std::size_t N, std::size_t Longest>
struct NamesByLength {
  std::array<std::string_view, N> names{};        // shortest first, in list order within a length
  std::array<std::size_t, Longest + 2> starts{};  // where the names of each length begin

  [[nodiscard]] constexpr bool contains(std::string_view text) const noexcept {
    if (text.size() > Longest) return false;
    for (std::size_t i = starts[text.size()]; i < starts[text.size() + 1]; ++i) {
      if (names[i] == text) return true;
    }
    return false;
  }
};

template <const auto& List>
consteval std::size_t longest_name() {
  std::size_t longest = 0;
  for (std::string_view name : List) longest = std::max(longest, name.size());
  return longest;
}

template <const auto& List>
inline constexpr auto kNamesByLength = [] {
  NamesByLength<std::size(List), longest_name<List>()> out;
  std::size_t at = 0;
  for (std::size_t length = 0; length <= longest_name<List>(); ++length) {
    out.starts[length] = at;
    for (std::string_view name : List) {
      if (name.size() == length) out.names[at++] = name;
    }
  }
  out.starts[longest_name<List>() + 1] = at;
  return out;
}();

// The answer of in_list(text, List).
template <const auto& List>
inline bool in_names(std::string_view text) {
  return kNamesByLength<List>.contains(text);
}

// The lower-cased texts of the words, in order.
inline std::vector<std::string> lowered(Words words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(ascii_lower(w.text));
  return out;
}

inline bool any_in(const std::vector<std::string>& args, std::initializer_list<std::string_view> list) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return one_of(a, list); });
}

// The lower-cased positional words (empty, one character long or not beginning with "-").
inline std::vector<std::string> positional_lowered(Words words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (is_positional_word(w.text)) out.push_back(ascii_lower(w.text));
  }
  return out;
}

inline std::string backticked(std::string_view name, std::string_view tail) {
  std::string out = "`";
  out += name;
  out += tail;
  return out;
}

// The name of a long option word, before any "=VALUE".
inline std::string_view long_option_name(std::string_view word) { return word.substr(0, word.find('=')); }

// The value of the long option words[k], written "--name=VALUE" or "--name VALUE" (the next word);
// none when it has no "=" and is the last word.
inline std::optional<std::string_view> long_option_value(Words words, std::size_t k) {
  const std::string_view word = words[k].text;
  if (const auto eq = word.find('='); eq != std::string_view::npos) return word.substr(eq + 1);
  if (k + 1 < words.size()) return std::string_view(words[k + 1].text);
  return std::nullopt;
}

// Programs that take any unambiguous beginning of a long option (--compress for --compress-program):
// `shortest` is the shortest beginning the program accepts.
inline bool long_option_is(std::string_view lowered_word, std::string_view full, std::size_t shortest) {
  const std::string_view name = long_option_name(lowered_word);
  return name.size() >= shortest && full.starts_with(name);
}

}  // namespace zephalt::permissions::command::family_support
