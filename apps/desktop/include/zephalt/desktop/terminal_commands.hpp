#pragma once
// Terminal tabs: the shells a tab can run, a workspace's tabs, the running ones, the active tab,
// opening, closing and restarting a tab. shells_list completes on the main thread; the six tab
// commands run on the worker pool and may block their thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <utility>

#include "zephalt/base/error.hpp"
#include "zephalt/core/terminals/tabs.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop {

inline constexpr std::uint16_t kMinTerminalSize = 2;
inline constexpr std::uint16_t kMaxTerminalSize = 1000;

// How long a close waits for the shell's end to be recorded.
struct CloseWait {
  std::chrono::milliseconds limit = core::kTerminalCloseWait;
};

// (cols, rows) unchanged, or "invalid_size" (Validation): "Terminal size must be between 2 and 1000
// columns and rows." — answered as it is, never logged.
[[nodiscard]] std::expected<std::pair<std::uint16_t, std::uint16_t>, core::IpcError> check_terminal_size(
    std::uint16_t cols, std::uint16_t rows);

// None: the detected shells [{"id", "name", "isDefault"}].
[[nodiscard]] CommandResult shells_list(AppState& state, const CommandCall& call);
// "workspaceId": the workspace's tabs by position.
[[nodiscard]] CommandResult terminal_list(AppState& state, const CommandCall& call);
// None: the tabs whose shell runs in this process, oldest start first.
[[nodiscard]] CommandResult terminals_running(AppState& state, const CommandCall& call);
// "workspaceId", "terminalId": null.
[[nodiscard]] CommandResult terminal_set_active(AppState& state, const CommandCall& call);
// "workspaceId", "shellId" (optional), "cols", "rows": the new tab's record.
[[nodiscard]] CommandResult terminal_create(AppState& state, const CommandCall& call);
// "terminalId": null once the tab is gone (for a live shell, after its end was recorded).
[[nodiscard]] CommandResult terminal_close(AppState& state, const CommandCall& call, CloseWait wait = {});
// "terminalId", "cols", "rows": the record (unchanged for a running tab).
[[nodiscard]] CommandResult terminal_restart(AppState& state, const CommandCall& call);

}  // namespace zephalt::desktop
