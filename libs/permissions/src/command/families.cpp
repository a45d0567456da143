// The registration list of the program families, in the order they are asked.

#include "zephalt/permissions/command/classify.hpp"
#include "zephalt/permissions/command/families.hpp"

namespace zephalt::permissions::command {

std::span<const ProgramFamily> program_families() {
  static constexpr ProgramFamily kFamilies[] = {
      {FamilyKind::interpreter, &interpreter_family},
      {FamilyKind::shell_builtin, &shell_builtin_family},
      {FamilyKind::destructive, &destructive_family},
      {FamilyKind::file_tool, &file_tool_family},
      {FamilyKind::git, &git_family},
      {FamilyKind::package_manager, &package_manager_family},
      {FamilyKind::network_tool, &network_tool_family},
      {FamilyKind::service_cli, &service_cli_family},
      {FamilyKind::credential_tool, &credential_tool_family},
      {FamilyKind::read_only_command, &read_only_command_family},
  };
  return kFamilies;
}

}  // namespace zephalt::permissions::command
