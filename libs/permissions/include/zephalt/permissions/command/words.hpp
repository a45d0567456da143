#pragma once
// Word and option helpers: one answer each to "is this word an option, an operand, a path, a URL
// or an assignment", and the two argument walkers that feed the path and URL rules.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/base/text.hpp"
#include "zephalt/permissions/command/parser.hpp"
#include "zephalt/permissions/command/paths.hpp"
#include "zephalt/permissions/file_system.hpp"

namespace zephalt::permissions {
struct CommandAnalysis;
}  // namespace zephalt::permissions

namespace zephalt::permissions::command {

// A word built outside the parser (for example from an action's argument list).
[[nodiscard]] ShellWord make_word(std::string_view text);

// Starts with "-" and is longer than one character.
[[nodiscard]] bool is_dash_option(std::string_view text);
// Holds "://".
[[nodiscard]] bool is_url_word(std::string_view text);
[[nodiscard]] bool looks_like_path(std::string_view text);
void retain_path_operands(std::vector<ShellWord>& words);
// "/" followed by 1 to 12 bytes without "/", "\" or ".", the first an ASCII letter or "?".
[[nodiscard]] bool is_slash_option(std::string_view text);
// Whether the program takes Windows slash options ("/x"): only on Windows, and only the
// Windows-only programs move, ren, copy, xcopy, robocopy, rd, del, erase, md, mklink, findstr,
// type, fc, dir, icacls, cacls, attrib and takeown. Everywhere else "/x" is a path.
[[nodiscard]] bool takes_slash_options(std::string_view program, PathPlatform platform);
// Neither a dash option nor a slash option. Only for programs that take slash options; others
// use `is_operand_word(false, ...)`.
[[nodiscard]] bool is_plain_operand(std::string_view text);
// Not a dash option; when `slash_options` is set also not a slash option.
[[nodiscard]] bool is_operand_word(bool slash_options, std::string_view text);
// Position of the "=" of a NAME=VALUE word.
[[nodiscard]] std::optional<std::size_t> split_assignment(std::string_view text);

// Words in order, stopping for good at the first word that starts with "-" or is a lone "(" or
// "!".
[[nodiscard]] std::vector<const ShellWord*> operands_until_option(std::span<const ShellWord> words);
// The words that are not dash options, after skipping `skip` of them.
[[nodiscard]] std::vector<const ShellWord*> positional_words(std::span<const ShellWord> words, std::size_t skip = 0);
// The words that are not "-o", "/o" or "--output" (ASCII case-insensitive).
[[nodiscard]] std::vector<const ShellWord*> skip_output_flags(std::span<const ShellWord> words);

// Check every path-like argument of a command (URLs through the URL rule).
void check_path_arguments(CommandAnalysis& analysis, std::span<const ShellWord> words, PathAccess access);
// Check the operands of a command as paths; answers how many were checked as paths.
std::size_t check_operands(CommandAnalysis& analysis, std::span<const ShellWord> words, PathAccess access,
                           bool slash_options);

// True when there is at least one argument and every argument, ASCII-lower-cased, is one of
// "-v", "-h", "-?", "/?", "help", "--help", "version", "-version", "--version".
[[nodiscard]] bool only_help_or_version(std::span<const ShellWord> words);

using core::ascii_lower;

}  // namespace zephalt::permissions::command
