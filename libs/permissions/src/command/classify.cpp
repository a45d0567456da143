// Program classification: program names, wrappers, shell keywords, nested shells, launchers and
// the program families.

#include "zephalt/permissions/command/classify.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/command/analyze.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/command/powershell.hpp"
#include "zephalt/permissions/command/url.hpp"
#include "zephalt/permissions/command/words.hpp"
#include "zephalt/permissions/paths.hpp"

namespace zephalt::permissions::command {

namespace {

constexpr std::array<std::string_view, 9> kPlainOptions{"-n", "-c", "-o", "-e", "-i", "-s", "-k", "--signal",
                                                         "--kill-after"};
constexpr std::array<std::string_view, 8> kElevationOptions{"-u", "-g", "-c", "-d", "-h", "-p", "-r", "-t"};
constexpr std::array<std::string_view, 15> kBuilderOptions{
    "-i", "-n", "-p", "-d", "-l", "-s", "-e", "-a", "--arg-file", "--delimiter", "--max-args", "--max-procs",
    "--replace", "-j", "--jobs"};
constexpr std::array<std::string_view, 3> kWatchOptions{"-n", "--interval", "-d"};
constexpr std::array<std::string_view, 5> kWslOptions{"-d", "--distribution", "-u", "--user", "--cd"};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Folders whose programs are the system's own: a program given by a path is judged by its name
// only when it lies directly in one of them.
bool in_system_folder(std::string_view word) {
  std::string text = ascii_lower(trim_unicode_space(word));
  std::replace(text.begin(), text.end(), '\\', '/');
  static constexpr std::array<std::string_view, 7> kFolders{
      "/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/", "c:/windows/system32/",
      "c:/windows/system32/windowspowershell/v1.0/"};
  for (std::string_view folder : kFolders) {
    if (!text.starts_with(folder)) continue;
    const std::string_view rest = std::string_view(text).substr(folder.size());
    if (!rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string_view::npos) return true;
  }
  return false;
}

void note_piped_or_interactive(CommandAnalysis& analysis, bool after_pipe, std::string_view interactive) {
  analysis.note_opaque(after_pipe ? "runs code piped from another command" : interactive);
}

void analyze_nested(CommandAnalysis& analysis, std::span<const ShellWord> words, int depth) {
  (void)analyze_command(analysis, join_words(words), depth + 1);
}

// A nested shell (sh, bash, ...): its command text follows every option and an optional "--".
void check_nested_shell(CommandAnalysis& analysis, std::span<const ShellWord> rest, bool after_pipe, int depth) {
  bool command_flag = false;
  bool stdin_flag = false;
  bool lone_dash = false;
  std::size_t i = 0;
  while (i < rest.size()) {
    const std::string lower = ascii_lower(rest[i].text);
    if (lower == "--") {
      ++i;
      break;
    }
    if (lower == "-") {
      if (command_flag) {
        ++i;
      } else {
        lone_dash = true;
      }
      break;
    }
    if (lower == "--rcfile" || lower == "--init-file" || lower == "-o" || lower == "+o") {
      i += 2;
      continue;
    }
    if (is_dash_option(lower)) {
      // The command option is a lower-case "c" ("-C" is noclobber).
      if (!lower.starts_with("--") && rest[i].text.find('c') != std::string::npos) command_flag = true;
      if (lower == "-s") stdin_flag = true;
      ++i;
      continue;
    }
    if (lower.size() > 1 && lower.front() == '+') {
      ++i;
      continue;
    }
    break;
  }
  i = std::min(i, rest.size());

  if (command_flag) {
    if (i < rest.size()) {
      (void)analyze_command(analysis, rest[i].text, depth + 1);
      if (rest[i].dynamic) analysis.note_opaque("runs a script built from variables");
    } else {
      analysis.note_opaque("runs a shell without a command");
    }
    return;
  }
  if ((stdin_flag && after_pipe) || lone_dash) {
    analysis.note_opaque("runs code piped from another command");
    return;
  }
  if (i < rest.size()) {
    const std::string& script = rest[i].text;
    if (script.starts_with("/dev/") || script.starts_with("/proc/")) {
      analysis.note_opaque("runs code piped from another command");
      return;
    }
    check_command_path(analysis, script, PathAccess::run);
    analysis.add_reason_owned("The command runs the script " + script + ".");
    return;
  }
  note_piped_or_interactive(analysis, after_pipe, "starts an interactive shell");
}

// Start-Process: rebuild the command line it starts and analyse that.
void check_start_process(CommandAnalysis& analysis, std::span<const ShellWord> rest, int depth) {
  std::optional<std::string> file;
  std::vector<std::string> args;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& text = rest[i].text;
    if (!is_dash_option(text)) {
      if (!file) {
        file = text;
      } else {
        args.push_back(text);
      }
      continue;
    }
    const std::string lower = ascii_lower(text);
    const bool has_next = i + 1 < rest.size();
    if (lower.starts_with("-verb")) {
      analysis.add_scope(Scope::FilesystemOutsideWorkspace);
      analysis.add_reason("The command may ask Windows for administrator rights.");
      ++i;
    } else if (lower.size() >= 2 && lower.size() <= 9 && std::string_view("-filepath").starts_with(lower)) {
      if (has_next) file = rest[i + 1].text;
      ++i;
    } else if (lower.starts_with("-arg")) {
      if (has_next) args.push_back(rest[i + 1].text);
      ++i;
    } else if (one_of(lower, {"-credential", "-windowstyle", "-workingdirectory", "-redirectstandarderror",
                              "-redirectstandardinput", "-redirectstandardoutput"})) {
      ++i;
    }
  }
  if (!file) {
    analysis.note_opaque("starts a process Zephalt can't identify");
    return;
  }
  std::string line = "\"" + *file + "\" ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  (void)analyze_command(analysis, line, depth + 1);
}

}  // namespace

