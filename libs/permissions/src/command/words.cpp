// Word and option helpers shared by every program family.

#include "zephalt/permissions/command/words.hpp"
#include "zephalt/base/text.hpp"

#include <algorithm>
#include <array>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions::command {

namespace {

// Sorts the words of a command by their text alone into options, URLs, assignments and operands,
// and passes paths and URLs on to be checked. The order of the tests matters where a word fits two
// kinds. Filters that return pointers point into the caller's words, which must outlive the
// result. Of the two checkers that write to the analysis, one takes only words that look like
// paths or are dynamic, while the other takes its operands as paths unless they are URLs.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The last component of a path text (after the last "/" or "\").
std::string_view last_component(std::string_view text) {
  const auto pos = text.find_last_of("/\\");
  return pos == std::string_view::npos ? text : text.substr(pos + 1);
}

}  // namespace

ShellWord make_word(std::string_view text) {
  ShellWord word;
  word.text = std::string(text);
  word.dynamic = mentions_environment(text);
  word.has_glob = text.find_first_of("*?[") != std::string_view::npos;
  word.quoted = false;
  return word;
}

bool is_dash_option(std::string_view text) { return text.size() > 1 && text.front() == '-'; }

bool is_url_word(std::string_view text) { return text.find("://") != std::string_view::npos; }

// A URL is ruled out first, because its slashes would make it a path. Bare names such as
// "notes.txt" and "build" do not look like paths here.
bool looks_like_path(std::string_view text) {
  if (text.empty() || is_url_word(text)) return false;
  if (text.find_first_of("/\\") != std::string_view::npos) return true;
  if (text.front() == '.' || text.front() == '~') return true;
  return mentions_environment(text) || looks_absolute(text);
}

void retain_path_operands(std::vector<ShellWord>& words) {
  std::erase_if(words, [](const ShellWord& w) {
    // Comes before the option test, so an option with a path attached, such as "-I/usr/include",
    // is kept.
    if (looks_like_path(w.text)) return false;
    if (is_dash_option(w.text)) return true;
    const std::string_view last = last_component(w.text);
    // Keeps a name with a dot after its first character: "notes.txt" stays and "build" goes. A
    // word with a slash gets this far only if it is a URL, and then its last component decides.
    return last.size() < 2 || last.find('.', 1) == std::string_view::npos;
  });
}

bool is_slash_option(std::string_view text) {
  // Allows at most twelve characters after the slash. "/s" and "/?" pass, "/etc/hosts" and
  // "/a.txt" do not, but "/tmp" does, so the text alone can't tell an option from a short path.
  if (text.size() < 2 || text.size() > 13 || text.front() != '/') return false;
  const std::string_view rest = text.substr(1);
  if (rest.find_first_of("/\\.") != std::string_view::npos) return false;
  return core::is_ascii_letter(rest.front()) || rest.front() == '?';
}

bool takes_slash_options(std::string_view program, PathPlatform platform) {
  // On other platforms a word such as "/tmp" is a path whatever the program. The names below are
  // compared as they stand, so program must be lower-case and without an extension.
  if (platform != PathPlatform::Windows) return false;
  static constexpr std::array<std::string_view, 18> kPrograms{
      "move",   "ren",     "copy", "xcopy", "robocopy", "rd",     "del",   "erase",  "md",
      "mklink", "findstr", "type", "fc",    "dir",      "icacls", "cacls", "attrib", "takeown"};
  return std::find(kPrograms.begin(), kPrograms.end(), program) != kPrograms.end();
}

bool is_plain_operand(std::string_view text) { return !is_dash_option(text) && !is_slash_option(text); }

bool is_operand_word(bool slash_options, std::string_view text) {
  if (is_dash_option(text)) return false;
  return !(slash_options && is_slash_option(text));
}

// Gives the index of the "=", which is 3 for "FOO=bar". An empty value is accepted, but "=x",
// "1A=x" and "a-b=x" are not assignments.
std::optional<std::size_t> split_assignment(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  if (is_ascii_digit(text.front())) return std::nullopt;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = text[i];
    if (!core::is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return std::nullopt;
  }
  return eq;
}

std::vector<const ShellWord*> operands_until_option(std::span<const ShellWord> words) {
  std::vector<const ShellWord*> out;
  for (const ShellWord& w : words) {
    if (!w.text.empty() && w.text.front() == '-') break;
    if (w.text == "(" || w.text == "!") break;
    out.push_back(&w);
  }
  return out;
}

// Only words that are not options use up skip: with skip 1, "push -f origin main" gives "origin"
// and "main".
std::vector<const ShellWord*> positional_words(std::span<const ShellWord> words, std::size_t skip) {
  std::vector<const ShellWord*> out;
  for (const ShellWord& w : words) {
    if (is_dash_option(w.text)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(&w);
  }
  return out;
}

std::vector<const ShellWord*> skip_output_flags(std::span<const ShellWord> words) {
  std::vector<const ShellWord*> out;
  for (const ShellWord& w : words) {
    // Drops only the flag and keeps its value as an operand, so "-o out.txt in.txt" leaves both
    // names.
    if (core::iequals_ascii(w.text, "-o") || core::iequals_ascii(w.text, "/o") ||
        core::iequals_ascii(w.text, "--output")) {
      continue;
    }
    out.push_back(&w);
  }
  return out;
}

void check_path_arguments(CommandAnalysis& analysis, std::span<const ShellWord> words, PathAccess access) {
  for (const ShellWord& w : words) {
    const std::string_view text = w.text;
    if (is_url_word(text)) {
      check_url_argument(analysis, text, false);
      continue;
    }
    if (text == "--") continue;
    if (is_dash_option(text)) {
      const auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view value = text.substr(eq + 1);
      if (is_url_word(value)) {
        check_url_argument(analysis, value, false);
      } else if (looks_like_path(value)) {
        check_command_path(analysis, value, access);
      }
      continue;
    }
    // A bare name such as "build" is passed over unless the word is dynamic; check_operands would
    // check it.
    if (looks_like_path(text) || w.dynamic) check_command_path(analysis, text, access);
  }
}

// Returns how many operands were taken as paths, leaving out URLs and values attached to options.
// For "-r -- -x b" that is 2, since "-x" after "--" is a file name.
std::size_t check_operands(CommandAnalysis& analysis, std::span<const ShellWord> words, PathAccess access,
                           bool slash_options) {
  std::size_t count = 0;
  bool options_ended = false;
  for (const ShellWord& w : words) {
    const std::string_view text = w.text;
    if (!options_ended) {
      if (text == "--") {
        options_ended = true;
        continue;
      }
      if (is_dash_option(text) || (slash_options && is_slash_option(text))) {
        const auto eq = text.find('=');
        if (eq != std::string_view::npos && looks_like_path(text.substr(eq + 1))) {
          check_command_path(analysis, text.substr(eq + 1), access);
        }
        continue;
      }
    }
    if (is_url_word(text)) {
      check_url_argument(analysis, text, false);
      continue;
    }
    check_command_path(analysis, text, access);
    ++count;
  }
  return count;
}

bool only_help_or_version(std::span<const ShellWord> words) {
  // all_of is true for an empty range, so a call with no words has to be turned away here.
  if (words.empty()) return false;
  static constexpr std::array<std::string_view, 9> kWords{"-v",     "-h",      "-?",       "/?",       "help",
                                                          "--help", "version", "-version", "--version"};
  return std::all_of(words.begin(), words.end(), [](const ShellWord& w) {
    const std::string lower = ascii_lower(w.text);
    return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
  });
}

}  // namespace zephalt::permissions::command
