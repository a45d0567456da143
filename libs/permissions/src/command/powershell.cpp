// PowerShell options (where a powershell/pwsh call keeps its code) and folder changes.

#include "zephalt/permissions/command/powershell.hpp"

#include <initializer_list>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/classify.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions::command {

namespace {

// Works out what a powershell or pwsh call would run and in which folder, writing the findings to
// the shared CommandAnalysis. Folder options are applied first; then the first source of code
// found in a fixed order decides: encoded text, a command string, a script file, or the first
// plain word. Code that can be read goes through analyze_line_as one level deeper. Folder changes
// update analysis.working_folder, which the next change and later relative paths start from.
constexpr std::size_t kDecodedShownChars = 200;

// A non-empty beginning of `full` of min_len to max_len characters.
bool is_abbreviation(std::string_view name, std::string_view full, std::size_t min_len, std::size_t max_len) {
  // The minimum length keeps options with the same first letter apart: "w" is windowstyle, while
  // workingdirectory needs at least "wo".
  return !name.empty() && name.size() >= min_len && name.size() <= max_len && full.starts_with(name);
}

// Tells the search for the first plain word which options are followed by a value, so that the
// value is not taken for the command. The encodedcommand, command and file options are not listed,
// because the caller has already returned when one of them is present.
bool takes_value(std::string_view name) {
  if (name.empty()) return true;  // a lone "-"
  if (is_abbreviation(name, "workingdirectory", 2, 16)) return true;
  if (is_abbreviation(name, "windowstyle", 1, 11)) return true;
  if (is_abbreviation(name, "executionpolicy", 2, 15)) return true;
  for (std::string_view n : {"wd", "wi", "ex", "ep", "if", "of", "v", "version", "inputformat", "outputformat",
                             "settingsfile", "psconsolefile", "custompipename", "configurationname"}) {
    if (name == n) return true;
  }
  return false;
}

// The first `limit` characters (UTF-8 aware) followed by "…" when the text is longer.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a cut falls only
    // where a new character starts. With limit 2, "aéb" stops at the byte of "b" and gives "aé…".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

const ShellWord* word_after(std::span<const ShellWord> words, std::size_t i) {
  return i + 1 < words.size() ? &words[i + 1] : nullptr;
}

}  // namespace

std::optional<std::string> powershell_option_name(std::string_view word) {
  const bool dash = word.starts_with('-');
  // A slash word is an option only without a second separator: "/c" gives "c", but "/usr/bin" and
  // a lone "/" give none.
  const bool slash =
      word.starts_with('/') && word.size() > 1 && word.substr(1).find_first_of("/\\") == std::string_view::npos;
  if (!dash && !slash) return std::nullopt;
  const auto start = word.find_first_not_of("-/");
  // A word of dashes alone gives an empty name rather than none, and takes_value counts that as an
  // option with a value.
  return ascii_lower(start == std::string_view::npos ? std::string_view{} : word.substr(start));
}

void check_powershell_options(CommandAnalysis& analysis, std::span<const ShellWord> words, bool after_pipe, int depth) {
  std::vector<std::optional<std::string>> names;
  names.reserve(words.size());
  for (const ShellWord& w : words) names.push_back(powershell_option_name(w.text));

  // 1. The working folder and a hidden window.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!names[i]) continue;
    const std::string& name = *names[i];
    if (is_abbreviation(name, "workingdirectory", 2, 16) || name == "wd") {
      // Applied before the later steps, so the new folder is already set when the code is
      // analysed. With no word after the option, check_cd gets null and treats it as a change to
      // the home folder.
      check_cd(analysis, word_after(words, i));
    }
    if (is_abbreviation(name, "windowstyle", 1, 11)) {
      const ShellWord* next = word_after(words, i);
      if (next && ascii_lower(next->text) == "hidden") analysis.add_reason("The command hides its window.");
    }
  }

  // 2. An encoded command.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!names[i]) continue;
    const std::string& name = *names[i];
    // One letter is enough here: "e" and "enc" both match, while "ex" is left to executionpolicy.
    if (!(name == "ec" || (is_abbreviation(name, "encodedcommand", 1, 14) && !name.starts_with("ex")))) continue;
    // Noted before decoding, so the call is marked opaque even when its text can be read.
    analysis.note_opaque("uses an encoded PowerShell command");
    const ShellWord* next = word_after(words, i);
    const auto decoded = next ? decode_encoded_command(trim_unicode_space(next->text)) : std::nullopt;
    if (!decoded) {
      analysis.add_reason("The encoded PowerShell command could not be decoded.");
      return;
    }
    analysis.add_reason_owned("Decoded PowerShell command: " + cut_chars(*decoded, kDecodedShownChars));
    (void)analyze_line_as(analysis, *decoded, depth + 1, true);
    return;
  }

  // 3. The command option.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!names[i] || !is_abbreviation(*names[i], "command", 1, 7)) continue;
    const ShellWord* next = word_after(words, i);
    if (!next) {
      analysis.note_opaque(after_pipe ? "runs code piped from another command" : "starts an interactive shell");
    } else if (next->text == "-") {
      analysis.note_opaque("runs code piped from another command");
    } else {
      (void)analyze_line_as(analysis, join_words(words.subspan(i + 1)), depth + 1, true);
    }
    return;
  }

  // 4. A script file.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!names[i] || !is_abbreviation(*names[i], "file", 1, 4)) continue;
    const ShellWord* next = word_after(words, i);
    if (!next) {
      analysis.note_opaque("runs a script Zephalt can't see");
    } else {
      check_command_path(analysis, next->text, PathAccess::Run);
      analysis.add_reason_owned("The command runs the script " + next->text + ".");
    }
    return;
  }

  // 5. The first word that is not an option starts the command.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (names[i]) {
      // Steps over the option's value as well. In "-NoProfile -ep Bypass Get-Date" the index goes
      // from "-ep" past "Bypass", and the command starts at "Get-Date".
      if (takes_value(*names[i])) ++i;
      continue;
    }
    (void)analyze_line_as(analysis, join_words(words.subspan(i)), depth + 1, true);
    return;
  }
  // Reached when the words hold only options and their values, or when there are no words.
  analysis.note_opaque(after_pipe ? "runs code piped from another command" : "starts an interactive shell");
}

