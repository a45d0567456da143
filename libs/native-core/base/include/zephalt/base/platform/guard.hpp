#pragma once
// The guard between the host and a child's program: a small program of ours (zephalt-guard, built
// beside every executable that starts children) that starts the program and ends the program's
// whole tree when the program exits or the host dies. The guard is a fresh image, not a copy of
// the host: however large the host's memory, the guard keeps only its own few pages.
//
// The host starts the guard and the guard forks the program, so the program's tree hangs below a
// process of ours that outlives the host by the few milliseconds it takes to end the tree:
// - the guard is a child subreaper, so every orphan of the tree is re-parented to it and none can
//   slip away by leaving its process group or session;
// - it holds the read end of a pipe whose write end only the host holds: the end of the host
//   (SIGKILL, a crash, a lost display) closes it, and the guard ends the tree and exits;
// - the program gets the parent-death signal SIGKILL, so it also ends when the guard is killed;
// - when the program exits, the guard ends whatever the program left running and exits with the
//   program's exit code (a death by a signal as 128 + the signal).
//
// The guard starts in the program's working folder, with the program's environment and these
// descriptors: 0-2 the program's standard streams, 3 the lifeline, 4 the report. Its arguments are
// its name, kGuardToken, then the program's path and the rest of the program's arguments.
//
// A shell on a terminal is guarded by its session rather than its tree (kGuardShellToken): its
// standard streams are its terminal, which the shell takes as its controlling terminal in a session
// of its own, the session a tab's close ends. The guard ends every member of that session, whatever
// its process group and whatever signals it ignores, when the shell exits, when the host dies and
// when the host asks with SIGTERM (a tab closed); a program that left the session (a daemon the user
// started) is no member and is left alone, as it is when a tab closes. Its arguments are its name,
// kGuardShellToken, the shell's working folder, then the shell's path and arguments.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

namespace zephalt::core::platform {

inline constexpr const char* kGuardFileName = "zephalt-guard";
// The guard's second argument: a guard that doesn't know it (another version of this program)
// refuses to start, and the host sees a failed start.
inline constexpr const char* kGuardToken = "--zephalt-guard-1";
// The second argument of the guard of a shell on a terminal.
inline constexpr const char* kGuardShellToken = "--zephalt-guard-shell-1";
inline constexpr int kGuardLifelineFd = 3;
inline constexpr int kGuardReportFd = 4;

// The step at which the program could not start.
enum class GuardStep : int { Program = 0, Terminal = 1, Folder = 2 };

// What the guard writes to the host once the program started (error 0) or could not (error set, at
// `step`).
struct GuardReport {
  int error = 0;
  pid_t program = 0;
  GuardStep step = GuardStep::Program;
};

// ---- the host's side

// The read end of this process's lifeline; its write end stays open, unwritten, until the
// process ends. -1 when the pipe can't be made (errno set).
[[nodiscard]] int lifeline_read_end() noexcept;

// The guard program for an executable in `folder`: beside it, or in ../libexec/zephalt/ (an
// installed layout); nothing when neither is an executable file.
[[nodiscard]] std::optional<std::filesystem::path> guard_program_in(const std::filesystem::path& folder);

// What the host hands the guard.
struct GuardStart {
  char* const* argv = nullptr;        // the program's path first, then its arguments
  char* const* envp = nullptr;        // the program's environment (the guard runs with it too)
  const char* working_dir = nullptr;  // null: the host's
  int stdio[3] = {-1, -1, -1};        // the program's standard streams; -1: /dev/null
  int report = -1;                    // write end of the pipe the guard writes its GuardReport to
  // A shell on the terminal its standard streams are, guarded by its session. The folder is then
  // entered by the shell's process, so that a missing folder is told from a missing guard.
  bool shell = false;
};

// Starts the guard program found beside this executable (looked for until found once, then held
// open, so a later move or update of the files changes nothing for this process). The guard's
// process id, or the errno of the failure (ENOENT: no guard program, or no such working folder).
[[nodiscard]] std::expected<pid_t, int> start_guard(const GuardStart& start) noexcept;

}  // namespace zephalt::core::platform
