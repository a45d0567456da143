// The first two families: script interpreters (with the Windows programs that run code on the
// system's behalf) and the shell builtins that change folders or variables or evaluate code.

#include "support.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

// One row describes one family of interpreters. The rows must stay brace-initialised aggregates:
// that is what makes the arrays behind the initializer_list members live as long as the table. A
// constructor taking these lists would leave them dangling.
struct Interpreter {
  // Every program name that shares this row's option rules, so python3 and pypy are judged alike.
  std::initializer_list<std::string_view> names;
  // Compared with a lowercased word, so entries must be lowercase; "-e" then also matches a typed
  // "-E".
  std::initializer_list<std::string_view> inline_options;
  bool letter_e_cluster = false;  // perl and ruby: any single-dash word holding "e" is inline code
  // The words with which the program only prints its help or version and stops (exact case:
  // python's -v is verbose mode, ruby's -v runs on after the version).
  std::initializer_list<std::string_view> help_or_version = {};
};

// clang-format off
const Interpreter kInterpreters[] = {
    {{"python", "python2", "python3", "py", "pypy", "pypy3"}, {"-c"}, false,
     {"-h", "--help", "-?", "-V", "--version"}},
    {{"node", "nodejs"}, {"-e", "--eval", "-p", "--print"}, false, {"-h", "--help", "-v", "--version"}},
    {{"bun"}, {"-e", "--eval", "-p", "--print"}, false, {"-h", "--help", "-v", "--version"}},
    {{"deno"}, {"eval"}, false, {"-h", "--help", "-V", "--version"}},
    {{"perl"}, {"-e"}, true, {"-h", "-v"}},
    {{"ruby"}, {"-e"}, true, {"-h", "--help", "--version"}},
    {{"php"}, {"-r"}, false, {"-h", "--help", "-v", "--version"}},
    {{"lua", "luajit"}, {"-e"}, false, {"-v"}},
    {{"rscript"}, {"-e"}, false, {"--help", "--version"}},
    {{"osascript"}, {"-e"}, false, {}},
};
// clang-format on

bool only_help_or_version_of(const Interpreter& interp, Words words) {
  // std::all_of is true for an empty list, so without the empty test a bare `python` would count
  // as printing help instead of starting an interactive session. One other word is enough to fail:
  // `python -V x.py` goes on to the execution rules.
  return !words.empty() && std::all_of(words.begin(), words.end(),
                                       [&](const ShellWord& w) { return one_of(w.text, interp.help_or_version); });
}

// clang-format off
constexpr std::string_view kSystemRunners[] = {"at",       "wmic",     "mshta",    "cmstp",    "regasm",
                                                "cscript",  "wscript",  "regsvcs",  "msiexec",  "crontab",
                                                "rundll32", "regsvr32", "odbcconf", "schtasks", "installutil"};
// clang-format on
constexpr std::string_view kPackageModules[] = {"pip", "pip3", "pipx", "uv", "poetry", "ensurepip"};

// clang-format off
constexpr std::string_view kHarmless[] = {":",     "cls",   "rem",      "exit",     "true",   "false",
                                           "wait",  "sleep", "clear",    "title",    "color",  "break",
                                           "continue", "shift", "return", "clear-host", "start-sleep",
                                           "logout", "bg",    "fg",       "disown",   "suspend", "times",
                                           "caller", "dirs",  "ulimit",   "umask"};
// clang-format on
constexpr std::string_view kFolderChange[] = {"cd", "sl", "chdir", "pushd", "set-location", "push-location"};
// These return to a folder taken from the shell's stack, which the command's words don't name.
constexpr std::string_view kFolderRestore[] = {"popd", "pop-location"};
// Of these, `unset` also has its words checked for subscripts and names built from variables.
constexpr std::string_view kVariableRemoval[] = {"unset", "rv", "remove-variable"};
// clang-format off
constexpr std::string_view kVariableSetting[] = {"set",     "sv",       "local", "export", "declare",
                                                  "typeset", "readonly", "setx",  "set-variable"};
