// Program classification: program names, wrappers, shell keywords, nested shells, launchers and
// the program families.

#include "zephalt/permissions/command/classify.hpp"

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

namespace {

constexpr std::array<std::string_view, 9> kPlainOptions{"-n", "-c", "-o",       "-e",          "-i",
                                                        "-s", "-k", "--signal", "--kill-after"};
constexpr std::array<std::string_view, 8> kElevationOptions{"-u", "-g", "-c", "-d", "-h", "-p", "-r", "-t"};
constexpr std::array<std::string_view, 15> kBuilderOptions{
    "-i",         "-n",          "-p",         "-d",          "-l",        "-s", "-e",    "-a",
    "--arg-file", "--delimiter", "--max-args", "--max-procs", "--replace", "-j", "--jobs"};
constexpr std::array<std::string_view, 5> kWslOptions{"-d", "--distribution", "-u", "--user", "--cd"};

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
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

OptionWalk walk_options(std::span<const ShellWord> words, const OptionGrammar& grammar) {
  OptionWalk walk;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view text = words[i].text;
    if (text == "--") {
      ++i;
      break;
    }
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
  walk.operand = std::min(i, words.size());
  return walk;
}

bool saw(const OptionWalk& walk, char letter, std::string_view long_name = {}) {
  return std::any_of(walk.options.begin(), walk.options.end(), [&](const OptionSeen& o) {
    return (letter != 0 && o.letter == letter) || (!long_name.empty() && o.long_name == long_name);
  });
}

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

constexpr std::string_view kUnknownOption = "runs a program with options Zephalt can't read";

// A wrapper whose options Zephalt could not read runs something it can't see.
void unreadable_wrapper(CommandAnalysis& analysis) {
  analysis.add_scope(Scope::TerminalExecute);
  analysis.note_opaque(kUnknownOption);
}

const OptionGrammar kExecGrammar{"cla:", {}};
const OptionGrammar kSetsidGrammar{"cfw", {"ctty", "fork", "wait"}};
const OptionGrammar kFlockGrammar{"sexnoFuw:E:",
                                  {"shared", "exclusive", "unlock", "nonblock", "nb", "close", "no-fork", "verbose",
                                   "timeout=", "wait=", "conflict-exit-code="}};
const OptionGrammar kTasksetGrammar{"acp", {"all-tasks", "pid", "cpu-list"}};
const OptionGrammar kChrtGrammar{"abdefiorpRvT:P:D:",
                                 {"all-tasks", "batch", "deadline", "fifo", "idle", "other", "rr", "pid",
                                  "reset-on-fork", "verbose", "sched-runtime=", "sched-period=", "sched-deadline="}};
const OptionGrammar kTimeGrammar{"apqvo:f:", {"append", "portability", "quiet", "verbose", "output=", "format="}};
const OptionGrammar kEnvGrammar{"i0vu:C:S:a:",
                                {"ignore-environment", "null", "debug", "unset=", "chdir=", "split-string=", "argv0=",
                                 "block-signal", "default-signal", "ignore-signal", "list-signal-handling"}};
const OptionGrammar kCommandGrammar{"pvV", {}};
const OptionGrammar kXargsGrammar{
    "0a:d:E:e::I:i::L:l::n:P:prs:tx",
    {"null", "arg-file=", "delimiter=", "eof", "replace", "max-lines", "max-args=", "max-procs=", "interactive",
     "no-run-if-empty", "max-chars=", "show-limits", "verbose", "exit", "open-tty", "process-slot-var="}};
const OptionGrammar kWatchGrammar{"bcd::eghn:ptwx",
                                  {"beep", "color", "no-color", "differences", "errexit", "chgexit",
                                   "interval=", "precise", "no-title", "no-wrap", "exec", "no-linewrap"}};
const OptionGrammar kNiceGrammar{"n:", {"adjustment="}};
const OptionGrammar kTimeoutGrammar{"fk:ps:v", {"foreground", "kill-after=", "preserve-status", "signal=", "verbose"}};
const OptionGrammar kIoniceGrammar{"c:n:p:P:u:t", {"class=", "classdata=", "pid=", "pgid=", "uid=", "ignore"}};
const OptionGrammar kStdbufGrammar{"i:o:e:", {"input=", "output=", "error="}};
const OptionGrammar kNohupGrammar{"", {}};
const OptionGrammar kCaffeinateGrammar{"dimsut:w:", {}};
const OptionGrammar kUnbufferGrammar{"p", {}};

// The wrappers that only change how the program after their options runs, with their option
// grammar and whether a duration operand comes before the program.
struct PlainWrapper {
  std::string_view name;
  const OptionGrammar* grammar;
  bool duration_first = false;
};
const PlainWrapper kPlainWrappers[] = {{"nice", &kNiceGrammar},         {"timeout", &kTimeoutGrammar, true},
                                       {"ionice", &kIoniceGrammar},     {"stdbuf", &kStdbufGrammar},
                                       {"nohup", &kNohupGrammar},       {"caffeinate", &kCaffeinateGrammar},
                                       {"unbuffer", &kUnbufferGrammar}, {"noglob", &kNohupGrammar}};

// Folders whose programs are the system's own: a program given by a path is judged by its name
// only when it lies directly in one of them.
bool in_system_folder(std::string_view word) {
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
    if (!rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string_view::npos) return true;
  }
  return false;
}

