#pragma once
// The program families of the command analysis. Each reads one program call (the program name,
// lower case, without folder or executable ending, and the words after it) and answers whether
// the program is its own; when it is, everything it found has been written into the analysis.
// `program_families()` (classify.hpp) asks them in this order: interpreters, shell builtins,
// destructive commands, file tools, git, package managers, network tools, service tools,
// credential tools, read-only commands.

#include <span>
#include <string>
#include <string_view>

#include "zephalt/permissions/command/classify.hpp"

namespace zephalt::permissions::command {

struct ShellWord;
using Words = std::span<const ShellWord>;

// Script interpreters and the Windows programs that run code on the system's behalf.
bool check_interpreter(CommandAnalysis& analysis, std::string_view program, Words words, bool after_pipe, int depth);
// Shell builtins that change folders or variables, or define and evaluate code.
bool check_shell_builtin(CommandAnalysis& analysis, std::string_view program, Words words, int depth);
// Deleting, erasing disks, system-wide changes, stopping programs, broad permissions, dd.
bool check_destructive(CommandAnalysis& analysis, std::string_view program, Words words);
// Copying, moving, creating and writing files, sed, archivers, patch.
bool check_file_tool(CommandAnalysis& analysis, std::string_view program, Words words);
// git and its subcommands.
bool check_git(CommandAnalysis& analysis, std::string_view program, Words words);
// Package runners, package managers and language toolchains.
bool check_package_manager(CommandAnalysis& analysis, std::string_view program, Words words);
// Download clients, remote shells and transfers, rsync, network diagnostics.
bool check_network_tool(CommandAnalysis& analysis, std::string_view program, Words words);
// Cloud, cluster, hosting, container, repository-hosting, payment and mail tools.
bool check_service_cli(CommandAnalysis& analysis, std::string_view program, Words words);
// Secret stores, encryption and key tools, credential dumpers, printenv.
bool check_credential_tool(CommandAnalysis& analysis, std::string_view program, Words words);
// Programs that only read or print information. `program_is_path`: the program word was a path.
bool check_read_only_command(CommandAnalysis& analysis, std::string_view program, Words words, bool program_is_path);

// The subcommand rules of the service tools; `positional` are the lower-cased positional words.
void check_service_subcommand(CommandAnalysis& analysis, std::string_view program, Words words,
                              std::span<const std::string> positional, bool secret_flag);

// Adds "package.install"; with the global flag also the outside scope and the global reason.
void mark_package_install(bool global, CommandAnalysis& analysis);

// Some word contains "secret", "token", "credential", "password", "access-key" or "keyvault", or
// equals "auth", "login", "kms" or "ssm".
[[nodiscard]] bool looks_secret_name(std::span<const std::string> words);
// The lower-cased name is on the list of sensitive variables (those that change which programs
// run, how they start or where they connect: path, ld_preload, git_ssh, http_proxy ...).
[[nodiscard]] bool is_sensitive_variable_name(std::string_view lowered_name);
// The list above, or a name beginning "ld_", "dyld_", "git_" or "npm_config_".
[[nodiscard]] bool is_sensitive_variable(std::string_view lowered_name);
// Some word, lower-cased, is a sensitive variable name.
[[nodiscard]] bool names_sensitive_variable(Words words);
// No words, or every word is a dash option.
[[nodiscard]] bool only_options(Words words);
// Some word is neither a dash option nor a NAME=VALUE assignment.
[[nodiscard]] bool has_plain_operand(Words words);

// The families as `program_families()` registers them.
bool interpreter_family(CommandAnalysis& analysis, const ProgramCall& call);
bool shell_builtin_family(CommandAnalysis& analysis, const ProgramCall& call);
bool destructive_family(CommandAnalysis& analysis, const ProgramCall& call);
bool file_tool_family(CommandAnalysis& analysis, const ProgramCall& call);
bool git_family(CommandAnalysis& analysis, const ProgramCall& call);
bool package_manager_family(CommandAnalysis& analysis, const ProgramCall& call);
bool network_tool_family(CommandAnalysis& analysis, const ProgramCall& call);
bool service_cli_family(CommandAnalysis& analysis, const ProgramCall& call);
bool credential_tool_family(CommandAnalysis& analysis, const ProgramCall& call);
bool read_only_command_family(CommandAnalysis& analysis, const ProgramCall& call);

}  // namespace zephalt::permissions::command