// Programs that run text as code, or change what a later word means. All get the execute scope and
// an opaque note; `.`, `source` and the evaluating ones also have their arguments examined.
constexpr std::string_view kCode[] = {".",        "source",   "eval",        "trap",     "hash",
                                       "bind",     "complete", "compgen",     "compopt",
                                       "ipmo",     "iex",      "icm",         "sal",      "nal",
                                       "alias",    "enable",   "unalias",     "function", "add-type",
                                       "set-item", "set-alias", "new-alias",  "import-module",
                                       "invoke-command", "invoke-expression"};
// clang-format on

constexpr std::string_view kInlineCode = "runs inline code";
constexpr std::string_view kInteractive = "starts an interactive interpreter";
constexpr std::string_view kPiped = "runs code piped from another command";
constexpr std::string_view kLookup = "changes how later commands are found";
constexpr std::string_view kShellOptions = "changes shell options";
constexpr std::string_view kPrintVariables = "Printing shell variables can reveal secrets.";
constexpr std::string_view kSetx = "setx changes environment variables for the whole user account.";
constexpr std::string_view kExpansion = "changes how later words are expanded";
constexpr std::string_view kArithmetic = "uses arithmetic expansion";
constexpr std::string_view kFromEnvironment = "sets a variable from the environment";
constexpr std::string_view kHistoryRun = "runs commands from the shell history";
constexpr std::string_view kHistoryChange = "changes the shell history";

// Package-manager verbs of bun and deno: those calls go to the package rules; a script or no
// verb stays with the interpreter rules.
// clang-format off
constexpr std::string_view kBunPackageVerbs[] = {"install", "i",   "add",    "a",      "remove", "rm",
                                                  "update",  "upgrade", "link", "unlink", "publish", "outdated",
                                                  "audit",   "info", "why",   "x",      "create", "init",
                                                  "patch"};
constexpr std::string_view kDenoPackageVerbs[] = {"install", "i",        "uninstall", "add",   "remove",
                                                   "publish", "outdated", "upgrade",   "cache", "vendor"};
// clang-format on

// Options of `set` that change nothing about how later words are read or what runs.
constexpr std::string_view kQuietSetLetters = "euxvETCbhmnP";
// clang-format off
constexpr std::string_view kQuietSetNames[] = {"errexit", "nounset", "xtrace",  "verbose",   "pipefail",
                                                "errtrace", "functrace", "noclobber", "notify", "hashall",
                                                "monitor", "noexec",  "physical", "emacs",    "vi",
                                                "ignoreeof"};

// Returns a pointer into the static table, so it stays valid for the whole run and must not be
// freed; null means the program is not a listed interpreter.
const Interpreter* find_interpreter(std::string_view program) {
  for (const auto& i : kInterpreters) {
    if (one_of(program, i.names)) return &i;
  }
  return nullptr;
}

// Expects the word already lowercased. The whole word must match, except in a cluster language:
// for perl, "-ne" matches because it has one dash and holds an "e", while "--version" is ruled out
// by its second dash.
bool is_inline_option(const Interpreter& interp, std::string_view lowered_word) {
  if (one_of(lowered_word, interp.inline_options)) return true;
  return interp.letter_e_cluster && lowered_word.size() > 1 && lowered_word[0] == '-' && lowered_word[1] != '-' &&
         contains(lowered_word, "e");
}

// A script read from standard input runs whatever another command piped in.
bool reads_standard_input(std::string_view script) {
  return script == "-" || script == "/dev/stdin" || script == "/dev/fd/0";
}

}  // namespace

