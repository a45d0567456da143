// The registration list of the program families, in the order they are asked.

#include "zephalt/permissions/command/families.hpp"
#include "zephalt/permissions/command/classify.hpp"

namespace zephalt::permissions::command {

// The order is part of the result: classify_program stops at the first family that returns true,
// so a program known to two families is judged by the earlier one. The read-only family comes last
// and sees only what the others declined.
std::span<const ProgramFamily> program_families() {
  // Static storage keeps the returned span valid after the call.
  static constexpr ProgramFamily kFamilies[] = {
      {FamilyKind::Interpreter, &interpreter_family},
      {FamilyKind::ShellBuiltin, &shell_builtin_family},
      {FamilyKind::Destructive, &destructive_family},
      {FamilyKind::FileTool, &file_tool_family},
      {FamilyKind::Git, &git_family},
      {FamilyKind::PackageManager, &package_manager_family},
      {FamilyKind::NetworkTool, &network_tool_family},
      {FamilyKind::ServiceCli, &service_cli_family},
      {FamilyKind::CredentialTool, &credential_tool_family},
      {FamilyKind::ReadOnlyCommand, &read_only_command_family},
  };
  return kFamilies;
}

}  // namespace zephalt::permissions::command
