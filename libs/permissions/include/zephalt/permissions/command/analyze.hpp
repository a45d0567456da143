#pragma once
// The command analysis driver: walks a whole command line and records what it touches.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/base/text.hpp"
#include "zephalt/permissions/command/parser.hpp"

namespace zephalt::permissions {
struct CommandAnalysis;
}  // namespace zephalt::permissions

namespace zephalt::permissions::command {

// Deepest nesting analysed; a call at a greater depth is refused.
inline constexpr int kMaxDepth = 4;
// Longest command text analysed, in bytes.
inline constexpr std::size_t kMaxCommandBytes = 16384;

// Analyse a command line at a nesting depth. Answers the exact command text (the words joined
// with single spaces) when the line is one plain simple command whose words are certain.
// A folder change inside the line is undone when the call returns.
std::optional<std::string> analyze_command(CommandAnalysis& analysis, std::string_view text, int depth);

// Analyse one simple command; true when its words are exactly what will run.
bool analyze_simple_command(CommandAnalysis& analysis, const SimpleCommand& command, int depth);

// A NAME=VALUE word placed before a program. NAME+=VALUE and NAME[SUBSCRIPT]=VALUE count too.
void check_env_assignment(CommandAnalysis& analysis, const ShellWord& word);

// The parts of an assignment word: NAME=VALUE, NAME+=VALUE, NAME[SUBSCRIPT]=VALUE or
// NAME[SUBSCRIPT]+=VALUE.
struct Assignment {
  std::string_view name;
  std::optional<std::string_view> subscript;
  std::string_view value;
};
[[nodiscard]] std::optional<Assignment> parse_assignment(std::string_view text);

// A variable name given to a builtin that sets it (read, printf -v, mapfile, getopts, ...),
// judged like an assignment of an unknown value; a subscript is checked for code it can run.
void check_variable_name(CommandAnalysis& analysis, std::string_view name);

// A word of a builtin that takes variable names: a subscript holding a command substitution
// runs it, quoted or not. Answers whether the word was such a subscript.
bool check_subscript_word(CommandAnalysis& analysis, std::string_view text);

// Analyse a nested line as PowerShell (or not): script blocks and expressions are only read in
// PowerShell lines and on Windows.
std::optional<std::string> analyze_line_as(CommandAnalysis& analysis, std::string_view text, int depth,
                                           bool powershell);

using core::is_invisible_char;

}  // namespace zephalt::permissions::command