// Answers true once the call has been judged. False means either that the program is not known
// here or that bun or deno was given a package verb, and the caller must try other rules. The
// checks run from the most specific form to the bare interpreter, and the first that fits decides.
bool check_interpreter(CommandAnalysis& a, std::string_view program, Words words, bool after_pipe, int depth) {
  if (in_names<kSystemRunners>(program)) {
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.note_opaque("uses " + std::string(program) + ", which can run hidden or system-wide code");
    return true;
  }
  const Interpreter* interp = find_interpreter(program);
  if (interp == nullptr) return false;
  if (program == "bun" || program == "deno") {
    // The verb is the first word that is not a dash option, so flags may stand before it.
    const auto verb = std::find_if(words.begin(), words.end(), [](const ShellWord& w) { return !is_dash_option(w.text); });
    if (verb != words.end()) {
      const std::string v = ascii_lower(verb->text);
      if (program == "bun" ? in_list(v, kBunPackageVerbs) : in_list(v, kDenoPackageVerbs)) return false;
      // "run" names the script that follows.
      if (v == "run") {
        a.add_scope(Scope::TerminalExecute);
        // Starts again with the words after "run". For `bun run dev.ts` the verb is at index 0, so
        // the new list is just dev.ts and is judged as a script. Each round drops at least one
        // word, so the recursion ends.
        return check_interpreter(a, program, words.subspan(static_cast<std::size_t>(verb - words.begin()) + 1),
                                 after_pipe, depth);
      }
    }
  }
  // Must come before the execute scope is added below, because a call that just prints its version
  // should be rated read-only.
  if (only_help_or_version_of(*interp, words)) {
    a.add_scope(Scope::TerminalReadOnly);
    return true;
  }
  a.add_scope(Scope::TerminalExecute);

  // The bound leaves room for a module name, so a trailing "-m" is ignored here. It also keeps the
  // subspan at i + 2 valid, as that can at most equal the size.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i].text != "-m") continue;
    if (in_list(ascii_lower(words[i + 1].text), kPackageModules)) {
      // The module name becomes the program: `python -m pip install x` is classified as `pip
      // install x`, so it gets the same verdict as calling pip directly.
      classify_program(a, words.subspan(i + 1), after_pipe, depth);
    } else {
      // Skips both "-m" and the module name: `python -m json.tool a.json` checks a.json as a file
      // to read.
      check_path_arguments(a, words.subspan(i + 2), PathAccess::Read);
    }
    return true;
  }

  // This pass covers all the words before a script is looked for. Otherwise the code text in
  // `python -c "print(1)"` would be taken for a script path.
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string l = ascii_lower(words[i].text);
    if (!is_inline_option(*interp, l)) continue;
    a.note_opaque(kInlineCode);
    // An "i" in the same cluster is treated as in-place editing. In `perl -pie CODE a.txt` the
    // cluster is word 0 and the code word 1, so checking starts at word 2 and a.txt is checked as
    // a file to be written.
    if (interp->letter_e_cluster && contains(l, "i")) {
      a.add_scope(Scope::FilesystemWrite);
      // With nothing after the code word there is no file to check, and the test also keeps the
      // subspan inside the list.
      if (i + 2 < words.size()) check_operands(a, words.subspan(i + 2), PathAccess::Write, false);
    }
    return true;
  }

  for (const auto& w : words) {
    if (is_dash_option(w.text)) continue;
    if (reads_standard_input(w.text)) {
      a.note_opaque(kPiped);
      return true;
    }
    // The first word that is not a dash option is taken as the script, and the loop ends with it.
    // The script is checked for running; then all the words, the script among them, are checked
    // for reading.
    check_command_path(a, w.text, PathAccess::Run);
    a.add_reason_owned("The command runs the script " + w.text + ".");
    check_path_arguments(a, words, PathAccess::Read);
    return true;
  }
  // Reached when no module, inline code or script was found, so the program takes its code from
  // the pipe, or from the user if there is none.
  a.note_opaque(after_pipe ? kPiped : kInteractive);
  return true;
}

// Lowercases each word before the lookup, so `unset PATH` and `unset path` are treated the same.
// An empty list gives false.
bool names_sensitive_variable(Words words) {
  return std::any_of(words.begin(), words.end(),
                     [](const ShellWord& w) { return is_sensitive_variable_name(ascii_lower(w.text)); });
}

// True for an empty list, which variable_setting relies on: a bare `export` prints variables just
// as `export -p` does.
bool only_options(Words words) {
  return std::all_of(words.begin(), words.end(), [](const ShellWord& w) { return is_dash_option(w.text); });
}

// A word such as A=1 is not plain, since split_assignment recognises it; a bare word such as `foo`
// is.
bool has_plain_operand(Words words) {
  return std::any_of(words.begin(), words.end(), [](const ShellWord& w) {
    return !is_dash_option(w.text) && !split_assignment(w.text).has_value();
  });
}

