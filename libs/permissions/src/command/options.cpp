// The option decoder: reads a program's arguments through its option table.

#include "zephalt/permissions/command/options.hpp"

#include <algorithm>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/command/words.hpp"

namespace zephalt::permissions::command {

namespace {

// Turns a compact text table into option rules, reads a command's words by them and carries the
// effects of what it finds into the analysis. The table's constructor passes its entries through
// parse_entry, decode_options looks the rules up and records options, operands and the first
// unreadable word, and apply_option_effects turns that record into scopes and checks. find_verb
// and apply_long_options_anywhere reach the same last step by other routes. Decoded options point
// at rules held in the table, so the table must outlive them.
std::optional<OptionRule> parse_entry(std::string_view entry) {
  OptionRule rule;
  if (const auto colon = entry.find(':'); colon != std::string_view::npos) {
    const std::string_view effect = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
    if (effect.size() != 1) return std::nullopt;
    switch (effect.front()) {
      case 'r':
        rule.effect = OptionEffect::Reads;
        break;
      case 'w':
        rule.effect = OptionEffect::Writes;
        break;
      case 'x':
        rule.effect = OptionEffect::Runs;
        break;
      case 'n':
        rule.effect = OptionEffect::Network;
        break;
      case 'e':
        rule.effect = OptionEffect::Edits;
        break;
      case 's':
        rule.effect = OptionEffect::Secrets;
        break;
      default:
        return std::nullopt;
    }
  }
  if (entry.ends_with("=2")) {
    rule.value = OptionValue::TwoWords;
    entry.remove_suffix(2);
  } else if (entry.ends_with('=')) {
    rule.value = OptionValue::Required;
    entry.remove_suffix(1);
  } else if (entry.size() > 2 && entry.ends_with('?')) {
    rule.value = OptionValue::AttachedOnly;
    entry.remove_suffix(1);
  }
  const bool is_long = entry.size() > 2 && entry.starts_with("--");
  const bool is_short = entry.size() == 2 && entry.front() == '-' && entry[1] != '-';
  if (!is_long && !is_short) return std::nullopt;
  rule.name = std::string(entry);
  return rule;
}

}  // namespace

// "NUM" is a switch for counts such as -20, not an option. An entry that parse_entry refuses adds
// no rule.
OptionTable::OptionTable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_not_of(" \n\t", pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \n\t", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(start, end - start);
    if (entry == "NUM") {
      numeric_count_ = true;
    } else if (auto rule = parse_entry(entry)) {
      entries_.push_back(std::move(*rule));
    }
    pos = end;
  }
}

const OptionRule* OptionTable::find_short(char c) const {
  for (const OptionRule& rule : entries_) {
    if (rule.name.size() == 2 && rule.name[1] == c) return &rule;
  }
  return nullptr;
}

// The name comes without its dashes and may be shortened. An exact match returns at once, even
// after an ambiguous beginning was seen. Comparing each later match with the first is enough,
// since one that differs from it already makes the beginning ambiguous.
const OptionRule* OptionTable::find_long(std::string_view name) const {
  if (name.empty()) return nullptr;
  const OptionRule* prefix_match = nullptr;
  bool ambiguous = false;
  for (const OptionRule& rule : entries_) {
    if (rule.name.size() <= 2) continue;
    const std::string_view full = std::string_view(rule.name).substr(2);
    if (full == name) return &rule;
    if (full.starts_with(name)) {
      // Options alike in value and effect (--color and --colour) do not make a beginning
      // ambiguous: whichever the program picks, the words are read the same way.
      if (prefix_match != nullptr && (prefix_match->value != rule.value || prefix_match->effect != rule.effect)) {
        ambiguous = true;
      }
      if (prefix_match == nullptr) prefix_match = &rule;
    }
  }
  return ambiguous ? nullptr : prefix_match;
}

// The name is compared with the table's full spelling, dashes included, so "--output" also finds
// an option the user shortened to "--out".
bool DecodedArguments::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const DecodedOption& o) { return o.rule->name == name; });
}

