#include "zephalt/desktop/crash_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "zephalt/base/log.hpp"
#include "zephalt/base/redact.hpp"
#include "zephalt/base/time.hpp"

namespace zephalt::desktop {
namespace {

constexpr std::string_view kTarget = "zephalt_desktop_lib";
// The signals whose default action ends the process, with their names. A fault (the default
// action dumps a core) gets its handler whatever handled it before, and the handler hands the
// signal on to that. Any other gets one only while it has its default action: one the process (or
// a library in it) handles or ignores, such as the requests to terminate that end the event loop,
// stays as it is. The real-time signals are added at installation.
struct FatalSignal {
  int number;
  const char* name;
  bool fault;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", true},      {SIGBUS, "SIGBUS", true},    {SIGFPE, "SIGFPE", true},
    {SIGILL, "SIGILL", true},        {SIGABRT, "SIGABRT", true},  {SIGTRAP, "SIGTRAP", true},
    {SIGSYS, "SIGSYS", true},        {SIGQUIT, "SIGQUIT", true},  {SIGXCPU, "SIGXCPU", true},
    {SIGXFSZ, "SIGXFSZ", true},      {SIGHUP, "SIGHUP", false},   {SIGINT, "SIGINT", false},
    {SIGTERM, "SIGTERM", false},     {SIGPIPE, "SIGPIPE", false}, {SIGALRM, "SIGALRM", false},
    {SIGUSR1, "SIGUSR1", false},     {SIGUSR2, "SIGUSR2", false}, {SIGVTALRM, "SIGVTALRM", false},
    {SIGPROF, "SIGPROF", false},     {SIGIO, "SIGIO", false},     {SIGPWR, "SIGPWR", false},
    {SIGSTKFLT, "SIGSTKFLT", false},
};

// The crash log's path, written before the handlers can read it; a signal handler only reads it.
std::array<char, PATH_MAX + 16> g_path{};
std::atomic<bool> g_path_set{false};
// Set once a line for the fault that ends the process was written, so the abort that follows a
// panic or an uncaught exception does not add a second one.
std::atomic<bool> g_final_line_written{false};
// What handled each signal before, by signal number.
std::array<struct sigaction, NSIG> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_installed;

// Writes all of `bytes` (repeating partial writes); stops at a write that makes no progress.
void write_all(int fd, const char* bytes, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Appends one line to the crash log and flushes it to disk; failures are ignored.
void append_line(const char* line, std::size_t size) noexcept {
  if (!g_path_set.load(std::memory_order_acquire)) return;
  const int fd = ::open(g_path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, line, size);
  ::fsync(fd);
  ::close(fd);
}

// ---- the signal path: async-signal-safe calls and arithmetic only, no allocation, no locks.

// Appends `value` as decimal digits, zero-padded to `width`.
char* put_number(char* out, long long value, int width) noexcept {
  char digits[24];
  int n = 0;
  unsigned long long v = value < 0 ? 0ULL : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 20);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) noexcept {
  while (*text != '\0') *out++ = *text++;
  return out;
}

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ". The shared timestamp formatter allocates,
// which a signal handler may not; this is the same form from clock_gettime and day arithmetic.
char* put_timestamp(char* out) noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec;
  long long days = seconds / 86400;
  const long long in_day = seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const long long era = days / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out = put_number(out, year, 4);
  *out++ = '-';
  out = put_number(out, month, 2);
  *out++ = '-';
  out = put_number(out, day, 2);
  *out++ = 'T';
  out = put_number(out, in_day / 3600, 2);
  *out++ = ':';
  out = put_number(out, in_day / 60 % 60, 2);
  *out++ = ':';
  out = put_number(out, in_day % 60, 2);
  *out++ = '.';
  out = put_number(out, now.tv_nsec / 1'000'000, 3);
  *out++ = 'Z';
  return out;
}

// The signal's name; "SIGRTMIN+<n>" for a real-time signal.
char* put_signal_name(char* out, int signal_number) noexcept {
  for (const FatalSignal& known : kFatalSignals) {
    if (known.number == signal_number) return put_text(out, known.name);
  }
  if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) {
    out = put_text(out, "SIGRTMIN+");
    return put_number(out, signal_number - SIGRTMIN, 1);
  }
  out = put_text(out, "signal ");
  return put_number(out, signal_number, 1);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*);