namespace {

// Each word of a builtin that takes variable names: a subscript can run code, and a name built
// from a variable can be any name.
void check_name_words(CommandAnalysis& a, Words words) {
  for (const auto& w : words) {
    // True means the word has been dealt with as a subscript, so it must not be judged again as a
    // name.
    if (check_subscript_word(a, w.text)) continue;
    if (w.dynamic && !is_dash_option(w.text)) {
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque(kFromEnvironment);
    }
  }
}

// The option letters of the single-dash words before the first operand, and that operand.
struct ShortOptions {
  // The sign is dropped, so -n and +n both add "n". A letter that takes a value is listed even
  // when that value is missing.
  std::string letters;
  // The values are views into the text of the words passed in, so the result must not outlive
  // them.
  std::vector<std::pair<char, std::string_view>> values;  // letter, value
  // Index of the first word after the options; equal to the number of words when there is no
  // operand.
  std::size_t operand = 0;
};
// clang-format on

// Walks short options getopt-style; `with_value` lists the letters that take a value.
ShortOptions short_options(Words words, std::string_view with_value) {
  ShortOptions out;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string_view t = words[i].text;
    // A "--" ends the options and is skipped, so the operand is the word after it.
    if (t == "--") {
      ++i;
      break;
    }
    // A lone "-" has no letters and counts as an operand, as does any word without a leading sign.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    bool took_next = false;
    for (std::size_t k = 1; k < t.size(); ++k) {
      out.letters += t[k];
      if (with_value.find(t[k]) == std::string_view::npos) continue;
      // A value may be glued to its letter or be the next word. With "a" taking a value, `-anames`
      // gives "names" at once, while `-ra names x` reads "r", then "a", takes the next word and
      // leaves the operand at index 2, which is x.
      if (k + 1 < t.size()) {
        out.values.emplace_back(t[k], t.substr(k + 1));
      } else if (i + 1 < words.size()) {
        out.values.emplace_back(t[k], words[i + 1].text);
        took_next = true;
      }
      // Once a letter takes a value, the rest of the word belongs to that value and must not be
      // read as more letters.
      break;
    }
    i += took_next ? 2 : 1;
  }
  out.operand = std::min(i, words.size());
  return out;
}

// False as soon as one option is outside the quiet lists. For `-euo pipefail`, "e" and "u" are
// quiet letters and "o" looks up pipefail, so the answer is true; `-f` gives false, and so does
// "--", whose second dash is not a quiet letter.
bool quiet_set_options(Words words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view t = words[i].text;
    if (t == "-o" || t == "+o") {
      // A bare `-o` at the end names no option to change, so it passes.
      if (i + 1 < words.size() && !in_list(words[i + 1].text, kQuietSetNames)) return false;
      ++i;
      continue;
    }
    // Words without a sign are skipped here; variable_setting looks for plain operands of `set` on
    // its own.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) continue;
    for (std::size_t k = 1; k < t.size(); ++k) {
      if (t[k] == 'o') {  // -euo NAME: the option name is the next word
        if (i + 1 < words.size() && !in_list(words[i + 1].text, kQuietSetNames)) return false;
        continue;
      }
      if (kQuietSetLetters.find(t[k]) == std::string_view::npos) return false;
    }
  }
  return true;
}

void variable_setting(CommandAnalysis& a, std::string_view program, Words words) {
  // Holds pointers into the caller's words, which are not changed during this call.
  std::vector<const ShellWord*> assignments;
  for (const auto& w : words) {
    if (parse_assignment(w.text)) assignments.push_back(&w);
  }
  bool setx = program == "setx";
  const bool posix_builtin = one_of(program, {"local", "export", "declare", "typeset", "readonly"});
  if (posix_builtin) {
    check_name_words(a, words);
    const ShortOptions opts = short_options(words, "");
    // A name reference makes later words expand another variable; an integer attribute makes
    // later assignments arithmetic.
    if (contains(opts.letters, "n")) {
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque(kExpansion);
    }
    if (contains(opts.letters, "i")) {
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque(kArithmetic);
    }
  }
  if (program == "set" && !quiet_set_options(words)) {
    a.add_scope(Scope::TerminalExecute);
    a.note_opaque(kShellOptions);
  }
  // With no assignment and nothing but options, these commands list variables, so values may be
  // shown. setx and set-variable are left out and go on to the rules below.
  if (assignments.empty() && only_options(words) && !setx && program != "set-variable") {
    a.add_scope(Scope::TerminalReadOnly);
    if (program != "sv") {
      a.add_scope(Scope::CredentialsAccess);
      a.add_reason(kPrintVariables);
    }
    return;
  }
  if (setx) {
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.add_reason(kSetx);
    a.add_scope(Scope::TerminalReadOnly);
    if (assignments.empty()) return;
  } else {
    a.add_scope(Scope::TerminalReadOnly);
  }
  for (const ShellWord* w : assignments) check_env_assignment(a, *w);
  // A plain operand of `set` such as `foo` replaces the shell's positional parameters, so later
  // uses of $1 change meaning even though no option was given.
  if (program == "set" && has_plain_operand(words)) a.note_opaque(kShellOptions);
}

