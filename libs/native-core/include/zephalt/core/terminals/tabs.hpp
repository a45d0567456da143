#pragma once
// The operations on a workspace's terminal tabs as the page asks for them: listing, the running
// ones, the active tab, opening, closing and restarting a tab. Each takes the core runtime's
// connection lock itself and may block its thread (a close waits for the shell's end).
//
// Opening and restarting start the shell inside the transaction that marks the row started, commit,
// then register the session and publish "shell.started" before the lock is released. Closing a
// live shell stops it and waits, with no lock held, until the exit recording has deleted the row.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zephalt/base/error.hpp"
#include "zephalt/core/terminals.hpp"

namespace zephalt::core {

class CoreRuntime;

inline constexpr std::int64_t kMaxTerminalsPerWorkspace = 12;
inline constexpr std::size_t kMaxShellIdLength = 32;
// How long a close waits for the shell's end to be recorded.
inline constexpr std::chrono::milliseconds kTerminalCloseWait{5000};

// The workspace's tabs by position (empty for an unknown workspace). Errors: "invalid_id".
[[nodiscard]] Result<std::vector<TerminalRecord>> list_terminals(CoreRuntime& core, std::string_view workspace_id);

// The tabs whose shell runs in this process and has not exited, oldest start first.
[[nodiscard]] Result<std::vector<TerminalRecord>> running_terminals(CoreRuntime& core);

// Makes the terminal the workspace's active tab; records no event. Errors: "invalid_id";
// "not_found" "That terminal no longer exists." when there is no such workspace, no such terminal,
// or the terminal belongs to another workspace.
[[nodiscard]] Status set_active_terminal(CoreRuntime& core, std::string_view workspace_id,
                                         std::string_view terminal_id);

// A new tab in the workspace running the requested shell (none: the default one), made the
// workspace's active tab; logs INFO "terminal.created". The size is already checked.
// Errors: "invalid_id"; "invalid_shell" (an id that is empty, longer than 32 bytes or not made of
// ASCII letters, digits and '-'); "shell_unavailable"; "not_found" (workspace); "folder_not_found";
// "too_many_terminals" (12 rows, ended tabs included); "terminal_start_failed"; database errors.
[[nodiscard]] Result<TerminalRecord> create_terminal(CoreRuntime& core, std::string_view workspace_id,
                                                     std::optional<std::string_view> shell_id, std::uint16_t cols,
                                                     std::uint16_t rows);

// Removes the tab. A live shell is stopped and the close waits (at most `wait`) until its end is
// recorded as closed by the user; when it does not end in time the row is deleted at once with WARN
// "terminal.close_timeout", and the shell's later end still finds the mark. A tab without a live
// shell is deleted at once without an event. Errors: "invalid_id"; "not_found"; the error of an
// end whose recording failed (the tab then stays); database errors.
[[nodiscard]] Status close_terminal(CoreRuntime& core, std::string_view terminal_id,
                                    std::chrono::milliseconds wait = kTerminalCloseWait);

// Starts the tab's shell again, with the shell it was created with, in a new run; a running tab is
// answered unchanged and nothing is started. Logs INFO "terminal.restarted" for a new run.
// Errors: "invalid_id"; "not_found" (terminal or workspace); "folder_not_found";
// "shell_unavailable"; "terminal_start_failed"; database errors.
[[nodiscard]] Result<TerminalRecord> restart_terminal(CoreRuntime& core, std::string_view terminal_id,
                                                      std::uint16_t cols, std::uint16_t rows);

// Resizes the live shell of the tab; nothing for a tab without one. Errors: "invalid_id";
// Terminal "terminal_resize_failed" "The terminal couldn't be resized." (the PtyError as cause).
[[nodiscard]] Status resize_terminal(TerminalRegistry& registry, std::string_view terminal_id, std::uint16_t cols,
                                     std::uint16_t rows);

// Subscribes an output attachment to the tab's live shell and registers it under a new attachment
// id; none when the tab has no live shell.
[[nodiscard]] std::optional<std::uint64_t> attach_terminal_output(TerminalRegistry& registry,
                                                                  std::string_view terminal_id,
                                                                  pty::PtyOutputCallback on_output,
                                                                  pty::PtySnapshotStep snapshot);

}  // namespace zephalt::core