void note_piped_or_interactive(CommandAnalysis& analysis, bool after_pipe, std::string_view interactive) {
  analysis.note_opaque(after_pipe ? "runs code piped from another command" : interactive);
}

void analyze_nested(CommandAnalysis& analysis, std::span<const ShellWord> words, int depth) {
  (void)analyze_line_as(analysis, join_words(words), depth + 1, false);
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
      (void)analyze_line_as(analysis, rest[i].text, depth + 1, false);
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
    check_command_path(analysis, script, PathAccess::Run);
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
    const bool takes_value = std::find(value_options.begin(), value_options.end(), lower) != value_options.end();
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

namespace {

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

bool block_keyword(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  if (rest.empty()) return pass.read_only();
  return pass.go_on(rest, 0);
}

bool control_flow_prefix(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.note_opaque("uses shell control flow");
  pass.analysis.add_scope(Scope::TerminalExecute);
  return pass.go_on(rest, 0);
}

bool control_flow(WrapperPass& pass, std::string_view, std::span<const ShellWord>) {
  pass.analysis.note_opaque("uses shell control flow");
  pass.analysis.add_scope(Scope::TerminalExecute);
  return false;
}

bool elevation(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.analysis.add_scope(Scope::FilesystemOutsideWorkspace);
  pass.analysis.add_reason("The command runs with administrator privileges.");
  return pass.go_on(rest, skip_options(rest, kElevationOptions));
}

bool other_user_or_root(WrapperPass& pass, std::string_view, std::span<const ShellWord>) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.analysis.add_scope(Scope::FilesystemOutsideWorkspace);
  pass.analysis.note_opaque("runs as another user or in another root");
  return false;
}

bool exec_or_setsid(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  // exec -a NAME, -c and -l change only the name and environment the program gets.
  const OptionWalk walk = walk_options(rest, name == "exec" ? kExecGrammar : kSetsidGrammar);
  if (walk.unknown) return pass.unreadable();
  if (walk.operand >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand);
}

bool time_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  // cmd.exe's "time /t" only prints the time.
  if (!rest.empty() && ascii_lower(rest.front().text) == "/t") return pass.read_only();
  const OptionWalk walk = walk_options(rest, kTimeGrammar);
  if (walk.unknown) return pass.unreadable();
  for (const OptionSeen& o : walk.options) {
    if (o.letter == 'o' || o.long_name == "output") check_command_path(pass.analysis, *o.value, PathAccess::Write);
  }
  if (walk.operand >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand);
}

