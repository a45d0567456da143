// An agent's output while the database can't take it. Without arguments: the peak memory of one
// agent that floods its thread (streamed deltas and completed messages, as fast as it can) while
// another connection holds the database for a while, next to the same run on a free database;
// each run in a process of its own, so each has its own peak. The difference between the two is
// what the queue between the agent and the database held, which its bound limits.
// Usage: bench_thread_outage [messages (default 2000)] [seconds held (default 3)]
//        bench_thread_outage --agent [messages (default 200000)] [seconds held (default 30)]
//        bench_thread_outage --stream <data folder> full|lock [seconds]
//        bench_thread_outage --control interrupt|stop [seconds held (default 40)] [creates (default 3)]
// With --agent the messages come from an agent program (this one, started as "claude" on a PATH of
// its own) through its output pipe and the Claude Code session that reads it: what the reading of
// the pipe held adds to the queue's part.
// The second form streams 600 messages at 50 per second, each its own turn, with the folder's
// file system filled (full) or the database held by another connection (lock) for the seconds
// (5 and 15 by default) from the 100th message, then prints what the thread stored. Give it a
// folder on a small file system of its own (a size-limited tmpfs) for "full".
// --control runs an agent program that floods its thread (its pipe stays full while the database is
// held, and it never reads its input meanwhile, so it can't confirm an interrupt), holds the
// database for the seconds and, 5 s into the hold, asks the thread to interrupt or stop; before a
// stop, that many thread creates are started beside it, each waiting for the database. It prints
// when the answer came, when the agent program ended and when the thread's view said interrupted,
// each from the ask.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zephalt/base/ids.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/providers/claude/session.hpp"
#include "zephalt/threads/commands.hpp"

#include "thread_bed.hpp"

using namespace zephalt;
using Clock = std::chrono::steady_clock;
namespace ev = providers::event;

namespace {

constexpr int kDeltas = 10;
constexpr std::size_t kDeltaBytes = 1024;

void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "bench_thread_outage: %s: %s\n", what, detail.c_str());
  std::exit(1);
}

template <typename T>
T check(core::Result<T> result, const char* what) {
  if (!result) die(what, result.error().full_text());
  return std::move(*result);
}

using bench::AllowGate;
using bench::BenchProvider;
using bench::OneWorkspace;

// A thread with a running agent on a core in the folder; the agent's events go through the sink.
struct Bed {
  std::shared_ptr<core::CoreRuntime> core;
  std::shared_ptr<BenchProvider> provider = std::make_shared<BenchProvider>();
  std::shared_ptr<threads::ThreadRuntime> runtime;
  std::string thread_id;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;