// read, mapfile/readarray, getopts, printf -v, wait -p and test -v: builtins that set or name
// variables. Answers false for a call the later families judge (printf, test and history
// without those options).
bool variable_builtin(CommandAnalysis& a, std::string_view program, Words words, int depth) {
  if (program == "read") {
    // All letters that take a value must be listed, though just the value of "a" names a variable.
    // In `read -p Name x`, leaving out "p" would make Name the first variable name; with it the
    // operand index is 2, which is x.
    const ShortOptions opts = short_options(words, "adinNptu");
    for (const auto& [letter, value] : opts.values) {
      if (letter == 'a') check_variable_name(a, value);
    }
    for (const auto& w : words.subspan(opts.operand)) check_variable_name(a, w.text);
    check_name_words(a, words.subspan(opts.operand));
    a.add_scope(Scope::TerminalReadOnly);
    return true;
  }
  if (program == "mapfile" || program == "readarray") {
    // Case matters: "C" gives a callback that the shell evaluates while reading, "c" merely how
    // often. `mapfile -C cb -c 1 arr` yields the values cb and 1 and puts the operand at index 4.
    const ShortOptions opts = short_options(words, "dnOsuCc");
    if (std::any_of(opts.values.begin(), opts.values.end(), [](const auto& v) { return v.first == 'C'; })) {
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque("uses `" + std::string(program) + "`, which can change what later commands do");
    }
    for (const auto& w : words.subspan(opts.operand)) check_variable_name(a, w.text);
    check_name_words(a, words.subspan(opts.operand));
    a.add_scope(Scope::TerminalReadOnly);
    return true;
  }
  if (program == "getopts") {
    // The first word is the option string and the second the variable that getopts sets, so fewer
    // than two words leave no name to check.
    if (words.size() > 1) {
      check_variable_name(a, words[1].text);
      check_name_words(a, words.subspan(1, 1));
    }
    a.add_scope(Scope::TerminalReadOnly);
    return true;
  }
  if (program == "let") {
    a.add_scope(Scope::TerminalExecute);
    a.note_opaque(kArithmetic);
    check_name_words(a, words);
    return true;
  }
  if (program == "printf" || program == "wait") {
    // Parsing stops at the first operand, so in `printf %s -v x` the "-v" is plain data, no name
    // is found and the call is left to other rules.
    const ShortOptions opts = short_options(words, program == "printf" ? "v" : "p");
    bool names = false;
    for (const auto& [letter, value] : opts.values) {
      check_variable_name(a, value);
      names = true;
    }
    if (!names) return false;
    a.add_scope(Scope::TerminalReadOnly);
    return true;
  }
  if (program == "test") {
    bool names = false;
    // Looks at all positions because a test expression can hold several conditions; the bound
    // ensures that a name follows the operator.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i].text != "-v" && words[i].text != "-R") continue;
      names = true;
      if (!check_subscript_word(a, words[i + 1].text)) check_name_words(a, words.subspan(i + 1, 1));
    }
    if (!names) return false;
    a.add_scope(Scope::TerminalReadOnly);
    return true;
  }
  if (program == "history") {
    // `history 5` merely lists entries and answers false; any dash option is treated as a change.
    if (std::any_of(words.begin(), words.end(), [](const ShellWord& w) { return is_dash_option(w.text); })) {
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque(kHistoryChange);
      return true;
    }
    return false;
  }
  if (program == "jobs") {
    // jobs -x runs a command with job numbers replaced.
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i].text != "-x") continue;
      a.add_scope(Scope::TerminalExecute);
      // The words after "-x" form a command of their own, so they are classified like any other
      // program.
      if (i + 1 < words.size()) classify_program(a, words.subspan(i + 1), false, depth);
      return true;
    }
    return false;
  }
  if (program == "shopt") {
    const ShortOptions opts = short_options(words, "");
    // `shopt -s extglob` has letter "s" and its operand at index 1 of 2 words, so it is a change.
    // `shopt -s` alone lists the options that are set and stays read-only.
    const bool changes = (contains(opts.letters, "s") || contains(opts.letters, "u")) && opts.operand < words.size();
    if (changes) {
      a.add_scope(Scope::TerminalExecute);
      a.note_opaque(kExpansion);
    } else {
      a.add_scope(Scope::TerminalReadOnly);
    }
    return true;
  }
  return false;
}

}  // namespace

