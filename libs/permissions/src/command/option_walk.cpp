// Option walking for the programs that run another one: short letters, long names and their
// values, up to the first operand.

#include "classify_parts.hpp"

#include <algorithm>

namespace zephalt::permissions::command::classify_parts {

// Reads the options at the front of a command by a grammar and reports them with the index of the
// first operand; saw then answers questions about that result. Each pass of the outer loop uses up
// one word, or two when a value stands in the next word, so i is left on the first unread word. An
// option that is unknown or ambiguous, or that lacks its value, sets unknown and returns before
// operand is assigned, so callers must look at unknown before they use operand.
OptionWalk walk_options(std::span<const ShellWord> words, const OptionGrammar& grammar) {
  OptionWalk walk;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view text = words[i].text;
    if (text == "--") {
      ++i;
      break;
    }
    // A lone "-" and an empty word are too short to be options, so both end the walk as operands.
    if (text.size() < 2 || text.front() != '-') break;
    if (text.starts_with("--")) {
      const std::string_view body = text.substr(2);
      const auto eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      std::optional<std::string_view> match;
      bool exact = false;
      int matches = 0;
      for (std::string_view candidate : grammar.long_names) {
        const std::string_view bare = candidate.ends_with('=') ? candidate.substr(0, candidate.size() - 1) : candidate;
        // An exact name wins however many longer names share its beginning: with "user" and
        // "user-group", "--user" is accepted while "--use" has two matches and is unknown.
        if (bare == name) {
          match = candidate;
          exact = true;
          break;
        }
        if (bare.starts_with(name)) {
          match = candidate;
          ++matches;
        }
      }
      if (!match || (!exact && matches != 1)) {
        walk.unknown = true;
        return walk;
      }
      OptionSeen seen;
      seen.long_name = match->ends_with('=') ? match->substr(0, match->size() - 1) : *match;
      if (match->ends_with('=')) {
        // "--name=" gives an empty value and does not reach for the next word.
        if (eq != std::string_view::npos) {
          seen.value = body.substr(eq + 1);
        } else if (i + 1 < words.size()) {
          seen.value = words[++i].text;
        } else {
          walk.unknown = true;
          return walk;
        }
      } else if (eq != std::string_view::npos) {
        walk.unknown = true;
        return walk;
      }
      walk.options.push_back(seen);
      ++i;
      continue;
    }
    for (std::size_t k = 1; k < text.size(); ++k) {
      const auto at = grammar.short_letters.find(text[k]);
      // A colon in short_letters only marks the letter before it, so "-:" must not be taken for an
      // option.
      if (at == std::string_view::npos || text[k] == ':') {
        walk.unknown = true;
        return walk;
      }
      OptionSeen seen;
      seen.letter = text[k];
      // "::" after a letter: the value is optional and only ever attached.
      if (grammar.short_letters.substr(at + 1).starts_with("::")) {
        if (k + 1 < text.size()) seen.value = text.substr(k + 1);
        walk.options.push_back(seen);
        break;
      }
      if (at + 1 < grammar.short_letters.size() && grammar.short_letters[at + 1] == ':') {
        if (k + 1 < text.size()) {
          // The rest of the word is the value, so the cluster ends here: with "nu:", "-nu5"
          // records n, then u with "5".
          seen.value = text.substr(k + 1);
        } else if (i + 1 < words.size()) {
          seen.value = words[++i].text;
        } else {
          walk.unknown = true;
          return walk;
        }
        walk.options.push_back(seen);
        break;
      }
      walk.options.push_back(seen);
    }
    ++i;
  }
  // With no operand left this equals words.size().
  walk.operand = std::min(i, words.size());
  return walk;
}

// A letter of 0 or an empty long_name leaves that form out of the search. Long options are stored
// under their full name, so an abbreviated one is found by the full name too.
bool saw(const OptionWalk& walk, char letter, std::string_view long_name) {
  return std::any_of(walk.options.begin(), walk.options.end(), [&](const OptionSeen& o) {
    return (letter != 0 && o.letter == letter) || (!long_name.empty() && o.long_name == long_name);
  });
}

}  // namespace zephalt::permissions::command::classify_parts
