#pragma once
// The parts of program classification, each in a file of its own: option walking
// (option_walk.cpp), the checks on words that expand at run time (expanded_words.cpp) and the
// wrappers, keywords, nested shells and launchers (wrappers.cpp). classify.cpp ties them together.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/classify.hpp"
#include "zephalt/permissions/command/parser.hpp"

namespace zephalt::permissions::command::classify_parts {

inline bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The option grammar of a program that runs another one: short letters (a letter followed by
// ":" takes a value, attached or in the next word), long names (a trailing "=" takes a value),
// which may be abbreviated to any unique beginning. Option parsing stops at the first operand.
struct OptionGrammar {
  std::string_view short_letters;
  std::initializer_list<std::string_view> long_names;
};

// One option met while walking: its letter (or 0) or long name, and its value when it takes one.
struct OptionSeen {
  char letter = 0;
  std::string_view long_name;
  std::optional<std::string_view> value;
};

struct OptionWalk {
  std::vector<OptionSeen> options;
  std::size_t operand = 0;  // index of the first operand (words.size() when none)
  bool unknown = false;     // an option the grammar does not know, or a value missing
};

// Walks the options of `words` by `grammar`.
OptionWalk walk_options(std::span<const ShellWord> words, const OptionGrammar& grammar);

// Whether the walk met the option `letter` (0: none) or `long_name` (empty: none).
bool saw(const OptionWalk& walk, char letter, std::string_view long_name = {});

// Globs, brace expansions and variables make words the analysis never sees: a pattern at the
// start of a word can match a file named like an option, a brace or variable can hold one, and
// a brace or ".*" can name a parent folder.
// PowerShell and cmd.exe neither split a variable's value into words nor expand patterns.
void check_expanded_words(CommandAnalysis& analysis, std::string_view program, std::span<const ShellWord> args);

// A wrapper whose options Zephalt could not read runs something it can't see.
void unreadable_wrapper(CommandAnalysis& analysis);

// One pass over a command's words. Wrappers and keywords are peeled in a loop, never by recursion,
// so a line of thousands of "!" or "nice" costs one pass. A launcher that starts its program in a
// new process (start), env's folder option and PowerShell's working-folder option leave the line's
// working folder as it was once the program is judged.
struct WrapperPass {
  CommandAnalysis& analysis;
  std::span<const ShellWord> words;  // the program word and its arguments, judged next
  bool after_pipe;
  int depth;
  std::optional<WorkingFolder> restore_folder;

  void keep_folder() {
    if (!restore_folder) restore_folder = analysis.working_folder;
  }
  // The wrapped program, `rest` from `start`, is judged next.
  bool go_on(std::span<const ShellWord> rest, std::size_t start) {
    words = rest.subspan(start);
    return true;
  }
  // The wrapper runs nothing more: the command only reads.
  bool read_only() {
    analysis.add_scope(Scope::TerminalReadOnly);
    return false;
  }
  bool unreadable() {
    unreadable_wrapper(analysis);
    return false;
  }
};

// A handler of wrappers and keywords: judges the words after the program name; true when the
// pass goes on with pass.words, false when the command is judged.
using WrapperHandler = bool (*)(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest);

struct WrapperEntry {
  std::vector<std::string_view> names;
  WrapperHandler handle;
};

// The wrappers, keywords, shells and launchers; a program not named here goes to the families.
const WrapperEntry* find_wrapper(std::string_view name);

}  // namespace zephalt::permissions::command::classify_parts