  // An agent provider given runs the thread's agent instead of the bench's sink.
  explicit Bed(const std::filesystem::path& folder, std::shared_ptr<providers::AgentProvider> agent = nullptr) {
    if (auto made = core::create_data_dir(folder); !made) die("data folder", made.error().full_text());
    core = check(core::start_core(folder, "0.0.0-bench", core::ReleaseChannel::Beta), "core");
    auto workspaces = std::make_shared<OneWorkspace>();
    if (agent) workspaces->workspace.root = folder;
    auto providers = std::make_shared<threads::ProviderMap>();
    providers->insert("claude-code", threads::ProviderEntry{std::nullopt, std::nullopt,
                                                            agent ? std::move(agent) : provider, "Claude Code"});
    runtime = threads::ThreadRuntime::make(core, providers, workspaces, std::make_shared<AllowGate>());
    threads::CreateThreadRequest request;
    request.provider_id = "claude-code";
    request.workspace_id = workspaces->workspace.id;
    request.prompt = "Bench";
    thread_id = check(threads::create_thread(*runtime, request), "create").id;
    // The worker streams a message's completion after it was stored (or its write failed).
    (void)runtime->add_stream_subscriber(thread_id, [this](const providers::ThreadEvent& event) {
      if (auto* m = event.get_if<ev::MessageCompleted>(); m && m->message_id == "end") {
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
      }
      return true;
    });
  }
  providers::EventSink& sink() const { return *provider->sink_; }
  void wait_for_end(bool sent_by_agent = false) {
    if (!sent_by_agent) {
      sink().emit(ev::MessageDelta{"end", "."});
      sink().emit(ev::MessageCompleted{"end", ""});
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
  std::int64_t number(const std::string& sql) const {
    auto db = core->lock_db();
    return check(db->query_one(sql, {thread_id}, [](const core::Row& row) { return row.int64(0); }), "query");
  }
  std::string text(const std::string& sql) const {
    auto db = core->lock_db();
    auto value =
        check(db->query_one(sql, {thread_id}, [](const core::Row& row) { return row.optional_text(0); }), "query");
    return value.value_or("(none)");
  }
};

// Another program's connection that holds the database from begin() to end().
class Holder {
 public:
  explicit Holder(const std::filesystem::path& database) {
    if (sqlite3_open(database.c_str(), &db_) != SQLITE_OK) die("holder", sqlite3_errmsg(db_));
    // The app may be writing just then: the hold begins once that write is done.
    sqlite3_busy_timeout(db_, 20'000);
  }
  ~Holder() { sqlite3_close(db_); }
  void begin() { run("BEGIN EXCLUSIVE"); }
  void end() { run("COMMIT"); }

 private:
  void run(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
};

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The shape of the agent's messages: a start, streamed deltas and the completed text.
constexpr int kAgentDeltas = 2;
constexpr std::size_t kAgentDeltaBytes = 100;

// The output lines of one message of the agent.
std::string agent_message(const std::string& id) {
  std::string lines = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + id + "\"}}}\n";
  for (int d = 0; d < kAgentDeltas; ++d) {
    lines += R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
             std::string(kAgentDeltaBytes, 'x') + "\"}}}\n";
  }
  return lines + R"({"type":"assistant","message":{"id":")" + id + R"(","content":[{"type":"text","text":")" +
         std::string(kAgentDeltas * kAgentDeltaBytes, 'x') + "\"}]}}\n";
}

// The agent program of --agent, started as "claude": answers its detection's checks; in a session
// it announces itself, takes the first message, waits until the file CLAUDE_BENCH_GO exists, then
// writes CLAUDE_BENCH_MESSAGES messages and a last one, "end", as fast as its output takes them, and
// waits for the end of its input.
int agent(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--version") {
    std::puts("2.1.328 (Claude Code)");
    return 0;
  }
  if (!args.empty() && args[0] == "auth") return 0;
  std::string session_id = "00000000-0000-4000-8000-000000000000";
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--session-id") session_id = args[i + 1];
  }
  std::ios::sync_with_stdio(false);
  const bool receipt = std::getenv("CLAUDE_BENCH_RECEIPT") != nullptr;
  std::cout << R"({"type":"system","subtype":"init","session_id":")" << session_id
            << R"(","model":"bench-model","capabilities":[)" << (receipt ? R"("interrupt_receipt_v1")" : "") << "]}"
            << '\n'
            << std::flush;
  if (const char* pid_file = std::getenv("CLAUDE_BENCH_PID")) std::ofstream(pid_file) << ::getpid() << '\n';
  std::string line;
  if (!std::getline(std::cin, line)) return 0;
  const std::filesystem::path go = std::getenv("CLAUDE_BENCH_GO");
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int messages = std::atoi(std::getenv("CLAUDE_BENCH_MESSAGES"));
  for (int m = 0; m <= messages; ++m) std::cout << agent_message(m < messages ? "m" + std::to_string(m) : "end");
  std::cout << R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":1,"output_tokens":1}})"
            << '\n'
            << std::flush;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

// The agent program for a flood in `folder`: this program as "claude" on a PATH of its own, which
// starts flooding once `go` exists.
// With `receipt` the agent announces that it confirms interrupts and writes its process id to the
// file "pid" of the folder.
std::shared_ptr<providers::AgentProvider> flooding_agent(const std::filesystem::path& folder,
                                                         const std::filesystem::path& go, int messages,
                                                         bool receipt = false) {
  std::filesystem::create_directories(folder / "bin");
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), folder / "bin" / "claude");
  providers::EnvSnapshot env;
  env.vars = {{"PATH", (folder / "bin").string()},
              {"HOME", folder.string()},
              {"CLAUDE_BENCH_GO", go.string()},
              {"CLAUDE_BENCH_MESSAGES", std::to_string(messages)}};
  if (receipt) {
    env.vars.emplace_back("CLAUDE_BENCH_RECEIPT", "1");
    env.vars.emplace_back("CLAUDE_BENCH_PID", (folder / "pid").string());
  }
  return std::make_shared<providers::claude::ClaudeCodeProvider>(std::move(env));
}

