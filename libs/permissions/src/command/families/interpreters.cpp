// The first two families: script interpreters (with the Windows programs that run code on the
// system's behalf) and the shell builtins that change folders or variables or evaluate code.

#include "support.hpp"

namespace zephalt::permissions::command {
using namespace family_support;
namespace {

struct Interpreter {
  std::initializer_list<std::string_view> names;
  std::initializer_list<std::string_view> inline_options;
  bool letter_e_cluster = false;  // perl and ruby: any single-dash word holding "e" is inline code
};

const Interpreter kInterpreters[] = {
    {{"python", "python2", "python3", "py", "pypy", "pypy3"}, {"-c"}, false},
    {{"node", "nodejs", "bun"}, {"-e", "--eval", "-p", "--print"}, false},
    {{"deno"}, {"eval"}, false},
    {{"perl", "ruby"}, {"-e"}, true},
    {{"php"}, {"-r"}, false},
    {{"lua", "luajit", "rscript", "osascript"}, {"-e"}, false},
};

constexpr std::string_view kSystemRunners[] = {"at",       "wmic",     "mshta",    "cmstp",    "regasm",
                                                "cscript",  "wscript",  "regsvcs",  "msiexec",  "crontab",
                                                "rundll32", "regsvr32", "odbcconf", "schtasks", "installutil"};
constexpr std::string_view kPackageModules[] = {"pip", "pip3", "pipx", "uv", "poetry", "ensurepip"};

constexpr std::string_view kHarmless[] = {":",     "cls",   "rem",      "exit",     "true",   "false",
                                           "wait",  "sleep", "clear",    "title",    "color",  "break",
                                           "continue", "shift", "return", "clear-host", "start-sleep"};
constexpr std::string_view kFolderChange[] = {"cd", "sl", "chdir", "pushd", "set-location", "push-location"};
constexpr std::string_view kFolderRestore[] = {"popd", "pop-location"};
constexpr std::string_view kVariableRemoval[] = {"unset", "rv", "remove-variable"};
constexpr std::string_view kVariableSetting[] = {"set",     "sv",       "local", "export", "declare",
                                                  "typeset", "readonly", "setx",  "set-variable"};
constexpr std::string_view kCode[] = {".",        "source",   "eval",        "trap",     "hash",
                                       "ipmo",     "iex",      "icm",         "sal",      "nal",
                                       "alias",    "enable",   "unalias",     "function", "add-type",
                                       "set-item", "set-alias", "new-alias",  "import-module",
                                       "invoke-command", "invoke-expression"};

constexpr std::string_view kInlineCode = "runs inline code";
constexpr std::string_view kInteractive = "starts an interactive interpreter";
constexpr std::string_view kPiped = "runs code piped from another command";
constexpr std::string_view kLookup = "changes how later commands are found";
constexpr std::string_view kShellOptions = "changes shell options";
constexpr std::string_view kPrintVariables = "Printing shell variables can reveal secrets.";
constexpr std::string_view kSetx = "setx changes environment variables for the whole user account.";

const Interpreter* find_interpreter(std::string_view program) {
  for (const auto& i : kInterpreters) {
    if (one_of(program, i.names)) return &i;
  }
  return nullptr;
}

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

bool check_interpreter(CommandAnalysis& a, std::string_view program, Words words, bool after_pipe, int depth) {
  if (in_list(program, kSystemRunners)) {
    a.add_scope(Scope::TerminalExecute);
    a.add_scope(Scope::FilesystemOutsideWorkspace);
    a.note_opaque("uses " + std::string(program) + ", which can run hidden or system-wide code");
    return true;
  }
  const Interpreter* interp = find_interpreter(program);
  if (interp == nullptr) return false;
  if (only_help_or_version(words)) {
    a.add_scope(Scope::TerminalReadOnly);
    return true;
  }
  a.add_scope(Scope::TerminalExecute);

  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i].text != "-m") continue;
    if (in_list(ascii_lower(words[i + 1].text), kPackageModules)) {
      classify_program(a, words.subspan(i + 1), after_pipe, depth);
    } else {
      check_path_arguments(a, words.subspan(i + 2), PathAccess::read);
    }
    return true;
  }

  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string l = ascii_lower(words[i].text);
    if (!is_inline_option(*interp, l)) continue;
    a.note_opaque(kInlineCode);
    if (interp->letter_e_cluster && contains(l, "i")) {
      a.add_scope(Scope::FilesystemWrite);
      if (i + 2 < words.size()) check_operands(a, words.subspan(i + 2), PathAccess::write, false);
    }
    return true;
  }

  for (const auto& w : words) {
    if (is_dash_option(w.text)) continue;
    if (reads_standard_input(w.text)) {
      a.note_opaque(kPiped);
      return true;
    }
    check_command_path(a, w.text, PathAccess::run);
    a.add_reason_owned("The command runs the script " + w.text + ".");
    check_path_arguments(a, words, PathAccess::read);
    return true;
  }
  a.note_opaque(after_pipe ? kPiped : kInteractive);
  return true;
}