bool coproc_or_builtin(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  const std::size_t i = !rest.empty() && rest.front().text == "--" ? 1 : 0;
  if (i >= rest.size()) return pass.read_only();
  return pass.go_on(rest, i);
}

bool taskset_or_chrt(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  const OptionWalk walk = walk_options(rest, name == "taskset" ? kTasksetGrammar : kChrtGrammar);
  if (walk.unknown) return pass.unreadable();
  if (saw(walk, 'p', "pid")) {
    // Changes a running process.
    pass.analysis.add_scope(Scope::TerminalExecute);
    return false;
  }
  // The mask or priority comes first, then the program.
  if (walk.operand + 1 >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand + 1);
}

bool flock_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  CommandAnalysis& analysis = pass.analysis;
  const OptionWalk walk = walk_options(rest, kFlockGrammar);
  if (walk.unknown) return pass.unreadable();
  const std::size_t lock = walk.operand;
  if (lock + 1 >= rest.size()) return pass.read_only();
  // The lock file is created when it is missing.
  check_command_path(analysis, rest[lock].text, PathAccess::Write);
  const std::string_view next = rest[lock + 1].text;
  if (next == "-c" || (next.size() > 2 && std::string_view("--command").starts_with(next))) {
    analysis.add_scope(Scope::TerminalExecute);
    if (lock + 2 < rest.size()) {
      (void)analyze_line_as(analysis, rest[lock + 2].text, pass.depth + 1, false);
      if (rest[lock + 2].dynamic) analysis.note_opaque("runs a script built from variables");
    } else {
      analysis.note_opaque("runs a shell without a command");
    }
    return false;
  }
  return pass.go_on(rest, lock + 1);
}

bool call_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {  // cmd.exe
  const std::size_t i = skip_options(rest, kPlainOptions);
  if (i >= rest.size()) return pass.read_only();
  return pass.go_on(rest, i);
}

bool plain_wrapper(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  const auto wrapper = std::find_if(std::begin(kPlainWrappers), std::end(kPlainWrappers),
                                    [&](const PlainWrapper& w) { return w.name == name; });
  auto options = rest;
  // nice's old spelling of the adjustment: -10.
  if (name == "nice" && !options.empty() && options.front().text.size() > 1 && options.front().text.front() == '-' &&
      std::all_of(options.front().text.begin() + 1, options.front().text.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    options = options.subspan(1);
  }
  const OptionWalk walk = walk_options(options, *wrapper->grammar);
  if (walk.unknown) return pass.unreadable();
  if (name == "ionice" && (saw(walk, 'p', "pid") || saw(walk, 'P', "pgid") || saw(walk, 'u', "uid"))) {
    pass.analysis.add_scope(Scope::TerminalExecute);  // changes running processes
    return false;
  }
  const std::size_t i = walk.operand + (wrapper->duration_first ? 1 : 0);
  if (i >= options.size()) return pass.read_only();
  return pass.go_on(options, i);
}

bool xargs_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.note_opaque("builds command arguments from its input");
  const OptionWalk walk = walk_options(rest, kXargsGrammar);
  if (walk.unknown) return pass.unreadable();
  for (const OptionSeen& o : walk.options) {
    if (o.letter == 'a' || o.long_name == "arg-file") check_command_path(pass.analysis, *o.value, PathAccess::Read);
  }
  if (walk.operand >= rest.size()) return pass.read_only();
  pass.after_pipe = true;
  return pass.go_on(rest, walk.operand);
}

bool parallel_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.note_opaque("builds command arguments from its input");
  const std::size_t i = skip_options(rest, kBuilderOptions);
  if (i >= rest.size()) return pass.read_only();
  pass.after_pipe = true;
  return pass.go_on(rest, i);
}

bool watch_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  const OptionWalk walk = walk_options(rest, kWatchGrammar);
  if (walk.unknown) {
    pass.analysis.note_opaque(kUnknownOption);
    return false;
  }
  if (walk.operand < rest.size()) analyze_nested(pass.analysis, rest.subspan(walk.operand), pass.depth);
  return false;
}

