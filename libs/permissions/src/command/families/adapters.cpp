// The families as the program classification calls them.

#include "support.hpp"

namespace zephalt::permissions::command {

// program_is_path comes before depth here. A bool and an int convert to each other silently, so
// swapped arguments would still compile.
bool read_only_command(CommandAnalysis& a, std::string_view program, Words words, bool program_is_path, int depth);

// Each adapter unpacks the shared ProgramCall into the arguments its check takes and hands back
// the answer unchanged, where true ends the search. This is the one adapter that passes on
// after_pipe.
bool interpreter_family(CommandAnalysis& a, const ProgramCall& c) {
  return check_interpreter(a, c.program, c.args, c.after_pipe, c.depth);
}
bool shell_builtin_family(CommandAnalysis& a, const ProgramCall& c) {
  return check_shell_builtin(a, c.program, c.args, c.depth);
}
bool destructive_family(CommandAnalysis& a, const ProgramCall& c) { return check_destructive(a, c.program, c.args); }
bool file_tool_family(CommandAnalysis& a, const ProgramCall& c) { return check_file_tool(a, c.program, c.args); }
bool git_family(CommandAnalysis& a, const ProgramCall& c) { return check_git(a, c.program, c.args); }
bool package_manager_family(CommandAnalysis& a, const ProgramCall& c) {
  return check_package_manager(a, c.program, c.args);
}
bool network_tool_family(CommandAnalysis& a, const ProgramCall& c) { return check_network_tool(a, c.program, c.args); }
bool service_cli_family(CommandAnalysis& a, const ProgramCall& c) { return check_service_cli(a, c.program, c.args); }
bool credential_tool_family(CommandAnalysis& a, const ProgramCall& c) {
  return check_credential_tool(a, c.program, c.args);
}
// The only family told whether the program was given by a path. Such a call gets this far only for
// a program directly in a system folder, since classify_program settles other paths itself.
bool read_only_command_family(CommandAnalysis& a, const ProgramCall& c) {
  return read_only_command(a, c.program, c.args, c.program_is_path, c.depth);
}

}  // namespace zephalt::permissions::command