// Whether the process no longer runs (gone, or ended and not yet reaped).
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An interrupt or a stop of a flooding agent 5 s into a hold of the database (see the top).
int control(bool interrupt, int hold_seconds, int creates) {
  constexpr auto kAskAt = std::chrono::seconds(5);
  const auto folder = std::filesystem::temp_directory_path() / ("zephalt-bench-control-" + core::new_id());
  const std::filesystem::path agent_folder = folder.string() + "-agent";
  const auto go = agent_folder / "go";
  {
    Bed bed(folder, flooding_agent(agent_folder, go, 100'000'000, true));
    Holder holder(bed.core->config().database_path);
    std::ofstream{go};
    long pid = 0;
    while (pid == 0) {
      std::ifstream(agent_folder / "pid") >> pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The agent streams on a free database for a moment, then another program takes it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    holder.begin();
    const auto held_at = Clock::now();
    std::thread release([&] {
      std::this_thread::sleep_until(held_at + std::chrono::seconds(hold_seconds));
      holder.end();
    });
    std::this_thread::sleep_until(held_at + kAskAt - std::chrono::milliseconds(200));
    std::vector<std::thread> creating;
    for (int i = 0; i < (interrupt ? 0 : creates); ++i) {
      creating.emplace_back([&] {
        threads::CreateThreadRequest request;
        request.provider_id = "claude-code";
        request.workspace_id = core::new_id();  // the bench has one workspace, whatever the id
        request.prompt = "Bench";
        (void)threads::create_thread(*bed.runtime, request);
      });
    }
    std::this_thread::sleep_until(held_at + kAskAt);
    const auto asked = Clock::now();
    std::atomic<bool> answered{false};
    double answer_at = -1;
    double ended_at = -1;
    std::string answer_status;
    std::thread asking([&] {
      auto answer = interrupt ? threads::interrupt_thread(*bed.runtime, bed.thread_id)
                              : threads::stop_thread(*bed.runtime, bed.thread_id);
      answer_at = since(asked);
      answer_status = answer ? std::string(core::enum_name(answer->status)) : answer.error().full_text();
      answered = true;
    });
    while (!answered || ended_at < 0) {
      if (ended_at < 0 && process_ended(pid)) ended_at = since(asked);
      if (since(asked) > hold_seconds + 60) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    asking.join();
    // When a view of the thread first said interrupted, looked at every 100 ms from the answer.
    double interrupted_at = -1;
    while (interrupted_at < 0 && since(asked) < hold_seconds + 60) {
      if (auto view = threads::get_thread(*bed.runtime, bed.thread_id);
          view && view->status == core::ThreadStatus::Interrupted) {
        interrupted_at = since(asked);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    std::printf("%s 5 s into a %d s hold%s\n", interrupt ? "interrupt" : "stop", hold_seconds,
                interrupt ? "" : (" with " + std::to_string(creates) + " creates waiting").c_str());
    std::printf("answered after %.2f s (%s)\n", answer_at, answer_status.c_str());
    std::printf("agent ended %.2f s after the ask\n", ended_at);
    std::printf("thread's view said interrupted %.2f s after the ask\n", interrupted_at);
    release.join();
    for (auto& create : creating) create.join();
    // The worker records the end once the database takes writes again.
    std::string status;
    for (int i = 0; i < 600 && status != "interrupted"; ++i) {
      status = bed.text("SELECT status FROM threads WHERE id = ?1");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("after the hold: thread %s (%s), error %s, %lld messages stored\n", status.c_str(),
                bed.text("SELECT current_activity FROM threads WHERE id = ?1").c_str(),
                bed.text("SELECT error_code FROM threads WHERE id = ?1").c_str(),
                static_cast<long long>(
                    bed.number("SELECT count(*) FROM thread_messages WHERE thread_id = ?1 AND role = 'assistant'")));
    bed.core->shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::remove_all(agent_folder, ec);
  return 0;
}

// One flood in this process: prints "<base KiB> <peak KiB> <seconds>".
int flood(bool held, int messages, int hold_seconds, bool through_agent) {
  const auto folder = std::filesystem::temp_directory_path() / ("zephalt-bench-outage-" + core::new_id());
  const std::filesystem::path agent_folder = folder.string() + "-agent";
  const auto go = agent_folder / "go";
  int result = 0;
  {
    Bed bed(folder, through_agent ? flooding_agent(agent_folder, go, messages) : nullptr);
    Holder holder(bed.core->config().database_path);
    const std::string delta(kDeltaBytes, 'x');
    const std::string text(kDeltas * kDeltaBytes, 'y');
    const long base = status_kib("VmRSS:");
    const auto start = Clock::now();
    if (held) holder.begin();
    std::thread agent([&] {
      if (through_agent) {
        std::ofstream{go};
        return;
      }
      for (int m = 0; m < messages; ++m) {
        const std::string id = "m" + std::to_string(m);
        for (int d = 0; d < kDeltas; ++d) bed.sink().emit(ev::MessageDelta{id, delta});
        bed.sink().emit(ev::MessageCompleted{id, text});
      }
    });
    if (held) {
      // The database stays held for the seconds, whatever the agent does meanwhile.
      std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
      holder.end();
    }
    agent.join();
    bed.wait_for_end(through_agent);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peak = status_kib("VmHWM:");
    const auto stored = bed.number("SELECT count(*) FROM thread_messages WHERE thread_id = ?1 AND role = 'assistant'");
    if (stored != messages + 1) {
      std::fprintf(stderr, "bench_thread_outage: %lld of %d messages stored\n", static_cast<long long>(stored),
                   messages + 1);
      result = 1;
    }
    std::printf("%ld %ld %.2f\n", base, peak, seconds);
    bed.core->shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::remove_all(agent_folder, ec);
  return result;
}

struct Run {
  long base = 0;
  long peak = 0;
  double seconds = 0;
};

Run run_child(const char* self, bool held, int messages, int seconds, bool through_agent) {
  const std::string command = std::string("'") + self + "' --flood " + (held ? "held " : "free ") +
                              std::to_string(messages) + " " + std::to_string(seconds) +
                              (through_agent ? " agent" : " sink");
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) die("popen", std::strerror(errno));
  Run run;
  const int read = std::fscanf(out, "%ld %ld %lf", &run.base, &run.peak, &run.seconds);
  if (::pclose(out) != 0 || read != 3) die("run", command);
  return run;
}

// Fills the file system of the folder until it takes nothing more; gives the filler's path.
std::filesystem::path fill(const std::filesystem::path& folder) {
  const auto path = folder / "filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("filler", std::strerror(errno));
  std::array<char, 4096> block{};
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
  return path;
}

int stream(const std::filesystem::path& folder, bool full, int seconds) {
  constexpr int kMessages = 600;
  constexpr int kOutageAt = 100;
  Bed bed(folder);
  Holder holder(bed.core->config().database_path);
  const std::string delta(100, 'x');
  // The outage runs beside the agent, which may wait for its queue meanwhile.
  std::mutex mutex;
  std::condition_variable reached;
  bool started = false;
  std::thread outage([&] {
    {
      std::unique_lock lock(mutex);
      reached.wait(lock, [&] { return started; });
    }
    std::filesystem::path filler;
    if (full) {
      filler = fill(folder);
    } else {
      holder.begin();
    }
    std::printf("outage for %d s from message %d\n", seconds, kOutageAt);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (full) {
      std::filesystem::remove(filler);
    } else {
      holder.end();
    }
  });
  const auto start = Clock::now();
  for (int m = 0; m < kMessages; ++m) {
    if (m == kOutageAt) {
      std::lock_guard lock(mutex);
      started = true;
      reached.notify_all();
    }
    const std::string id = "m" + std::to_string(m);
    bed.sink().emit(ev::Status{core::ThreadStatus::Thinking, std::nullopt});
    for (int d = 0; d < 4; ++d) bed.sink().emit(ev::MessageDelta{id, delta});
    bed.sink().emit(ev::MessageCompleted{id, ""});
    bed.sink().emit(ev::TurnCompleted{true});
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (m + 1)));
  }
  std::printf("600 messages sent in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  outage.join();
  bed.wait_for_end();
  bed.sink().emit(ev::Exited{0});
  bed.provider->sink_.reset();
  // The worker records the end; the thread's status shows when it is final.
  std::string status;
  for (int i = 0; i < 600; ++i) {
    status = bed.text("SELECT status FROM threads WHERE id = ?1");
    if (status == "completed" || status == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto stored = bed.number(
      "SELECT count(*) FROM thread_messages WHERE thread_id = ?1 AND role = 'assistant' AND "
      "provider_message_id LIKE 'm%'");
  std::printf("messages stored: %lld of %d\n", static_cast<long long>(stored), kMessages);
  std::printf("thread status: %s\n", status.c_str());
  std::printf("thread error: %s: %s\n", bed.text("SELECT error_code FROM threads WHERE id = ?1").c_str(),
              bed.text("SELECT error_message FROM threads WHERE id = ?1").c_str());
  std::printf("thread.failed events: %lld\n",
              static_cast<long long>(bed.number("SELECT count(*) FROM events WHERE thread_id = ?1 AND "
                                                "type = 'thread.failed'")));
  bed.core->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (std::filesystem::path(argv[0]).filename() == "claude") return agent(args);
  if (args.size() > 3 && args[0] == "--flood") {
    return flood(args[1] == "held", std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                 args.size() > 4 && args[4] == "agent");
  }
  if (args.size() > 1 && args[0] == "--control") {
    return control(args[1] == "interrupt", args.size() > 2 ? std::atoi(args[2].c_str()) : 40,
                   args.size() > 3 ? std::atoi(args[3].c_str()) : 3);
  }
  if (args.size() > 2 && args[0] == "--stream") {
    const bool full = args[2] == "full";
    return stream(args[1], full, args.size() > 3 ? std::atoi(args[3].c_str()) : (full ? 5 : 15));
  }
  const bool through_agent = !args.empty() && args[0] == "--agent";
  const std::size_t first = through_agent ? 1 : 0;
  const int messages = args.size() > first ? std::atoi(args[first].c_str()) : (through_agent ? 200'000 : 2000);
  const int seconds = args.size() > first + 1 ? std::atoi(args[first + 1].c_str()) : (through_agent ? 30 : 3);
  const Run free = run_child(argv[0], false, messages, seconds, through_agent);
  const Run held = run_child(argv[0], true, messages, seconds, through_agent);
  const double mib = 1024.0;
  if (through_agent) {
    const double megabytes = messages * static_cast<double>(agent_message("m0").size()) / (1 << 20);
    std::printf("one agent program floods %d messages (%.0f MiB of output) through its pipe\n", messages, megabytes);
  } else {
    const double megabytes = messages * 2.0 * kDeltas * kDeltaBytes / (1 << 20);
    std::printf("one agent floods %d messages (%.0f MiB of text)\n", messages, megabytes);
  }
  std::printf("the queue's bound is %.0f MiB, the output channel's %.0f MiB\n",
              static_cast<double>(threads::kQueueByteLimit) / (1 << 20),
              static_cast<double>(providers::kLineChannelBytes) / (1 << 20));
  std::printf("free database:            peak %7.1f MiB, %6.1f MiB above the start, %6.2f s\n", free.peak / mib,
              (free.peak - free.base) / mib, free.seconds);
  std::printf("database held for %3d s:  peak %7.1f MiB, %6.1f MiB above the start, %6.2f s\n", seconds,
              held.peak / mib, (held.peak - held.base) / mib, held.seconds);
  std::printf("held growth - free growth: %6.1f MiB (aim: within the bounds)\n",
              (held.peak - held.base - (free.peak - free.base)) / mib);
  std::printf("ratio held/free peak:      %6.2f\n", static_cast<double>(held.peak) / static_cast<double>(free.peak));
  return 0;
}
