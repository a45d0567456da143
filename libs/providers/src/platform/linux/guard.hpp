#pragma once
// The guard between the host and a child's program: a forked copy of the host that starts the
// program and ends the program's whole tree when the program exits or the host dies.
//
// The host forks the guard and the guard forks the program, so the program's tree hangs below a
// process of ours that outlives the host by the few milliseconds it takes to end the tree:
// - the guard is a child subreaper, so every orphan of the tree is re-parented to it and none can
//   slip away by leaving its process group or session;
// - it holds the read end of a pipe whose write end only the host holds: the end of the host
//   (SIGKILL, a crash, a lost display) closes it, and the guard ends the tree and exits;
// - the program gets the parent-death signal SIGKILL, so it also ends when the guard is killed;
// - when the program exits, the guard ends whatever the program left running and exits with the
//   program's exit code (a death by a signal as 128 + the signal).
//
// The host is multi-threaded: between fork and exit the guard makes only system calls, on the
// stack, without the C library's locks.

#include <sys/types.h>

namespace zephalt::providers::platform {

// What the guard needs, prepared before the fork.
struct GuardPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: the host's
  int stdio[3] = {-1, -1, -1};        // the program's standard streams; -1: /dev/null
  int lifeline = -1;                  // read end of the host's lifeline pipe
  int report = -1;                    // write end: the guard writes a GuardReport, then closes it
};

// What the guard writes to the host once the program started (error 0) or could not (error set).
struct GuardReport {
  int error = 0;
  pid_t program = 0;
};

// The read end of this process's lifeline; its write end stays open, unwritten, until the
// process ends. -1 when the pipe can't be made (errno set).
[[nodiscard]] int lifeline_read_end() noexcept;

// The guard's body, run in the forked child. Never returns.
[[noreturn]] void run_guard(const GuardPlan& plan) noexcept;

}  // namespace zephalt::providers::platform
