// A stand-in for the coding agent, placed as "claude" on a test's PATH. It answers "--version" and
// "auth status" from CLAUDE_FAKE_VERSION and CLAUDE_FAKE_AUTH_EXIT (the session hands only
// CLAUDE_-prefixed names to the tool). In stream mode it appends what it saw to the file
// CLAUDE_FAKE_LOG ("argv <arg>", "cwd <folder>", "env <name>", "stdin <line>", "run stream" and
// "pid <its process id>" first)
// and runs the steps of the file CLAUDE_FAKE_SCRIPT, one a line:
//   init | init-receipt       system/init with the session id of the command line, without or
//                             with the interrupt capability
//   emit <line>               write the line to standard output
//   read                      wait for one input line (at the end of input: exit 0)
//   turn                      wait for one user line, then answer a text turn and its result
//   interrupt success|error|silent
//                             wait for an interrupt request and answer it so (or not at all)
//   big <bytes>               one line of that many bytes
//   big-result <bytes>        a result line of that many bytes
//   flood <lines> <bytes>     that many text deltas of that many bytes each, as fast as the output
//                             takes them; logs "flooded <n>" once the n-th is written, and
//                             "flood-waits <bytes>" each time it finds its output full after
//                             writing that many bytes of them
//   stderr <text>             write the text to standard error
//   close-stdout              close standard output and go on
//   wait-eof                  read input until it ends
//   sleep                     wait forever, reading nothing
//   orphan                    start a process that holds the output open and sleeps forever
//                             (logged as "orphan <pid>")
//   exit <code> | signal <n>  end so
// After the last step it waits for the end of its input, then exits 0.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::ofstream g_log;
std::string g_session_id = "00000000-0000-4000-8000-000000000000";

void log_line(const std::string& text) {
  if (!g_log.is_open()) return;
  g_log << text << '\n';
  g_log.flush();
}

void out_line(const std::string& text) {
  std::cout << text << '\n';
  std::cout.flush();
}

// One input line; false at the end of input.
bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  log_line("stdin " + line);
  return true;
}

[[noreturn]] void sleep_forever() {
  while (true) ::pause();
}

std::string json_member(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = line.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return line.substr(start, line.find('"', start) - start);
}

void init(bool receipt) {
  out_line(std::string(R"({"type":"system","subtype":"init","session_id":")") + g_session_id +
           R"(","model":"fake-model","capabilities":[)" + (receipt ? R"("interrupt_receipt_v1")" : "") + "]}");
}

void turn() {
  std::string line;
  if (!read_line(line)) std::exit(0);
  out_line(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1"}},"session_id":")" +
           g_session_id + "\"}");
  out_line(
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})");
  out_line(R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hi"}]}})");
  out_line(
      R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":3,"output_tokens":1},"total_cost_usd":0.0001})");
}

void answer_interrupt(const std::string& how) {
  std::string line;
  while (read_line(line)) {
    if (line.find("\"control_request\"") == std::string::npos) continue;
    const std::string id = json_member(line, "request_id");
    if (how == "success") {
      out_line(R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id + "\"}}");
    } else if (how == "error") {
      out_line(R"({"type":"control_response","response":{"subtype":"error","request_id":")" + id +
               R"(","error":"no"}})");
    }
    return;
  }
  std::exit(0);
}

void run_step(const std::string& step) {
  const auto space = step.find(' ');
  const std::string verb = step.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
  std::string line;
  if (verb == "init" || verb == "init-receipt") {
    init(verb == "init-receipt");
  } else if (verb == "emit") {
    out_line(rest);
  } else if (verb == "read") {
    if (!read_line(line)) std::exit(0);
  } else if (verb == "turn") {
    turn();
  } else if (verb == "interrupt") {
    answer_interrupt(rest);
  } else if (verb == "big") {
    out_line(std::string(std::strtoull(rest.c_str(), nullptr, 10), 'x'));
  } else if (verb == "big-result") {
    std::string result = R"({"type":"result","subtype":"success","is_error":false,"result":")";
    const std::size_t size = std::strtoull(rest.c_str(), nullptr, 10);
    result.resize(size - 2, 'x');
    out_line(result + "\"}");
  } else if (verb == "flood") {
    const std::size_t lines = std::strtoull(rest.c_str(), nullptr, 10);
    const std::string text(std::strtoull(rest.c_str() + rest.find(' '), nullptr, 10), 'x');
    const std::string delta =
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" + text +
        "\"}}}\n";
    // Written without blocking, so that a full pipe is seen and told before the wait for room.
    std::cout.flush();
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    for (std::size_t n = 1; n <= lines; ++n) {
      for (std::size_t done = 0; done < delta.size();) {
        const ssize_t wrote = ::write(STDOUT_FILENO, delta.data() + done, delta.size() - done);
        if (wrote > 0) {
          done += static_cast<std::size_t>(wrote);
          total += static_cast<std::size_t>(wrote);
        } else if (wrote < 0 && errno == EAGAIN) {
          log_line("flood-waits " + std::to_string(total));
          pollfd out{STDOUT_FILENO, POLLOUT, 0};
          ::poll(&out, 1, -1);
        } else if (wrote < 0 && errno != EINTR) {
          std::_Exit(1);
        }
      }
      log_line("flooded " + std::to_string(n));
    }
    ::fcntl(STDOUT_FILENO, F_SETFL, flags);
  } else if (verb == "stderr") {
    std::cerr << rest;
    std::cerr.flush();
  } else if (verb == "close-stdout") {
    std::cout.flush();
    ::close(1);
  } else if (verb == "wait-eof") {
    while (read_line(line)) {
    }
  } else if (verb == "sleep") {
    sleep_forever();
  } else if (verb == "orphan") {
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid == 0) sleep_forever();
    log_line("orphan " + std::to_string(pid));
  } else if (verb == "exit") {
    std::cout.flush();
    std::_Exit(std::atoi(rest.c_str()));
  } else if (verb == "signal") {
    std::cout.flush();
    ::raise(std::atoi(rest.c_str()));
    sleep_forever();
  } else if (!verb.empty()) {
    std::cerr << "unknown step " << verb << '\n';
    std::_Exit(2);
  }
}

const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--version") {
    out_line(env_or("CLAUDE_FAKE_VERSION", "2.1.328 (Claude Code)"));
    return 0;
  }
  if (args.size() >= 2 && args[0] == "auth" && args[1] == "status")
    return std::atoi(env_or("CLAUDE_FAKE_AUTH_EXIT", "0"));

  if (const char* log = std::getenv("CLAUDE_FAKE_LOG")) g_log.open(log, std::ios::app);
  log_line("run stream");
  log_line("pid " + std::to_string(::getpid()));
  for (std::size_t i = 0; i < args.size(); ++i) {
    log_line("argv " + args[i]);
    if ((args[i] == "--session-id" || args[i] == "--resume") && i + 1 < args.size()) g_session_id = args[i + 1];
  }
  char cwd[4096] = {};
  log_line(std::string("cwd ") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?"));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string pair = *entry;
    log_line("env " + pair.substr(0, pair.find('=')));
  }

  std::ifstream script(env_or("CLAUDE_FAKE_SCRIPT", "/nonexistent"));
  std::string step;
  while (std::getline(script, step)) run_step(step);
  std::string line;
  while (read_line(line)) {
  }
  return 0;
}