bool DecodedArguments::has_effect(OptionEffect effect) const {
  return std::any_of(options.begin(), options.end(), [&](const DecodedOption& o) { return o.rule->effect == effect; });
}

DecodedArguments decode_options(const OptionTable& table, std::span<const ShellWord> words, DecodeStyle style) {
  DecodedArguments out;
  auto unknown = [&](std::size_t i) {
    // Keeps the earliest position only, while decoding goes on; find_verb relies on this to tell
    // whether the trouble lies before the verb.
    if (!out.unknown) out.unknown = i;
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view text = words[i].text;
    const bool option_word = !options_ended && text.size() > 1 && text.front() == '-';
    if (!option_word) {
      if (!options_ended && text == "-" && !style.dash_is_operand) {
        unknown(i);
        continue;
      }
      out.operands.push_back(i);
      // From here on all words are operands, even those that start with a dash and a later "--".
      if (style.stop_at_operand) options_ended = true;
      continue;
    }
    if (text == "--") {
      options_ended = true;
      continue;
    }
    // With NUM in the table, "-20" is passed over without a record; this must come before the
    // cluster loop, which would look up "2" as a letter.
    if (table.takes_numeric_count() && text.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      continue;
    }
    if (text.starts_with("--")) {
      const std::string_view body = text.substr(2);
      const auto eq = body.find('=');
      const OptionRule* rule = table.find_long(body.substr(0, eq));
      if (rule == nullptr) {
        unknown(i);
        continue;
      }
      // The option's own index is stored before i moves on to its value.
      DecodedOption decoded{rule, std::nullopt, i};
      if (eq != std::string_view::npos) {
        // AttachedOnly passes this test, as "=" is the one way to give a long option of that kind
        // its value; without it the next word is left alone.
        if (rule->value == OptionValue::None || rule->value == OptionValue::TwoWords) {
          unknown(i);
          continue;
        }
        decoded.value = std::string(body.substr(eq + 1));
      } else if (rule->value == OptionValue::Required || rule->value == OptionValue::TwoWords) {
        const std::size_t count = rule->value == OptionValue::TwoWords ? 2 : 1;
        // All value words must exist: a TwoWords option at index 0 needs at least three words,
        // since 0 + 2 >= 2 fails it. The words after a failed option are then read on their own.
        if (i + count >= words.size()) {
          unknown(i);
          continue;
        }
        i += count;
        // For TwoWords, i now stands on the second word, so that one is kept as the value and the
        // first is skipped.
        decoded.value = words[i].text;
      }
      out.options.push_back(std::move(decoded));
      continue;
    }
    // A cluster of short options; the first one that takes a value takes the rest of the word,
    // or the next word.
    for (std::size_t j = 1; j < text.size(); ++j) {
      const OptionRule* rule = table.find_short(text[j]);
      // Letters read earlier in the cluster stay recorded; only the rest of this word is given up.
      if (rule == nullptr) {
        unknown(i);
        break;
      }
      DecodedOption decoded{rule, std::nullopt, i};
      if (rule->value != OptionValue::None) {
        if (rule->value == OptionValue::TwoWords) {
          // Only long options take two words; a short one written so is not decoded.
          unknown(i);
          break;
        }
        if (j + 1 < text.size()) {
          // The rest is taken as it stands, so "-o=x" gives the value "=x".
          decoded.value = std::string(text.substr(j + 1));
        } else if (rule->value == OptionValue::Required) {
          if (i + 1 >= words.size()) {
            unknown(i);
            break;
          }
          decoded.value = words[++i].text;
        }
        out.options.push_back(std::move(decoded));
        break;
      }
      out.options.push_back(std::move(decoded));
    }
  }
  return out;
}

