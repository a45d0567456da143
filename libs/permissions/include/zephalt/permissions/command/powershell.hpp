#pragma once
// PowerShell options (where the code of a powershell/pwsh call is) and folder changes.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zephalt/permissions/command/parser.hpp"

namespace zephalt::permissions {
struct CommandAnalysis;
}  // namespace zephalt::permissions

namespace zephalt::permissions::command {

// Find and analyse the code a powershell, pwsh or powershell_ise call runs. `words` are the words
// after the program.
void check_powershell_options(CommandAnalysis& analysis, std::span<const ShellWord> words, bool after_pipe, int depth);

// The option name of a word ("-", or "/" when longer than one character without a further "/" or
// "\"): lower-cased with leading "-" and "/" removed. None for other words.
[[nodiscard]] std::optional<std::string> powershell_option_name(std::string_view word);

// Move the analysis's working folder for a folder change (cd, pushd, Set-Location, env -C,
// -WorkingDirectory). No target is a bare cd (the home folder).
void check_cd(CommandAnalysis& analysis, const ShellWord* target);

// Decode an encoded PowerShell command: base64 ("-" and "_" accepted for "+" and "/"; TAB, LF,
// CR and space ignored; "=" ends the data) of UTF-16LE text. None when a character is outside
// the alphabet, the byte count is odd or the UTF-16 is invalid.
[[nodiscard]] std::optional<std::string> decode_encoded_command(std::string_view text);

}  // namespace zephalt::permissions::command
