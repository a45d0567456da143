#pragma once
// Program classification: what a simple command's program is and what runs in the end.
//
// `classify_program` reduces the program word to a name, peels wrappers (elevation, priority,
// time limits, argument builders, env, launchers, WSL), treats shell keywords and control flow,
// hands nested shells and PowerShell to their rules and finally asks the program families, in
// the order of `program_families()`, whether they know the program. A program nobody knows is
// treated as running arbitrary code.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephalt/permissions/command/parser.hpp"

namespace zephalt::permissions {
struct CommandAnalysis;
}  // namespace zephalt::permissions

namespace zephalt::permissions::command {

// What a program family is told about one program call.
struct ProgramCall {
  // The program name: lower case, no folder, no ".exe", ".com", ".bat", ".cmd" or ".ps1" ending.
  std::string_view program;
  // The words after the program word.
  std::span<const ShellWord> args;
  // The command's standard input is another command's output.
  bool after_pipe = false;
  // Nesting depth of the analysis (0 for the action's own line). Nested lines go to
  // `analyze_command` at depth + 1.
  int depth = 0;
  // The program word names a path (it holds "/" or "\"). Families are only asked for such a
  // program when the path lies in a system program folder; the flag lets a family judge it.
  bool program_is_path = false;
};

// A program family answers whether the program is its own; when it is, it has written every
// scope, reason, path and host into the analysis and nothing further is done for the program.
using FamilyCheck = bool (*)(CommandAnalysis& analysis, const ProgramCall& call);

// The families in the order they are asked.
enum class FamilyKind {
  Interpreter,
  ShellBuiltin,
  Destructive,
  FileTool,
  Git,
  PackageManager,
  NetworkTool,
  ServiceCli,
  CredentialTool,
  ReadOnlyCommand,
};

struct ProgramFamily {
  FamilyKind kind;
  FamilyCheck check;
};

// The registered families, in the order they are asked (the order of `FamilyKind`). Defined in
// src/command/families.cpp, the one place a family is registered.
[[nodiscard]] std::span<const ProgramFamily> program_families();

// A table of options that take a value (compared with the ASCII-lower-cased option).
using ValueOptions = std::span<const std::string_view>;

// Classify one program call: `words` holds the program word and its arguments. Never fails;
// everything goes into the analysis.
void classify_program(CommandAnalysis& analysis, std::span<const ShellWord> words, bool after_pipe, int depth);

// The program name of a program word (see `ProgramCall::program`), and whether the word names a
// path.
struct ProgramName {
  std::string name;
  bool is_path = false;
};
[[nodiscard]] ProgramName program_name(std::string_view word);

// Index of the first word after the options: stops at an empty word, a word not starting with
// "-", or "-"; "--" is skipped and stops; an option in the table also skips the next word.
[[nodiscard]] std::size_t skip_options(std::span<const ShellWord> words, ValueOptions value_options);

// The words as one command line: a single word is its text; otherwise each word's text (a quoted
// word holding a space or TAB put back in double quotes, inner double quotes escaped) joined with
// single spaces.
[[nodiscard]] std::string join_words(std::span<const ShellWord> words);

// Index of the first "/c", "/k" or "/r" (lower-cased).
[[nodiscard]] std::optional<std::size_t> find_cmd_switch(std::span<const ShellWord> words);

// Index of the first "-e", "--exec" or "--" (lower-cased).
[[nodiscard]] std::optional<std::size_t> find_wsl_command(std::span<const ShellWord> words);

// "-v" (lower-cased): the command builtin with this option only looks a program up.
[[nodiscard]] bool is_lookup_option(std::string_view word);

}  // namespace zephalt::permissions::command