bool command_builtin(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  if (!rest.empty() && is_lookup_option(rest.front().text)) return pass.read_only();
  const OptionWalk walk = walk_options(rest, kCommandGrammar);
  if (walk.unknown) return pass.unreadable();
  // -v and -V only look the program up; -p runs it with the default search path.
  if (saw(walk, 'v') || saw(walk, 'V') || walk.operand >= rest.size()) return pass.read_only();
  return pass.go_on(rest, walk.operand);
}

bool busybox_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  return pass.go_on(rest, 0);
}

bool env_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  CommandAnalysis& analysis = pass.analysis;
  const OptionWalk walk = walk_options(rest, kEnvGrammar);
  if (walk.unknown) return pass.unreadable();
  if (saw(walk, 'S', "split-string")) {
    analysis.add_scope(Scope::TerminalExecute);
    analysis.note_opaque("splits a string into a command");
    return false;
  }
  for (const OptionSeen& o : walk.options) {
    if (o.letter != 'C' && o.long_name != "chdir") continue;
    pass.keep_folder();
    const ShellWord target = make_word(*o.value);
    check_cd(analysis, &target);
  }
  std::size_t i = walk.operand;
  if (i < rest.size() && rest[i].text == "-") ++i;  // the old spelling of -i
  while (i < rest.size() && split_assignment(rest[i].text)) {
    check_env_assignment(analysis, rest[i]);
    ++i;
  }
  if (i >= rest.size()) {
    analysis.add_scope(Scope::CredentialsAccess);
    analysis.add_scope(Scope::TerminalReadOnly);
    analysis.add_reason("Printing the environment can reveal secrets.");
    return false;
  }
  return pass.go_on(rest, i);
}

bool cmd_shell(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  const auto sw = find_cmd_switch(rest);
  if (sw && *sw + 1 < rest.size()) {
    analyze_nested(pass.analysis, rest.subspan(*sw + 1), pass.depth);
  } else {
    note_piped_or_interactive(pass.analysis, pass.after_pipe, "starts an interactive shell");
  }
  return false;
}

bool posix_shell(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  check_nested_shell(pass.analysis, rest, pass.after_pipe, pass.depth);
  return false;
}

bool powershell(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.keep_folder();  // -WorkingDirectory moves only PowerShell's own folder
  check_powershell_options(pass.analysis, rest, pass.after_pipe, pass.depth);
  return false;
}

bool wsl_wrapper(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  pass.analysis.add_scope(Scope::FilesystemOutsideWorkspace);
  pass.analysis.add_reason("The command runs inside the Windows Subsystem for Linux.");
  const auto found = find_wsl_command(rest);
  const std::size_t start = found ? *found + 1 : skip_options(rest, kWslOptions);
  if (start < rest.size()) analyze_nested(pass.analysis, rest.subspan(start), pass.depth);
  return false;
}

bool launcher(WrapperPass& pass, std::string_view name, std::span<const ShellWord> rest) {
  CommandAnalysis& analysis = pass.analysis;
  analysis.add_scope(Scope::TerminalExecute);
  const bool is_start = name == "start";
  // cmd.exe's start takes slash options; /d, /node and /affinity take a value.
  const bool windows_start = is_start && analysis.path_context.platform == PathPlatform::Windows;
  const bool slash_options = takes_slash_options(name, analysis.path_context.platform) || windows_start;
  bool title_skipped = false;
  std::size_t first = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const ShellWord& w = rest[i];
    if (is_url_word(w.text)) {
      analysis.add_scope(Scope::BrowserNavigate);
      check_url_argument(analysis, w.text, false);
      continue;
    }
    if (windows_start && one_of(ascii_lower(w.text), {"/d", "/node", "/affinity"})) {
      ++i;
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
    if (collected.empty()) return false;
    pass.keep_folder();
    ++pass.depth;
    return pass.go_on(collected, 0);
  }
  for (const ShellWord& w : collected) check_command_path(analysis, w.text, PathAccess::Run);
  return false;
}