namespace {

// A folder change to plain names (letters, digits, ".", "_", "-"; no "." or ".." name, none
// starting with "-", no leading "/") below a folder already resolved inside the workspace lands inside it unless one of
// the new names is a link: only those names are walked, so a chain of folder changes costs what
// its names do. None when the step does not qualify, and the full path check decides.
std::optional<WorkingFolder> step_into_resolved_folder(const CommandAnalysis& analysis, std::string_view text) {
  const WorkingFolder& from = analysis.working_folder;
  if (from.state != WorkingFolder::State::Known || !from.resolved_inside || !analysis.workspace_root ||
      analysis.path_context.platform != PathPlatform::Linux || analysis.path_context.fs == nullptr) {
    return std::nullopt;
  }
  if (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty() || text.size() > 255) return std::nullopt;
  // Works on a copy, so giving up halfway leaves the analysis untouched. The copy also carries
  // over resolved_inside and missing.
  WorkingFolder to = from;
  std::string& folder = to.path;
  std::size_t start = 0;
  // The bound includes the end so that a trailing empty name is seen: "a//" is cut to "a/", and
  // its second, empty name rules the shortcut out.
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    const std::string_view name = text.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || name.front() == '-') return std::nullopt;
    for (char c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
      if (!plain) return std::nullopt;
    }
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += name;
    // A link can lead anywhere; a missing name is fine (nothing below it exists either).
    if (!to.missing) {
      const auto link = analysis.path_context.fs->link_status(folder);
      if (link && *link) return std::nullopt;
      // No answer counts as missing. The flag stays in the returned folder, so later steps below
      // it make no more link queries.
      to.missing = !link;
    }
    start = end + 1;
  }
  return to;
}

}  // namespace

void check_cd(CommandAnalysis& analysis, const ShellWord* target) {
  if (target == nullptr) {
    analysis.working_folder = WorkingFolder::unknown();
    analysis.add_scope(Scope::FilesystemOutsideWorkspace);
    analysis.add_reason("The command changes to the home folder.");
    return;
  }
  if (target->text == "-") {
    analysis.working_folder = WorkingFolder::unknown();
    analysis.add_scope(Scope::FilesystemOutsideWorkspace);
    return;
  }
  // The new folder is still inside the workspace, so no scope or reason is added.
  if (auto below = step_into_resolved_folder(analysis, target->text)) {
    analysis.working_folder = std::move(*below);
    return;
  }
  // Must run before working_folder is replaced, because a relative target starts from the old
  // folder.
  const PathCheck check = check_path_in_folder(analysis, target->text);
  const auto root = analysis.workspace_root ? std::optional<std::string_view>(*analysis.workspace_root) : std::nullopt;
  auto folder = resolve_command_path(analysis.path_context, root, target->text, check);
  analysis.working_folder = folder ? WorkingFolder::known(std::move(*folder)) : WorkingFolder::unknown();
  // Set after the assignment above, which replaces the whole object. Moving the string out leaves
  // the optional engaged, so testing folder here still tells whether the target was resolved. The
  // shortcut for plain names depends on this flag.
  analysis.working_folder.resolved_inside = folder && root && check.relative_path && !check.outside &&
                                            !check.unanalysable &&
                                            analysis.path_context.platform == PathPlatform::Linux;
  if (check.outside) {
    analysis.add_scope(Scope::FilesystemOutsideWorkspace);
    analysis.add_reason_owned("The command changes to " + check.shown_path + ", outside the workspace.");
  }
  if (check.unanalysable) analysis.note_opaque("changes to a folder Zephalt can't interpret safely");
}

}  // namespace zephalt::permissions::command