void apply_option_effects(CommandAnalysis& analysis, const DecodedArguments& decoded) {
  auto check_value = [&](const std::string& value, PathAccess access) {
    // An empty value or "-" names no path to check.
    if (value.empty() || value == "-") return;
    if (is_url_word(value)) {
      check_url_argument(analysis, value, false);
    } else {
      check_command_path(analysis, value, access);
    }
  };
  for (const DecodedOption& o : decoded.options) {
    switch (o.rule->effect) {
      case OptionEffect::Reads:
        if (o.value) check_value(*o.value, PathAccess::Read);
        break;
      case OptionEffect::Writes:
        // The write scope is added even when the option has no value, whereas a Reads option
        // without one adds nothing.
        analysis.add_scope(Scope::FilesystemWrite);
        if (o.value) check_value(*o.value, PathAccess::Write);
        break;
      case OptionEffect::Runs:
        analysis.add_scope(Scope::TerminalExecute);
        analysis.note_opaque(kProgramOptionDetail);
        break;
      case OptionEffect::Network:
        analysis.add_scope(Scope::NetworkOther);
        break;
      case OptionEffect::Secrets:
        analysis.add_scope(Scope::CredentialsAccess);
        break;
      // Edits adds nothing here, but has_effect still finds it in the decoded options.
      case OptionEffect::Edits:
      case OptionEffect::None:
        break;
    }
  }
  // An unreadable option could do anything, so it gets the same scope as one that runs a program,
  // with its own detail.
  if (decoded.unknown) {
    analysis.add_scope(Scope::TerminalExecute);
    analysis.note_opaque(kUnknownOptionDetail);
  }
}

// Looks at every word up to "--" without telling operands from options, so it finds long options
// after operands as well. Names must be spelled in full, and words that match no rule are ignored
// rather than marked unknown.
void apply_long_options_anywhere(CommandAnalysis& analysis, const OptionTable& table,
                                 std::span<const ShellWord> words) {
  DecodedArguments found;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view text = words[i].text;
    if (text == "--") break;
    if (!text.starts_with("--")) continue;
    const auto eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    for (const OptionRule& rule : table.entries()) {
      if (rule.name != name || rule.effect == OptionEffect::None) continue;
      DecodedOption option{&rule, std::nullopt, i};
      if (eq != std::string_view::npos) {
        option.value = std::string(text.substr(eq + 1));
      } else if (rule.value == OptionValue::Required && i + 1 < words.size()) {
        // i is not moved past the value, so the next word is still examined as a possible option
        // itself.
        option.value = words[i + 1].text;
      }
      found.options.push_back(std::move(option));
    }
  }
  apply_option_effects(analysis, found);
}

// Returns the index of the first operand, or nothing if there is none. Effects of the options
// before it are applied on the way, so the caller should not apply them again.
std::optional<std::size_t> find_verb(CommandAnalysis& analysis, std::string_view program,
                                     std::span<const ShellWord> words) {
  const OptionTable* table = global_option_table(program);
  if (table == nullptr) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (!is_dash_option(words[i].text)) {
        // Without a table nobody can tell whether a word after an option is its value, so any
        // leading option makes the command opaque: "-q run" returns 1 and reports an unknown
        // option at 0.
        if (i > 0) {
          DecodedArguments unknown;
          unknown.unknown = 0;
          apply_option_effects(analysis, unknown);
        }
        return i;
      }
    }
    return std::nullopt;
  }
  const DecodedArguments decoded = decode_options(*table, words, DecodeStyle{.stop_at_operand = true});
  // Only what comes before the verb is the tool's own; the verb's options are read by its rules.
  DecodedArguments global;
  // With no verb, words.size() as the bound makes every decoded option count as global, so their
  // effects are still applied before the empty return.
  const std::size_t verb = decoded.operands.empty() ? words.size() : decoded.operands.front();
  for (const DecodedOption& o : decoded.options) {
    if (o.word < verb) global.options.push_back(o);
  }
  if (decoded.unknown && *decoded.unknown < verb) global.unknown = decoded.unknown;
  apply_option_effects(analysis, global);
  if (decoded.operands.empty()) return std::nullopt;
  return verb;
}

}  // namespace zephalt::permissions::command