bool start_process(WrapperPass& pass, std::string_view, std::span<const ShellWord> rest) {
  pass.analysis.add_scope(Scope::TerminalExecute);
  check_start_process(pass.analysis, rest, pass.depth);
  return false;
}

// The wrappers, keywords, shells and launchers; a program not named here goes to the families.
const WrapperEntry* find_wrapper(std::string_view name) {
  static const std::vector<WrapperEntry> kWrappers = {
      {{"!", "{", "}", "do", "fi", "then", "else", "done", "esac"}, &block_keyword},
      {{"if", "while", "until", "%", "foreach", "foreach-object"}, &control_flow_prefix},
      {{"for", "case", "select"}, &control_flow},
      {{"sudo", "doas", "run0", "gsudo", "pkexec"}, &elevation},
      {{"su", "runas", "chroot", "unshare", "nsenter", "firejail"}, &other_user_or_root},
      {{"exec", "setsid"}, &exec_or_setsid},
      {{"time"}, &time_wrapper},
      {{"coproc", "builtin"}, &coproc_or_builtin},
      {{"taskset", "chrt"}, &taskset_or_chrt},
      {{"flock"}, &flock_wrapper},
      {{"call"}, &call_wrapper},
      {{"nice", "timeout", "ionice", "stdbuf", "nohup", "caffeinate", "unbuffer", "noglob"}, &plain_wrapper},
      {{"xargs"}, &xargs_wrapper},
      {{"parallel"}, &parallel_wrapper},
      {{"watch"}, &watch_wrapper},
      {{"command"}, &command_builtin},
      {{"busybox"}, &busybox_wrapper},
      {{"env"}, &env_wrapper},
      {{"cmd"}, &cmd_shell},
      {{"sh", "bash", "zsh", "ksh", "ash", "csh", "dash", "fish", "tcsh", "git-bash"}, &posix_shell},
      {{"pwsh", "powershell", "powershell_ise"}, &powershell},
      {{"wsl"}, &wsl_wrapper},
      {{"start", "open", "xdg-open", "explorer", "ii", "invoke-item"}, &launcher},
      {{"saps", "start-process"}, &start_process},
  };
  for (const WrapperEntry& entry : kWrappers) {
    if (std::find(entry.names.begin(), entry.names.end(), name) != entry.names.end()) return &entry;
  }
  return nullptr;
}

}  // namespace

void classify_program(CommandAnalysis& analysis, std::span<const ShellWord> words, bool after_pipe, int depth) {
  WrapperPass pass{analysis, words, after_pipe, depth, std::nullopt};
  while (!pass.words.empty()) {
    if (pass.depth > kMaxDepth) {
      analysis.note_opaque("nests shells too deeply");
      analysis.add_scope(Scope::TerminalExecute);
      break;
    }
    const ShellWord& program_word = pass.words.front();
    const auto rest = pass.words.subspan(1);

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
      pass.words = rest;
      continue;
    }
    if (pn.is_path) {
      check_command_path(analysis, program_word.text, PathAccess::Run);
      // A program given by a path is only what its name says when it is the system's own.
      if (!in_system_folder(program_word.text)) {
        analysis.add_scope(Scope::TerminalExecute);
        check_path_arguments(analysis, rest, PathAccess::Read);
        break;
      }
    }
    const std::string_view name = pn.name;

    if (const WrapperEntry* wrapper = find_wrapper(name)) {
      if (wrapper->handle(pass, name, rest)) continue;
      break;
    }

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
      analysis.add_scope(Scope::TerminalExecute);
      check_path_arguments(analysis, rest, PathAccess::Read);
    }
    break;
  }
  if (pass.restore_folder) analysis.working_folder = *pass.restore_folder;
}

}  // namespace zephalt::permissions::command