// Tries the groups in turn and answers false when none claims the program, so the caller can go on
// to other families.
bool check_shell_builtin(CommandAnalysis& a, std::string_view program, Words words, int depth) {
  // On Windows, fc is a file comparison tool, so there it must not be judged as the history
  // builtin.
  if (program == "fc" && a.path_context.platform != PathPlatform::Windows) {
    // The history builtin: it runs earlier commands again, or edits and runs them.
    a.add_scope(Scope::TerminalExecute);
    a.note_opaque(kHistoryRun);
    return true;
  }
  // Has to run before the harmless list: `wait` is in both, and `wait -p NAME` sets a variable.
  // Without "-p" it answers false and wait falls through to the next test.
  if (variable_builtin(a, program, words, depth)) return true;
  if (in_names<kHarmless>(program)) {
    a.add_scope(Scope::TerminalReadOnly);
    if (program == "wait") check_name_words(a, words);
  } else if (in_names<kFolderChange>(program)) {
    // "/d" is a cmd.exe switch only on Windows; elsewhere a word such as /etc is the folder.
    const bool slash = a.path_context.platform == PathPlatform::Windows;
    // Stays null when no folder is given, as in a bare `cd`, and check_cd receives that null. For
    // `cd /d D:\src` on Windows, "/d" is skipped and the target is D:\src.
    const ShellWord* target = nullptr;
    for (const auto& w : words) {
      if (!is_dash_option(w.text) && !(slash && is_slash_option(w.text))) {
        target = &w;
        break;
      }
    }
    if (program == "pushd" && target != nullptr && target->text.starts_with('+')) {
      // pushd +N turns the folder stack.
      a.working_folder = WorkingFolder::unknown();
    } else {
      check_cd(a, target);
    }
    a.add_scope(Scope::TerminalReadOnly);
  } else if (in_names<kFolderRestore>(program)) {
    // The folder being restored comes from the stack, so it is unknown just as after `pushd +N`.
    a.working_folder = WorkingFolder::unknown();
    a.add_scope(Scope::TerminalReadOnly);
  } else if (in_names<kVariableRemoval>(program)) {
    a.add_scope(Scope::TerminalReadOnly);
    // In bash, `unset 'a[...]'` evaluates the subscript, so the words need the same check as those
    // of the other name-taking builtins.
    if (program == "unset") check_name_words(a, words);
    if (names_sensitive_variable(words)) a.note_opaque(kLookup);
  } else if (in_names<kVariableSetting>(program)) {
    variable_setting(a, program, words);
  } else if (in_names<kCode>(program)) {
    a.add_scope(Scope::TerminalExecute);
    a.note_opaque("uses `" + std::string(program) + "`, which can change what later commands do");
    if (program == "." || program == "source") {
      check_operands(a, words, PathAccess::Run, false);
    } else if ((program == "eval" || program == "iex" || program == "invoke-expression") && !words.empty()) {
      // Joins the words back into one line and analyses it as a command, so `eval echo hi` is
      // judged as `echo hi` on top of the opaque note above. Depth grows by one for each nested
      // evaluation. The last argument is false for eval and true for the two PowerShell names.
      analyze_line_as(a, join_words(words), depth + 1, program != "eval");
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace zephalt::permissions::command
