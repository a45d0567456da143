// Program classification: program names, wrappers, shell keywords, nested shells, launchers and
// the program families.

#include "zephalt/permissions/command/classify.hpp"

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

namespace zephalt::permissions::command {

using namespace classify_parts;

namespace {

// Folders whose programs are the system's own: a program given by a path is judged by its name
// only when it lies directly in one of them.
bool in_system_folder(std::string_view word) {
  // Trimming, lower-casing and turning backslashes into slashes lets "C:\Windows\System32\cmd.exe"
  // match the table entry "c:/windows/system32/". Entries must therefore stay lower-case, with
  // forward slashes and a trailing slash.
  std::string text = ascii_lower(trim_unicode_space(word));
  std::replace(text.begin(), text.end(), '\\', '/');
  static constexpr std::array<std::string_view, 7> kFolders{"/usr/bin/",
                                                            "/bin/",
                                                            "/usr/sbin/",
                                                            "/sbin/",
                                                            "/usr/local/bin/",
                                                            "c:/windows/system32/",
                                                            "c:/windows/system32/windowspowershell/v1.0/"};
  for (std::string_view folder : kFolders) {
    if (!text.starts_with(folder)) continue;
    const std::string_view rest = std::string_view(text).substr(folder.size());
    // What follows the folder must be one plain component: "/usr/bin/git" leaves "git", but
    // "/usr/bin/../../tmp/x" leaves a slash and is refused. This is also why the PowerShell folder
    // below system32 needs an entry of its own.
    if (!rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Reduces a program word to the lower-case name that the wrapper table and the families compare
// with: "C:\Tools\Git.EXE" gives "git" with is_path set. The name is empty when the word is empty
// or ends in a separator, so callers must handle that.
ProgramName program_name(std::string_view word) {
  std::string_view text = trim_unicode_space(word);
  // A shell reads "\rm" as plain rm with aliases skipped, so a lone leading backslash is dropped
  // before separators are looked for; otherwise the word would count as a path.
  if (text.starts_with('\\') && text.substr(1).find_first_of("/\\") == std::string_view::npos) {
    text.remove_prefix(1);
  }
  ProgramName out;
  out.is_path = text.find_first_of("/\\") != std::string_view::npos;
  const auto sep = text.find_last_of("/\\");
  out.name = ascii_lower(sep == std::string_view::npos ? text : text.substr(sep + 1));
  for (std::string_view ending : {".exe", ".com", ".bat", ".cmd", ".ps1"}) {
    // The name must be longer than the ending, so a file called just ".exe" keeps its name. One
    // ending at most is cut: "a.cmd.exe" becomes "a.cmd".
    if (out.name.size() > ending.size() && out.name.ends_with(ending)) {
      out.name.resize(out.name.size() - ending.size());
      break;
    }
  }
  return out;
}

// Gives the index of the first word that is not an option. Words are lower-cased before the
// comparison, so value_options must be listed in lower case.
std::size_t skip_options(std::span<const ShellWord> words, ValueOptions value_options) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& text = words[i].text;
    if (text.empty() || text.front() != '-' || text == "-") break;
    if (text == "--") return i + 1;
    const std::string lower = ascii_lower(text);
    const bool takes_value = std::find(value_options.begin(), value_options.end(), lower) != value_options.end();
    // An option with a value also skips the next word. If that value is missing, i runs one past
    // the end, which the std::min below brings back to words.size().
    i += takes_value ? 2 : 1;
  }
  return std::min(i, words.size());
}

std::string join_words(std::span<const ShellWord> words) {
  // A single word is returned as it is, without added quotes. With several words, a quoted one
  // that holds a blank gets its quotes back, so echo and "a b" give echo "a b" and the word
  // boundary still shows.
  if (words.size() == 1) return words.front().text;
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const ShellWord& w = words[i];
    if (w.quoted && w.text.find_first_of(" \t") != std::string::npos) {
      out += '"';
      for (char c : w.text) {
        if (c == '"') out += '\\';
        out += c;
      }
      out += '"';
    } else {
      out += w.text;
    }
  }
  return out;
}

// The index is that of the switch itself, so the command text starts one word later.
std::optional<std::size_t> find_cmd_switch(std::span<const ShellWord> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string lower = ascii_lower(words[i].text);
    if (lower == "/c" || lower == "/k" || lower == "/r") return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_wsl_command(std::span<const ShellWord> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string lower = ascii_lower(words[i].text);
    if (lower == "-e" || lower == "--exec" || lower == "--") return i;
  }
  return std::nullopt;
}

bool is_lookup_option(std::string_view word) { return ascii_lower(word) == "-v"; }

void classify_program(CommandAnalysis& analysis, std::span<const ShellWord> words, bool after_pipe, int depth) {
  WrapperPass pass{analysis, words, after_pipe, depth, std::nullopt};
  while (!pass.words.empty()) {
    // Tested on every turn, because a wrapper handler can change the pass before the loop comes
    // round again.
    if (pass.depth > kMaxDepth) {
      analysis.note_opaque("nests shells too deeply");
      analysis.add_scope(Scope::TerminalExecute);
      break;
    }
    const ShellWord& program_word = pass.words.front();
    const auto rest = pass.words.subspan(1);

    // This comes before the name is taken, because the written text of such a word need not be the
    // program that runs.
    if (program_word.dynamic || program_word.has_glob) {
      analysis.note_opaque("chooses the program to run at run time");
      analysis.add_scope(Scope::TerminalExecute);
      check_path_arguments(analysis, rest, PathAccess::Read);
      break;
    }

    const ProgramName pn = program_name(program_word.text);
    if (pn.name.empty()) {
      analysis.note_opaque("has no program name");
      analysis.add_scope(Scope::TerminalExecute);
      // The next word is judged as the program instead. Each such turn drops one word, so the loop
      // ends even when all the names are empty.
      pass.words = rest;
      continue;
    }
    if (pn.is_path) {
      check_command_path(analysis, program_word.text, PathAccess::Run);
      // A program given by a path is only what its name says when it is the system's own.
      if (!in_system_folder(program_word.text)) {
        // "./git" can be any file, so its name proves nothing: neither the wrappers nor the
        // families are asked, and its arguments are checked as paths that are read.
        analysis.add_scope(Scope::TerminalExecute);
        check_path_arguments(analysis, rest, PathAccess::Read);
        break;
      }
    }
    const std::string_view name = pn.name;

    if (const WrapperEntry* wrapper = find_wrapper(name)) {
      // On true the handler has left the wrapped program in pass.words and the loop judges it
      // next; on false the command is already judged and no family may be asked.
      if (wrapper->handle(pass, name, rest)) continue;
      break;
    }

    // Reached only once the wrappers are peeled, so it sees the arguments of the program that
    // really runs. It only adds findings; the families below still decide.
    check_expanded_words(analysis, name, rest);
    // The program families, in order; the first that knows the program decides.
    const ProgramCall call{name, rest, pass.after_pipe, pass.depth, pn.is_path};
    bool handled = false;
    for (const ProgramFamily& family : program_families()) {
      if (family.check(analysis, call)) {
        handled = true;
        break;
      }
    }
    if (!handled) {
      // A program that no family knows counts as running arbitrary code rather than as harmless.
      analysis.add_scope(Scope::TerminalExecute);
      check_path_arguments(analysis, rest, PathAccess::Read);
    }
    break;
  }
  // Every break leads here, so the folder is put back however the loop ended. Restoring it sooner
  // would judge the wrapped program's relative paths against the wrong folder.
  if (pass.restore_folder) analysis.working_folder = *pass.restore_folder;
}

}  // namespace zephalt::permissions::command