bool names_sensitive_variable(Words words) {
  return std::any_of(words.begin(), words.end(),
                     [](const ShellWord& w) { return is_sensitive_variable_name(ascii_lower(w.text)); });
}

bool only_options(Words words) {
  return std::all_of(words.begin(), words.end(), [](const ShellWord& w) { return is_dash_option(w.text); });
}

bool has_plain_operand(Words words) {
  return std::any_of(words.begin(), words.end(), [](const ShellWord& w) {
    return !is_dash_option(w.text) && !split_assignment(w.text).has_value();
  });
}

bool check_shell_builtin(CommandAnalysis& a, std::string_view program, Words words, int depth) {
  if (in_list(program, kHarmless)) {
    a.add_scope(Scope::TerminalReadOnly);
  } else if (in_list(program, kFolderChange)) {
    // "/d" is a cmd.exe switch only on Windows; elsewhere a word such as /etc is the folder.
    const bool slash = a.path_context.platform == PathPlatform::Windows;
    const ShellWord* target = nullptr;
    for (const auto& w : words) {
      if (!is_dash_option(w.text) && !(slash && is_slash_option(w.text))) {
        target = &w;
        break;
      }
    }
    check_cd(a, target);
    a.add_scope(Scope::TerminalReadOnly);
  } else if (in_list(program, kFolderRestore)) {
    a.working_folder = WorkingFolder::unknown();
    a.add_scope(Scope::TerminalReadOnly);
  } else if (in_list(program, kVariableRemoval)) {
    a.add_scope(Scope::TerminalReadOnly);
    if (names_sensitive_variable(words)) a.note_opaque(kLookup);
  } else if (in_list(program, kVariableSetting)) {
    std::vector<const ShellWord*> assignments;
    for (const auto& w : words) {
      if (split_assignment(w.text)) assignments.push_back(&w);
    }
    bool setx = program == "setx";
    if (assignments.empty() && only_options(words) && !setx && program != "set-variable") {
      a.add_scope(Scope::TerminalReadOnly);
      if (program != "sv") {
        a.add_scope(Scope::CredentialsAccess);
        a.add_reason(kPrintVariables);
      }
      return true;
    }
    if (setx) {
      a.add_scope(Scope::FilesystemOutsideWorkspace);
      a.add_reason(kSetx);
      a.add_scope(Scope::TerminalReadOnly);
      if (assignments.empty()) return true;
    } else {
      a.add_scope(Scope::TerminalReadOnly);
    }
    for (const ShellWord* w : assignments) check_env_assignment(a, *w);
    if (program == "set" && has_plain_operand(words)) a.note_opaque(kShellOptions);
  } else if (in_list(program, kCode)) {
    a.add_scope(Scope::TerminalExecute);
    a.note_opaque("uses `" + std::string(program) + "`, which can change what later commands do");
    if (program == "." || program == "source") {
      check_operands(a, words, PathAccess::run, false);
    } else if ((program == "eval" || program == "iex" || program == "invoke-expression") && !words.empty()) {
      analyze_command(a, join_words(words), depth + 1);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace zephalt::permissions::command
