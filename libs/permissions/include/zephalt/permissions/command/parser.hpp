#pragma once

// Reader of shell, cmd.exe and PowerShell command lines. It never runs or
// expands anything: it splits a line into simple commands, words and
// redirections, keeps the inside of every command substitution so that it can
// be analysed on its own, and records what it cannot follow as issue phrases.
// It has no failure path.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephalt::permissions::command {

// shell: a backslash escapes the next character and "#" at the start of a word starts a
//        comment (POSIX shells).
// path:  a backslash is an ordinary character, so that Windows paths survive, and "#" is an
//        ordinary character (cmd.exe).
// windows_shell: the shell reading of a line on Windows, where backslashes separate folders:
//        a backslash escapes only the shell's special characters, and "#" starts a comment.
enum class ParseMode { Shell, Path, WindowsShell };

enum class RedirectionKind { Input, Output, HereDocument };

// Issue phrases. Each completes a sentence that begins "The command ".
namespace issue {
inline constexpr std::string_view unterminated_quote = "has an unterminated quote";
inline constexpr std::string_view backticks = "uses backticks";
inline constexpr std::string_view shell_function = "defines a shell function";
inline constexpr std::string_view unbalanced_process_substitution = "has an unbalanced process substitution";
inline constexpr std::string_view here_document = "uses a here-document";
inline constexpr std::string_view redirection_without_target = "has a redirection without a target";
inline constexpr std::string_view unbalanced_command_substitution = "has an unbalanced command substitution";
inline constexpr std::string_view arithmetic_expansion = "uses arithmetic expansion";
inline constexpr std::string_view unterminated_variable_expansion = "has an unterminated variable expansion";
// Shells differ in how they read a quote or backslash between "${" and "}".
inline constexpr std::string_view quote_in_variable_expansion = "has quotes or escapes inside a variable expansion";
// ${NAME=VALUE} and ${NAME:=VALUE} set NAME, which may change how later commands run.
inline constexpr std::string_view assignment_in_expansion = "sets a variable inside a variable expansion";
// An escaped quote inside $'...': sh (dash) ends the quote there, bash does not.
inline constexpr std::string_view read_differently_by_shells = "is read differently by bash and sh";
}  // namespace issue

// Placeholders standing for a substitution inside a word (the dots are U+2026).
inline constexpr std::string_view command_substitution_placeholder = "$(\u2026)";
inline constexpr std::string_view process_substitution_placeholder = "<(\u2026)";

// One word of a parsed command.
struct ShellWord {
  std::string text;       // after quote removal and escapes; expansions kept as written
  bool dynamic = false;   // value depends on the environment or on another command
  bool has_glob = false;  // holds an unquoted "*", "?", "[" or a brace expansion
  bool quoted = false;    // some part was inside single or double quotes

  friend bool operator==(const ShellWord&, const ShellWord&) = default;
};

struct Redirection {
  RedirectionKind kind = RedirectionKind::Output;
  ShellWord target;

  friend bool operator==(const Redirection&, const Redirection&) = default;
};

// What ends a simple command.
enum class Separator { End, Sequence, AndThen, OrElse, Pipe, Background };

struct SimpleCommand {
  std::vector<ShellWord> words;           // program and arguments, leading NAME=VALUE included
  std::vector<Redirection> redirections;  // in order
  bool after_pipe = false;                // follows "|" or "|&"
  Separator ends_with = Separator::End;   // ";", a line feed, "(" and ")" are a sequence
  int subshell = 0;                       // parentheses open around the command

  friend bool operator==(const SimpleCommand&, const SimpleCommand&) = default;
};

struct ParsedCommand {
  std::vector<SimpleCommand> commands;     // commands with neither words nor redirections are left out
  std::vector<std::string> substitutions;  // inner texts of $(...), `...`, <(...), >(...) in order met
  std::vector<std::string> issues;         // issue phrases in order met (repeats kept)

  friend bool operator==(const ParsedCommand&, const ParsedCommand&) = default;
};

// Parses one command line. Pure; never fails.
[[nodiscard]] ParsedCommand parse_shell(std::string_view text, ParseMode mode);

// The working state of one parse. Exposed for the closing steps and the
// expansion scanner below; most callers only need parse_shell.
struct ParserState {
  ParseMode mode = ParseMode::Shell;
  std::optional<ShellWord> word;           // the word under way
  std::optional<RedirectionKind> pending;  // operator still waiting for its target
  SimpleCommand command;                   // the command under way
  ParsedCommand result;
  bool stopped = false;                  // a construct that ends the parse was met
  Separator separator = Separator::End;  // what ends the command under way
  int subshell = 0;                      // parentheses open at this point

  // Brace-expansion tracking for the word under way (unquoted characters only).
  std::size_t brace_open = 0;
  bool brace_separator = false;
  bool last_unquoted_dot = false;
};

// Ends the word under way: it becomes the target of the pending redirection
// or, without one, the next word of the current command.
void end_word(ParserState& state);

// Ends the command under way; the next command's after_pipe is `pipe`.
// Reports a redirection left without a target.
void end_command(ParserState& state, bool pipe);

// Reads the expansion that starts at the "$" at `dollar` (inside or outside
// double quotes) into the word under way; answers the position after it.
// When the expansion ends the parse, state.stopped is set.
std::size_t scan_expansion(ParserState& state, std::string_view chars, std::size_t dollar);

struct Parenthesised {
  std::string inner;  // text between the opening and the closing parenthesis
  std::size_t close;  // position of the closing parenthesis
};

// Finds the parenthesis closing the one just before `start`; none when unbalanced.
[[nodiscard]] std::optional<Parenthesised> scan_parenthesised(std::string_view chars, std::size_t start);

}  // namespace zephalt::permissions::command