// The crash handler's action: on its own stack, once (the default action is back while it runs).
struct sigaction crash_action() noexcept {
  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  return action;
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  // A signal that the process ignored before the crash handler came, sent to it (kill, raise) rather
  // than raised by a fault, is still ignored: the process goes on, so there is no line to write, and
  // the handler stays for what may come. abort() ends the process whatever SIGABRT's action.
  if (signal_number > 0 && signal_number < NSIG && signal_number != SIGABRT && info != nullptr && info->si_code <= 0 &&
      (g_previous[signal_number].sa_flags & SA_SIGINFO) == 0 && g_previous[signal_number].sa_handler == SIG_IGN) {
    const struct sigaction action = crash_action();
    ::sigaction(signal_number, &action, nullptr);
    errno = saved_errno;
    return;
  }
  if (!g_final_line_written.exchange(true)) {
    char line[128];
    char* out = put_timestamp(line);
    out = put_text(out, " panic at unknown:0: fatal signal ");
    out = put_signal_name(out, signal_number);
    *out++ = '\n';
    append_line(line, static_cast<std::size_t>(out - line));
  }
  // Hand the signal to what handled it before (the default ends the process) and raise it again.
  if (signal_number > 0 && signal_number < NSIG) ::sigaction(signal_number, &g_previous[signal_number], nullptr);
  errno = saved_errno;
  ::raise(signal_number);
}

// ---- the panic and terminate paths

void write_fault(std::string_view location, std::string_view message) noexcept {
  try {
    const std::string redacted = core::redact(std::string(message));
    const std::string line = crash_line(core::now_timestamp(), location, message);
    append_line(line.data(), line.size());
    // Never waits: this thread may be the one holding the logger's lock.
    core::log::try_emit(core::log::Level::Error, kTarget, "app.panic",
                        {{"location", std::string(location)}, {"message", redacted}});
  } catch (...) {
    // Out of memory while reporting: the previous handler still reports the fault.
  }
}

// The message of the exception in flight: its what() for a standard exception or a text thrown
// as such, empty for anything else.
std::string current_exception_message() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return {};
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text == nullptr ? std::string() : std::string(text);
  } catch (...) {
    return {};
  }
}

[[noreturn]] void on_terminate() {
  if (!g_final_line_written.exchange(true)) write_fault("unknown:0", current_exception_message());
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

struct AltStack {
  std::unique_ptr<char[]> memory;
  AltStack() {
    const std::size_t size = std::max<std::size_t>(SIGSTKSZ, 64 * 1024);
    memory = std::make_unique<char[]>(size);
    stack_t stack{};
    stack.ss_sp = memory.get();
    stack.ss_size = size;
    ::sigaltstack(&stack, nullptr);
  }
  ~AltStack() {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
};

// Installs the crash handler for one signal: always, or only while the signal has its default action.
void install_handler(int signal_number, bool only_over_default) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return;
  if (only_over_default && ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)) return;
  const struct sigaction action = crash_action();
  ::sigaction(signal_number, &action, &g_previous[signal_number]);
}

}  // namespace

std::string crash_line(std::string_view timestamp, std::string_view location, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + location.size() + message.size() + 16);
  line.append(timestamp).append(" panic at ").append(location).append(": ");
  line.append(core::redact(std::string(message)));
  line.push_back('\n');
  return line;
}

void enable_crash_stack_on_this_thread() {
  thread_local std::unique_ptr<AltStack> stack;
  if (!stack) stack = std::make_unique<AltStack>();
}

void install_crash_log(const std::filesystem::path& log_dir) {
  const std::string path = (log_dir / kCrashLogName).string();
  if (path.size() < g_path.size()) {
    g_path_set.store(false, std::memory_order_release);
    std::memcpy(g_path.data(), path.c_str(), path.size() + 1);
    g_path_set.store(true, std::memory_order_release);
  }
  std::call_once(g_installed, [] {
    enable_crash_stack_on_this_thread();
    g_previous_terminate = std::set_terminate(&on_terminate);
    for (const FatalSignal& known : kFatalSignals) {
      if (known.fault) install_handler(known.number, false);
    }
  });
  // A signal that has its default action again (or for the first time) is covered by every call.
  for (const FatalSignal& known : kFatalSignals) {
    if (!known.fault) install_handler(known.number, true);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) install_handler(signal_number, true);
}

void report_fault(std::string_view location, std::string_view message) noexcept { write_fault(location, message); }

void panic(std::string_view message, std::source_location where) {
  if (!g_final_line_written.exchange(true)) {
    write_fault(std::string(where.file_name()) + ":" + std::to_string(where.line()), message);
  }
  std::abort();
}

}  // namespace zephalt::desktop
