#pragma once
// Small text helpers shared by the program families. Everything that judges a path, a URL or a
// host goes through the command analysis helpers; these only read words.

#include <algorithm>
#include <initializer_list>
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

inline bool one_of(std::string_view text, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

template <typename List>
inline bool in_list(std::string_view text, const List& list) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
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

// Programs that take any unambiguous beginning of a long option (--compress for --compress-program):
// `shortest` is the shortest beginning the program accepts.
inline bool long_option_is(std::string_view lowered_word, std::string_view full, std::size_t shortest) {
  const std::string_view name = lowered_word.substr(0, lowered_word.find('='));
  return name.size() >= shortest && full.starts_with(name);
}

}  // namespace zephalt::permissions::command::family_support