ProgramName program_name(std::string_view word) {
  std::string_view text = trim_unicode_space(word);
  if (text.starts_with('\\') && text.substr(1).find_first_of("/\\") == std::string_view::npos) {
    text.remove_prefix(1);
  }
  ProgramName out;
  out.is_path = text.find_first_of("/\\") != std::string_view::npos;
  const auto sep = text.find_last_of("/\\");
  out.name = ascii_lower(sep == std::string_view::npos ? text : text.substr(sep + 1));
  for (std::string_view ending : {".exe", ".com", ".bat", ".cmd", ".ps1"}) {
    if (out.name.size() > ending.size() && out.name.ends_with(ending)) {
      out.name.resize(out.name.size() - ending.size());
      break;
    }
  }
  return out;
}

std::size_t skip_options(std::span<const ShellWord> words, ValueOptions value_options) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& text = words[i].text;
    if (text.empty() || text.front() != '-' || text == "-") break;
    if (text == "--") return i + 1;
    const std::string lower = ascii_lower(text);
    const bool takes_value =
        std::find(value_options.begin(), value_options.end(), lower) != value_options.end();
    i += takes_value ? 2 : 1;
  }
  return std::min(i, words.size());
}

std::string join_words(std::span<const ShellWord> words) {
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
  // Wrappers and keywords are peeled in this loop, never by recursion, so a line of thousands of
  // "!" or "nice" costs one pass. A launcher that starts its program in a new process (start), env's
  // folder option and PowerShell's working-folder option leave the line's working folder as it was
  // once the program is judged.
  std::optional<WorkingFolder> restore_folder;
  const auto keep_folder = [&] {
    if (!restore_folder) restore_folder = analysis.working_folder;
  };

  while (!words.empty()) {
    if (depth > kMaxDepth) {
      analysis.note_opaque("nests shells too deeply");
      analysis.add_scope(Scope::TerminalExecute);
      break;
    }
    const ShellWord& program_word = words.front();
    const auto rest = words.subspan(1);

    if (program_word.dynamic || program_word.has_glob) {
      analysis.note_opaque("chooses the program to run at run time");
      analysis.add_scope(Scope::TerminalExecute);
      check_path_arguments(analysis, rest, PathAccess::read);
      break;
    }

    const ProgramName pn = program_name(program_word.text);
    if (pn.name.empty()) {
      analysis.note_opaque("has no program name");
      analysis.add_scope(Scope::TerminalExecute);
      words = rest;
      continue;
    }
    if (pn.is_path) {
      check_command_path(analysis, program_word.text, PathAccess::run);
      // A program given by a path is only what its name says when it is the system's own.
      if (!in_system_folder(program_word.text)) {
        analysis.add_scope(Scope::TerminalExecute);
        check_path_arguments(analysis, rest, PathAccess::read);
        break;
      }
    }
    const std::string_view name = pn.name;

    if (one_of(name, {"!", "{", "}", "do", "fi", "then", "else", "done", "esac"})) {
      if (rest.empty()) {
        analysis.add_scope(Scope::TerminalReadOnly);
        break;
      }
      words = rest;
      continue;
    }
    if (one_of(name, {"if", "while", "until", "%", "foreach", "foreach-object"})) {
      analysis.note_opaque("uses shell control flow");
      analysis.add_scope(Scope::TerminalExecute);
      words = rest;
      continue;
    }
    if (one_of(name, {"for", "case", "select"})) {
      analysis.note_opaque("uses shell control flow");
      analysis.add_scope(Scope::TerminalExecute);
      break;
    }
    if (one_of(name, {"sudo", "doas", "run0", "gsudo", "pkexec"})) {
      analysis.add_scope(Scope::TerminalExecute);
      analysis.add_scope(Scope::FilesystemOutsideWorkspace);
      analysis.add_reason("The command runs with administrator privileges.");
      words = rest.subspan(skip_options(rest, kElevationOptions));
      continue;
    }
    if (one_of(name, {"su", "runas", "chroot", "unshare", "nsenter", "firejail"})) {
      analysis.add_scope(Scope::TerminalExecute);
      analysis.add_scope(Scope::FilesystemOutsideWorkspace);
      analysis.note_opaque("runs as another user or in another root");
      break;
    }
    const bool plain_wrapper = one_of(name, {"nice", "time", "exec", "call", "nohup", "caffeinate", "builtin",
                                             "unbuffer", "stdbuf", "ionice", "noglob"});
    const bool valued_wrapper = one_of(name, {"chrt", "timeout", "taskset"});
    if (plain_wrapper || valued_wrapper) {
      std::size_t i = skip_options(rest, kPlainOptions);
      if (valued_wrapper && i < rest.size()) ++i;
      // cmd.exe's "time /t" only prints the time.
      if (i >= rest.size() || (name == "time" && ascii_lower(rest[i].text) == "/t")) {
        analysis.add_scope(Scope::TerminalReadOnly);
        break;
      }
      words = rest.subspan(i);
      continue;
    }
    if (one_of(name, {"xargs", "parallel"})) {
      analysis.note_opaque("builds command arguments from its input");
      const std::size_t i = skip_options(rest, kBuilderOptions);
      if (i >= rest.size()) {
        analysis.add_scope(Scope::TerminalReadOnly);
        break;
      }
      after_pipe = true;
      words = rest.subspan(i);
      continue;
    }
    if (name == "watch") {
      const std::size_t i = skip_options(rest, kWatchOptions);
      analysis.add_scope(Scope::TerminalExecute);
      if (i < rest.size()) analyze_nested(analysis, rest.subspan(i), depth);
      break;
    }
    if (name == "command") {
      if (!rest.empty() && is_lookup_option(rest.front().text)) {
        analysis.add_scope(Scope::TerminalReadOnly);
        break;
      }
      const std::size_t i = skip_options(rest, {});
      if (i >= rest.size()) {
        analysis.add_scope(Scope::TerminalReadOnly);
        break;
      }
      words = rest.subspan(i);
      continue;
    }
    if (name == "busybox") {
      analysis.add_scope(Scope::TerminalExecute);
      words = rest;
      continue;
    }
    if (name == "env") {
      std::size_t i = 0;
      bool split = false;
      while (i < rest.size()) {
        const ShellWord& w = rest[i];
        if (is_dash_option(w.text)) {
          const std::string lower = ascii_lower(w.text);
          if (lower == "-s" || lower.starts_with("--split-string")) {
            split = true;
            break;
          }
          if (lower == "-c" || lower == "--chdir") {
            keep_folder();
            check_cd(analysis, i + 1 < rest.size() ? &rest[i + 1] : nullptr);
            i += 2;
            continue;
          }
          i += (lower == "-u" || lower == "--unset") ? 2 : 1;
          continue;
        }
        if (split_assignment(w.text)) {
          check_env_assignment(analysis, w);
          ++i;
          continue;
        }
        break;
      }
      if (split) {
        analysis.add_scope(Scope::TerminalExecute);
        analysis.note_opaque("splits a string into a command");
        break;
      }
      if (i >= rest.size()) {
        analysis.add_scope(Scope::CredentialsAccess);
        analysis.add_scope(Scope::TerminalReadOnly);
        analysis.add_reason("Printing the environment can reveal secrets.");
        break;
      }
      words = rest.subspan(i);
      continue;
    }
    if (name == "cmd") {
      analysis.add_scope(Scope::TerminalExecute);
      const auto sw = find_cmd_switch(rest);
      if (sw && *sw + 1 < rest.size()) {
        analyze_nested(analysis, rest.subspan(*sw + 1), depth);
      } else {
        note_piped_or_interactive(analysis, after_pipe, "starts an interactive shell");
      }
      break;
    }
    if (one_of(name, {"sh", "bash", "zsh", "ksh", "ash", "csh", "dash", "fish", "tcsh", "git-bash"})) {
      analysis.add_scope(Scope::TerminalExecute);
      check_nested_shell(analysis, rest, after_pipe, depth);
      break;
    }
    if (one_of(name, {"pwsh", "powershell", "powershell_ise"})) {
      analysis.add_scope(Scope::TerminalExecute);
      keep_folder();  // -WorkingDirectory moves only PowerShell's own folder
      check_powershell_options(analysis, rest, after_pipe, depth);
      break;
    }
    if (name == "wsl") {
      analysis.add_scope(Scope::TerminalExecute);
      analysis.add_scope(Scope::FilesystemOutsideWorkspace);
      analysis.add_reason("The command runs inside the Windows Subsystem for Linux.");
      const auto found = find_wsl_command(rest);
      const std::size_t start = found ? *found + 1 : skip_options(rest, kWslOptions);
      if (start < rest.size()) analyze_nested(analysis, rest.subspan(start), depth);
      break;
    }
    if (one_of(name, {"start", "open", "xdg-open", "explorer", "ii", "invoke-item"})) {
      analysis.add_scope(Scope::TerminalExecute);
      const bool is_start = name == "start";
      const bool slash_options = takes_slash_options(name, analysis.path_context.platform);
      bool title_skipped = false;
      std::size_t first = rest.size();
      for (std::size_t i = 0; i < rest.size(); ++i) {
        const ShellWord& w = rest[i];
        if (is_url_word(w.text)) {
          analysis.add_scope(Scope::BrowserNavigate);
          check_url_argument(analysis, w.text, false);
          continue;
        }
        if (is_dash_option(w.text) || (slash_options && is_slash_option(w.text))) continue;
        if (is_start && w.quoted && !title_skipped) {
          title_skipped = true;
          continue;
        }
        first = i;
        break;
      }
      const auto collected = rest.subspan(first);
      if (is_start) {
        if (collected.empty()) break;
        keep_folder();
        words = collected;
        ++depth;
        continue;
      }
      for (const ShellWord& w : collected) check_command_path(analysis, w.text, PathAccess::run);
      break;
    }
    if (one_of(name, {"saps", "start-process"})) {
      analysis.add_scope(Scope::TerminalExecute);
      check_start_process(analysis, rest, depth);
      break;
    }

    // The program families, in order; the first that knows the program decides.
    const ProgramCall call{name, rest, after_pipe, depth, pn.is_path};
    bool handled = false;
    for (const ProgramFamily& family : program_families()) {
      if (family.check(analysis, call)) {
        handled = true;
        break;
      }
    }
    if (!handled) {
      analysis.add_scope(Scope::TerminalExecute);
      check_path_arguments(analysis, rest, PathAccess::read);
    }
    break;
  }
  if (restore_folder) analysis.working_folder = *restore_folder;
}

}  // namespace zephalt::permissions::command
