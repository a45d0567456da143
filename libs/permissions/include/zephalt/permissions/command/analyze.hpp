#pragma once
// The command analysis driver: walks a whole command line and records what it touches.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

// A NAME=VALUE word placed before a program.
void check_env_assignment(CommandAnalysis& analysis, const ShellWord& word);

// U+00AD, U+200B-U+200F, U+202A-U+202E, U+2066-U+2069, U+FEFF.
[[nodiscard]] bool is_invisible_char(char32_t c);

}  // namespace zephalt::permissions::command
