// The registration list of the program families, in the order they are asked.

#include "zephalt/permissions/command/classify.hpp"

namespace zephalt::permissions::command {

std::span<const ProgramFamily> program_families() {
  // No family is registered yet: every program is unknown and judged as running code.
  return {};
}

}  // namespace zephalt::permissions::command
