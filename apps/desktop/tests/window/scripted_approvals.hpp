#pragma once
// The test host's agent adapters: the built-in ones, except that a Claude Code session in one
// chosen folder is a scripted agent that asks to run a command and finishes its turn once the
// request is answered. It lets the real window show and answer an approval request, which the real
// program never hands to its host.
//
// The scripted turn, for each message sent: the tool use "Bash" (summary "Run npm install"), then
// an approval request for the command "npm install" in the session's folder. Approved: the tool
// runs and completes, the answer is "The packages are installed."; denied: the tool fails and the
// answer is "Nothing was installed.". Then the turn completes.
//
// A message "stream N" instead starts a turn that streams N answers as fast as the runtime takes
// them, each after a tool call of its own (requested, started, completed), then completes.

#include <filesystem>

#include "zephalt/providers/registry.hpp"

namespace zephalt::testing {

[[nodiscard]] providers::AdapterFactory adapters_with_scripted_approvals(providers::EnvSnapshot env,
                                                                         std::filesystem::path folder);

}  // namespace zephalt::testing
