#pragma once
// The crash log: "crash.log" in the log folder, one line per fault that ends a thread's work:
// "<UTC timestamp with milliseconds> panic at <file>:<line>: <redacted message>\n", appended and
// flushed to disk, then an ERROR "app.panic" record (target zephalt_desktop_lib), then the fault
// goes on to whatever handled it before.
//
// Faults: panic() below; an exception that nothing caught (the terminate handler); every signal
// whose default action ends the process: those that dump a core (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS, SIGQUIT, SIGXCPU, SIGXFSZ) always, the others (SIGHUP, SIGINT,
// SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and
// the real-time signals) while nothing else handles or ignores them. Signals are handled on an
// alternate stack with async-signal-safe calls only: their line carries the fixed message "fatal
// signal <name>" and no record, since the logger may be what the fault broke. Nothing on these
// paths waits for the logger.

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace zephalt::desktop {

inline constexpr std::string_view kCrashLogName = "crash.log";

// Installs the handlers (the first call; a signal of the second kind above that has its default
// action again is covered by every call) and points them at `log_dir` (every call). The folder is
// not created here.
void install_crash_log(const std::filesystem::path& log_dir);

// Gives the calling thread an alternate signal stack, so a stack overflow still reaches the crash
// log; released when the thread ends. The installing thread gets one by install_crash_log.
void enable_crash_stack_on_this_thread();

// One crash line for a timestamp, a location ("file:line") and a message; the message is redacted.
[[nodiscard]] std::string crash_line(std::string_view timestamp, std::string_view location, std::string_view message);

// Writes the crash line and the "app.panic" record of a fault; the process goes on. Used where a
// task boundary catches what its body threw.
void report_fault(std::string_view location, std::string_view message) noexcept;

// Reports the fault at the caller's location and ends the process (abort, without a second line).
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace zephalt::desktop
