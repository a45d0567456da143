#include <gtest/gtest.h>

#include "zephalt/core/terminals/pick_shell.hpp"

namespace zephalt::core::terminals {
namespace {

std::vector<pty::ShellInfo> detected() {
  std::vector<pty::ShellInfo> shells{
      {"zsh", "Zsh", "/usr/bin/zsh", {}},
      {"bash", "Bash", "/usr/bin/bash", {}},
      {"pwsh", "PowerShell 7", "/opt/microsoft/powershell/7/pwsh", {"-NoLogo"}},
  };
  shells[0].is_default = true;
  return shells;
}

void expect_unavailable(const Result<pty::ShellInfo>& picked) {
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().category(), ErrorKind::Terminal);
  EXPECT_EQ(picked.error().code(), "shell_unavailable");
  EXPECT_EQ(picked.error().message(), "That shell isn't available on this computer.");
  EXPECT_FALSE(picked.error().is_retryable());
}

TEST(PickShell, DefaultOrExactId) {
  const auto shells = detected();
  EXPECT_EQ(pick_shell(shells, std::nullopt).value(), shells[0]);
  EXPECT_EQ(pick_shell(shells, "pwsh").value(), shells[2]);
  expect_unavailable(pick_shell(shells, "PWSH"));
  expect_unavailable(pick_shell(shells, "Bash"));
  expect_unavailable(pick_shell(shells, "fish"));
  expect_unavailable(pick_shell(shells, ""));
}

TEST(PickShell, UnmarkedListGivesTheFirstEntry) {
  auto shells = detected();
  shells[0].is_default = false;
  shells[1].is_default = true;
  EXPECT_EQ(pick_shell(shells, std::nullopt).value().id, "bash");
  shells[1].is_default = false;
  EXPECT_EQ(pick_shell(shells, std::nullopt).value().id, "zsh");
}

TEST(PickShell, NoShellAtAll) {
  expect_unavailable(pick_shell({}, std::nullopt));
  expect_unavailable(pick_shell({}, "bash"));
}

}  // namespace
}  // namespace zephalt::core::terminals
