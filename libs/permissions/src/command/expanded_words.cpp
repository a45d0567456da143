// Words that expand at run time: patterns, brace expansions and variables can make options or
// parent folders the analysis never sees written out.

#include "classify_parts.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/command/powershell.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions::command::classify_parts {

namespace {

// The words a brace expansion makes of `text`; a sequence ({1..9}, {a..z}) gives its two ends,
// which is enough to see what a word can start with. None when there would be too many.
std::optional<std::vector<std::string>> brace_words(std::string_view text) {
  constexpr std::size_t kMaxWords = 64;
  std::vector<std::string> pending{std::string(text)};
  std::vector<std::string> done;
  while (!pending.empty()) {
    const std::string w = std::move(pending.back());
    pending.pop_back();
    bool expanded = false;
    for (std::size_t open = w.find('{'); open != std::string::npos && !expanded; open = w.find('{', open + 1)) {
      int level = 0;
      std::size_t close = std::string::npos;
      std::vector<std::size_t> commas;
      for (std::size_t k = open; k < w.size(); ++k) {
        if (w[k] == '{') {
          ++level;
        } else if (w[k] == '}' && --level == 0) {
          close = k;
          break;
        } else if (w[k] == ',' && level == 1) {
          commas.push_back(k);
        }
      }
      if (close == std::string::npos) break;
      const std::string prefix = w.substr(0, open);
      const std::string suffix = w.substr(close + 1);
      std::vector<std::string> alternatives;
      if (!commas.empty()) {
        std::size_t from = open + 1;
        commas.push_back(close);
        for (std::size_t c : commas) {
          alternatives.push_back(w.substr(from, c - from));
          from = c + 1;
        }
      } else {
        const std::string inner = w.substr(open + 1, close - open - 1);
        const auto dots = inner.find("..");
        if (dots == std::string::npos || inner.find('{') != std::string::npos) continue;
        const std::string tail = inner.substr(dots + 2);
        alternatives = {inner.substr(0, dots), tail.substr(0, tail.find(".."))};
      }
      for (const std::string& alt : alternatives) pending.push_back(prefix + alt + suffix);
      expanded = true;
    }
    if (!expanded) done.push_back(w);
    if (done.size() + pending.size() > kMaxWords) return std::nullopt;
  }
  return done;
}

// A path that has a ".." component, or a component a pattern can match ".." with (".*").
bool names_parent(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (part.size() >= 2 && part[0] == '.' && (part[1] == '*' || part[1] == '?' || part[1] == '[')) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Programs for which an option or a parent folder from an expansion changes nothing that matters.
bool ignores_expanded_options(std::string_view program) {
  return one_of(program, {"echo", ":", "true", "false", "exit", "return", "break", "continue", "shift", "sleep", "wait",
                          "cd", "chdir", "pushd"});
}

// "--name=value" whose name is written out: whatever the value expands to, every word made from it
// is that same option.
bool literal_long_option(std::string_view text) {
  if (!text.starts_with("--")) return false;
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 2) return false;
  return text.substr(0, eq).find_first_of("*?[]{}$`\\'\"") == std::string_view::npos;
}

}  // namespace

// Globs, brace expansions and variables make words the analysis never sees: a pattern at the
// start of a word can match a file named like an option, a brace or variable can hold one, and
// a brace or ".*" can name a parent folder.
// PowerShell and cmd.exe neither split a variable's value into words nor expand patterns.
void check_expanded_words(CommandAnalysis& analysis, std::string_view program, std::span<const ShellWord> args) {
  if (ignores_expanded_options(program) || analysis.powershell_line ||
      analysis.path_context.platform == PathPlatform::Windows) {
    return;
  }
  // printf reads options only before its format.
  if (program == "printf" && !args.empty()) args = args.first(1);
  bool options_ended = false;
  bool options = false;
  bool parent = false;
  for (const ShellWord& w : args) {
    if (w.text == "--" && !w.has_glob && !w.dynamic) {
      options_ended = true;
      continue;
    }
    if (w.has_glob) {
      const bool fixed_option = literal_long_option(w.text);
      const auto made = brace_words(w.text);
      if (!made) {
        options = options || !options_ended;
        parent = true;
        continue;
      }
      for (const std::string& m : *made) {
        if (!options_ended && !fixed_option && !m.empty() &&
            (m[0] == '-' || m[0] == '*' || m[0] == '?' || m[0] == '[')) {
          options = true;
        }
        if (names_parent(m)) parent = true;
      }
    } else if (w.dynamic && !options_ended && w.text.find_first_of("$`") != std::string::npos &&
               w.text.find('/') == std::string::npos) {
      // A variable anywhere in the word: at its start the value can be an option, and after other
      // text, splitting its value can make a word of its own.
      // test reads its operators by position: a quoted value stays one operand.
      if (!(w.quoted && program == "test")) options = true;
    }
  }
  if (options) {
    analysis.add_scope(Scope::TerminalExecute);
    analysis.note_opaque("has a pattern or variable that can expand to options");
  }
  if (parent) {
    analysis.add_scope(Scope::FilesystemOutsideWorkspace);
    analysis.note_opaque("has a pattern that can expand to a parent folder");
  }
}

}  // namespace zephalt::permissions::command::classify_parts
