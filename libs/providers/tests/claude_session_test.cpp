#include "zephalt/providers/claude/session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/event_recorder.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/providers/claude/command.hpp"
#include "zephalt/providers/process.hpp"

namespace zephalt::providers::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::kind_is;

constexpr std::string_view kResumeId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// A short form of each event: its kind and the value that tells it apart.
std::string brief(const ThreadEvent& event) {
  std::string out(event.kind_name());
  if (const auto* status = event.get_if<event::Status>()) out += " " + std::string(core::enum_name(status->status));
  if (const auto* error = event.get_if<event::Error>()) out += " " + error->code;
  if (const auto* exited = event.get_if<event::Exited>()) {
    out += " " + (exited->exit_code ? std::to_string(*exited->exit_code) : std::string("none"));
  }
  return out;
}

std::vector<std::string> briefs(const EventRecorder& recorder) {
  std::vector<std::string> out;
  for (const ThreadEvent& event : recorder.events()) out.push_back(brief(event));
  return out;
}

// Not running now: absent, or ended and waiting to be reaped by whoever adopted it.
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Not running any more, waited for.
bool process_gone(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<std::string> last(const std::vector<std::string>& all, std::size_t count) {
  return {all.end() - static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end()};
}

const std::string kMessageStart =
    R"(emit {"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_0"}}})";

// The scripted agent as "claude" on a PATH of its own, with a script, a log and a work folder.
class FakeAgent : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    fs::create_symlink(ZEPHALT_FAKE_CLAUDE, dir_ / "bin/claude");
  }

  EnvSnapshot env() const {
    EnvSnapshot snapshot;
    snapshot.vars = {{"PATH", (dir_ / "bin").string()},
                     {"HOME", dir_.path().string()},
                     {"ZEPHALT_SECRET", "never passed"},
                     {"CLAUDE_FAKE_SCRIPT", (dir_ / "script").string()},
                     {"CLAUDE_FAKE_LOG", (dir_ / "log").string()},
                     {"CLAUDE_FAKE_VERSION", version_},
                     {"CLAUDE_FAKE_AUTH_EXIT", auth_exit_}};
    return snapshot;
  }

  StartSessionRequest request() const {
    StartSessionRequest request;
    request.thread_id = "thread";
    request.working_folder = (dir_ / "work").string();
    return request;
  }

  CallResult<std::shared_ptr<ProviderSession>> start(const std::vector<std::string>& steps,
                                                     std::optional<StartSessionRequest> asked = std::nullopt) {
    std::ofstream script(dir_ / "script");
    for (const std::string& step : steps) script << step << '\n';
    script.close();
    ClaudeCodeProvider provider(env(), timings_);
    return provider.start_session(asked ? *asked : request(), sink_ ? sink_ : std::shared_ptr<EventSink>(recorder_));
  }

  // What the agent logged with this prefix ("argv ", "stdin " ...), prefix removed.
  std::vector<std::string> logged(std::string_view prefix) const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "log");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    }
    return out;
  }

  testing::TempDir dir_;
  std::string version_ = "2.1.328 (Claude Code)";
  std::string auth_exit_ = "0";
  // Generous where the agent ends by itself once its input closes; the tests that mean to see the
  // tree ended make it short.
  SessionTimings timings_{
      .interrupt_wait = 120s, .stop_grace = 120s, .kill_wait = 120s, .exit_wait = 120s, .write_deadline = 120s};
  std::shared_ptr<EventRecorder> recorder_ = std::make_shared<EventRecorder>();
  std::shared_ptr<EventSink> sink_;  // none: the recorder
};

// A sink that takes nothing more of the agent's output from its first text delta until it is
// opened, as the full queue of a thread whose database is held; every event then goes on to the
// recorder. What a call emits on its caller's thread goes through at once.
class HeldSink final : public EventSink {
 public:
  explicit HeldSink(std::shared_ptr<EventRecorder> recorder) : recorder_(std::move(recorder)) {}
  void emit(ThreadEvent event) override {
    {
      std::unique_lock lock(mutex_);
      if (!full_ && event.get_if<event::MessageDelta>() != nullptr) {
        full_ = true;
        opened_.notify_all();
      }
      if (full_) opened_.wait_for(lock, 120s, [this] { return open_; });
    }
    recorder_->emit(std::move(event));
  }
  void emit_control(ThreadEvent event) override { recorder_->emit(std::move(event)); }
  // Until the agent's output reaches the first delta, which waits from then on (everything before
  // it has been taken).
  [[nodiscard]] bool wait_full() {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, 120s, [this] { return full_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::shared_ptr<EventRecorder> recorder_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool full_ = false;
  bool open_ = false;
};

TEST_F(FakeAgent, RefusedStartsAnswerInCheckOrderAndStartNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeAgent&, StartSessionRequest&)> change;
    ProviderCallError want;
  };
  const auto bad_model = [](StartSessionRequest& r, std::string model) { r.model = std::move(model); };
  const ProviderCallError bad_folder =
      ProviderCallError::start_failed("the working directory must be an existing absolute folder");
  const ProviderCallError model_error = ProviderCallError::start_failed("the model name is not valid");
  const std::vector<Case> cases{
      {"option, even when not installed",
       [](FakeAgent& t, StartSessionRequest& r) {
         r.provider_option = "fast";
         fs::remove(t.dir_ / "bin/claude");
       },
       ProviderCallError::unsupported()},
      {"not installed, before a bad folder",
       [](FakeAgent& t, StartSessionRequest& r) {
         fs::remove(t.dir_ / "bin/claude");
         r.working_folder = "work";
       },
       ProviderCallError::not_installed()},
      {"outdated", [](FakeAgent& t, StartSessionRequest&) { t.version_ = "2.1.100 (Claude Code)"; },
       ProviderCallError::start_failed("Zephalt needs version 2.1.259 or later to run Claude Code threads.")},
      {"signed out, before a bad model",
       [&](FakeAgent& t, StartSessionRequest& r) {
         t.auth_exit_ = "1";
         bad_model(r, "-x");
       },
       ProviderCallError::not_authenticated()},
      {"relative folder, before a bad model",
       [&](FakeAgent&, StartSessionRequest& r) {
         r.working_folder = "work";
         bad_model(r, "-x");
       },
       bad_folder},
      {"missing folder", [](FakeAgent& t, StartSessionRequest& r) { r.working_folder = (t.dir_ / "gone").string(); },
       bad_folder},
      {"model with a leading hyphen, before a bad id",
       [&](FakeAgent&, StartSessionRequest& r) {
         bad_model(r, "-opus");
         r.resume_session_id = "nope";
       },
       model_error},
      {"empty model", [&](FakeAgent&, StartSessionRequest& r) { bad_model(r, ""); }, model_error},
      {"model of 129 bytes", [&](FakeAgent&, StartSessionRequest& r) { bad_model(r, std::string(129, 'a')); },
       model_error},
      {"model with a blank", [&](FakeAgent&, StartSessionRequest& r) { bad_model(r, "claude opus"); }, model_error},
      {"resume id that is no id",
       [](FakeAgent&, StartSessionRequest& r) { r.resume_session_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4"; },
       ProviderCallError::start_failed("the session id is not valid")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    version_ = "2.1.328 (Claude Code)";
    auth_exit_ = "0";
    std::error_code ignored;
    fs::remove(dir_ / "bin/claude", ignored);
    fs::create_symlink(ZEPHALT_FAKE_CLAUDE, dir_ / "bin/claude");
    StartSessionRequest asked = request();
    c.change(*this, asked);
    auto started = start({"exit 0"}, asked);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.want) << started.error().display();
  }
  EXPECT_TRUE(logged("run stream").empty());
  EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(FakeAgent, StartsTheToolWithTheCommandLineFolderAndEnvironmentItWasBuiltFor) {
  testing::LogRecorder log;
  StartSessionRequest asked = request();
  asked.model = "claude-opus-4.5[1m]";
  asked.resume_session_id = std::string(kResumeId);
  auto started = start({"init"}, asked);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(recorder_->wait_for(kind_is("session_started")));
  EXPECT_EQ((*started)->session_id(), std::string(kResumeId));
  ASSERT_TRUE((*started)->stop().has_value());
  ASSERT_TRUE(recorder_->wait_for_exit());

  EXPECT_EQ(logged("argv "), claude_session_command(asked, "unused")->args);
  EXPECT_EQ(logged("cwd "), std::vector<std::string>{(dir_ / "work").string()});
  std::vector<std::string> names = logged("env ");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CLAUDE_FAKE_AUTH_EXIT", "CLAUDE_FAKE_LOG", "CLAUDE_FAKE_SCRIPT",
                                             "CLAUDE_FAKE_VERSION", "HOME", "PATH"}));
  EXPECT_EQ(briefs(*recorder_), (std::vector<std::string>{"status starting", "session_started", "status active",
                                                          "status completed", "exited 0"}));
  ASSERT_EQ(log.count("provider.session_started", "INFO"), 1u);
  EXPECT_EQ(log.with_event("provider.session_started")[0]["fields"]["provider_id"], "claude-code");
  ASSERT_EQ(log.count("provider.session_exited", "INFO"), 1u);
  EXPECT_EQ(log.with_event("provider.session_exited")[0]["fields"]["deliberate"], true);
  EXPECT_EQ((*started)->respond_approval("r1", core::ApprovalDecision::ApproveOnce).error(),
            ProviderCallError::unsupported());
}

TEST_F(FakeAgent, SessionIdFollowsTheToolOnlyForValidIds) {
  const std::string reported = "9f1e2d3c-4b5a-4697-8877-665544332211";
  auto started = start({R"(emit {"type":"system","subtype":"init","session_id":")" + reported + R"("})",
                        R"(emit {"type":"system","subtype":"init","session_id":"--resume-me"})", kMessageStart});
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(recorder_->wait_for([](const ThreadEvent& e) {
    const auto* status = e.get_if<event::Status>();
    return status != nullptr && status->status == core::ThreadStatus::Thinking;
  }));
  EXPECT_EQ((*started)->session_id(), reported);
  ASSERT_TRUE((*started)->stop().has_value());
  ASSERT_TRUE(recorder_->wait_for_exit());
  const auto all = briefs(*recorder_);
  EXPECT_EQ(std::count(all.begin(), all.end(), "error protocol_error"), 1);
}

TEST_F(FakeAgent, SendWritesOneUserLineAndRefusesWhatCantBeSent) {
  auto started = start({"init", "turn", "read"});
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ProviderSession& session = **started;
  const std::string text = "  two \"quoted\"\nlines\t\x01 ";
  ASSERT_TRUE(session.send(text).has_value());
  ASSERT_TRUE(recorder_->wait_for(kind_is("turn_completed")));

  EXPECT_EQ(session.send(" \u3000\n").error(), ProviderCallError::io("The message is empty."));
  EXPECT_EQ(session.send(std::string(1'048'577, 'a')).error(),
            ProviderCallError::io("The message is too long to send."));
  ASSERT_TRUE(session.send(std::string(1'048'576, 'a')).has_value());  // the last line the agent reads
  ASSERT_TRUE(session.stop().has_value());
  ASSERT_TRUE(recorder_->wait_for_exit());
  EXPECT_EQ(session.send("late").error(), ProviderCallError::session_ended());

  const std::vector<std::string> lines = logged("stdin ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], claude_user_message_line(text));
  EXPECT_EQ(lines[0], R"({"message":{"content":"  two \"quoted\"\nlines\t\u0001 ","role":"user"},)"
                      R"("parent_tool_use_id":null,"type":"user"})");
  EXPECT_EQ(lines[1].size(), claude_user_message_line(std::string(1'048'576, 'a')).size());
  EXPECT_EQ(briefs(*recorder_),
            (std::vector<std::string>{"status starting", "session_started", "status active", "status thinking",
                                      "message_delta", "message_completed", "usage", "turn_completed", "status idle",
                                      "status completed", "exited 0"}));
}

TEST_F(FakeAgent, InterruptMatrix) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    InterruptOutcome outcome;
    std::vector<std::string> tail;  // the events after the agent's "thinking"
    std::size_t requests_written;
    std::chrono::milliseconds wait = 120s;  // for the confirmation
  };
  const std::vector<std::string> ended{"error interrupt_unconfirmed", "status completed", "exited 0"};
  const std::vector<Case> cases{
      {"confirmed",
       {"init-receipt", kMessageStart, "interrupt success", "read"},
       InterruptOutcome::TurnInterrupted,
       {"status interrupted", "status completed", "exited 0"},
       1},
      {"answered with an error",
       {"init-receipt", kMessageStart, "interrupt error", "wait-eof"},
       InterruptOutcome::SessionEnded,
       ended,
       1},
      {"not answered",
       {"init-receipt", kMessageStart, "interrupt silent", "wait-eof"},
       InterruptOutcome::SessionEnded,
       ended,
       1,
       500ms},
      {"no capability", {"init", kMessageStart, "wait-eof"}, InterruptOutcome::SessionEnded, ended, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timings_.interrupt_wait = c.wait;
    recorder_ = std::make_shared<EventRecorder>();
    fs::remove(dir_ / "log");
    auto started = start(c.steps);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    // The line after init: once it shows, init and its capabilities have been taken in.
    ASSERT_TRUE(recorder_->wait_for([](const ThreadEvent& e) {
      const auto* status = e.get_if<event::Status>();
      return status != nullptr && status->status == core::ThreadStatus::Thinking;
    }));
    auto interrupted = (*started)->interrupt();
    ASSERT_TRUE(interrupted.has_value());
    EXPECT_EQ(*interrupted, c.outcome);
    if (c.outcome == InterruptOutcome::SessionEnded) {
      EXPECT_EQ((*started)->send("more").error(), ProviderCallError::session_ended());
      EXPECT_EQ((*started)->interrupt().error(), ProviderCallError::session_ended());
    } else {
      ASSERT_TRUE((*started)->stop().has_value());
    }
    ASSERT_TRUE(recorder_->wait_for_exit());
    const std::vector<std::string> all = briefs(*recorder_);
    EXPECT_EQ(last(all, c.tail.size() + 1), [&] {
      std::vector<std::string> want{"status thinking"};
      want.insert(want.end(), c.tail.begin(), c.tail.end());
      return want;
    }());
    const auto requests = logged("stdin ");
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& l) { return l.find("\"control_request\"") != std::string::npos; }),
              static_cast<std::ptrdiff_t>(c.requests_written));
  }
}

TEST_F(FakeAgent, EndMatrix) {
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    bool stop;
    std::vector<std::string> tail;
    std::optional<std::string> error_message;
  };
  const std::string control_request =
      R"(emit {"type":"control_request","request_id":"q1","request":{"subtype":"can_use_tool"}})";
  const std::vector<Case> cases{
      {"exit 0", {"init", "exit 0"}, false, {"status active", "status completed", "exited 0"}, std::nullopt},
      {"exit 3",
       {"init", "stderr failed with key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789", "exit 3"},
       false,
       {"status active", "error process_exited", "status failed", "exited 3"},
       "Claude Code stopped unexpectedly (exit code 3)."},
      {"killed by a signal",
       {"init", "signal 9"},
       false,
       {"status active", "error process_exited", "status failed", "exited 137"},
       "Claude Code stopped unexpectedly (exit code 137)."},
      // Its exit code is that of the end the session gave it, so it is not told as a crash.
      {"output closed, process alive",
       {"init", "stderr still here with key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789", "close-stdout",
        "sleep"},
       false,
       {"status active", "error output_closed", "status failed", "exited 137"},
       "Claude Code stopped sending output but kept running, so Zephalt ended it. You can resume the thread."},
      {"stopped, ignoring its input",
       {"init", "sleep"},
       true,
       {"status active", "status completed", "exited 137"},
       std::nullopt},
      {"asks its host",
       {"init", control_request, "sleep"},
       false,
       {"status active", "error unexpected_host_request", "status completed", "exited 137"},
       "Claude Code asked Zephalt for a decision Zephalt can't make yet, so the session was stopped. Nothing was "
       "approved."},
      {"too long and unreadable lines",
       {"init", "big 8388609", "emit not json", "exit 0"},
       false,
       {"status active", "error protocol_error", "error protocol_error", "status completed", "exited 0"},
       "Claude Code sent an event larger than Zephalt accepts. It was skipped."},
      {"a result too long to read ends the turn",
       {"init", "big-result 8388609", "wait-eof"},
       true,
       {"error protocol_error", "error turn_too_large", "turn_completed", "status idle", "status completed",
        "exited 0"},
       "Claude Code sent an event larger than Zephalt accepts. It was skipped."},
      {"exits while a process it started holds the output",
       {"init", "orphan", "exit 0"},
       false,
       {"status active", "status completed", "exited 0"},
       std::nullopt},
      {"stopped while a process it started holds the output",
       {"init", "orphan", "wait-eof"},
       true,
       {"status active", "status completed", "exited 0"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tool meant to be ended gets short waits; one that exits by itself gets all the time a loaded
    // machine needs, so its own exit code is what the session reports.
    const bool ends_itself = c.steps.back() != "sleep";
    timings_.stop_grace = ends_itself ? 60s : 300ms;
    timings_.exit_wait = ends_itself ? 60s : 300ms;
    testing::LogRecorder log;
    recorder_ = std::make_shared<EventRecorder>();
    auto started = start(c.steps);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    if (c.stop) {
      ASSERT_TRUE(recorder_->wait_for(
          kind_is(c.tail.front() == "error protocol_error" ? "turn_completed" : "session_started")));
      ASSERT_TRUE((*started)->stop().has_value());
    }
    ASSERT_TRUE(recorder_->wait_for_exit(60s));
    // What the tool left holding its output ends with the session. (After a stop the tool was
    // already reaped, and its group is no longer addressed by number.)
    for (const std::string& orphan : logged("orphan ")) {
      if (!c.stop) {
        EXPECT_TRUE(process_gone(std::stoi(orphan))) << orphan;
      } else {
        ::kill(std::stoi(orphan), SIGKILL);
      }
    }
    EXPECT_EQ(last(briefs(*recorder_), c.tail.size()), c.tail);
    const auto events = recorder_->events();
    const auto error = std::find_if(events.begin(), events.end(), kind_is("error"));
    EXPECT_EQ(error != events.end() ? std::optional(error->get_if<event::Error>()->message) : std::nullopt,
              c.error_message);
    // A failed end is logged with the tool's error output, redacted: as a crash, or as a tool that
    // kept running after its output ended.
    const bool failed = c.tail.end()[-2] == "status failed";
    const bool silent = c.tail.end()[-3] == "error output_closed";
    ASSERT_EQ(log.count("provider.session_crashed", "WARN"), failed && !silent ? 1u : 0u);
    ASSERT_EQ(log.count("provider.session_output_closed", "WARN"), silent ? 1u : 0u);
    if (failed) {
      const std::string stderr_text =
          log.with_event(silent ? "provider.session_output_closed" : "provider.session_crashed")[0]["fields"]["stderr"];
      EXPECT_EQ(stderr_text.find("abcdefghijklmnop"), std::string::npos) << stderr_text;
      if (c.name == "exit 3" || silent) {
        EXPECT_NE(stderr_text.find(" with key"), std::string::npos) << stderr_text;
      }
      // The session is over: nothing goes on after that error.
      EXPECT_EQ(error->get_if<event::Error>()->recoverable, !silent);
    }
    ASSERT_EQ(log.count("provider.session_exited"), 1u);
    const bool deliberate = c.stop || c.name == "asks its host";
    EXPECT_EQ(log.with_event("provider.session_exited")[0]["fields"]["deliberate"], deliberate);
    EXPECT_TRUE((*started)->stop().has_value());  // after the end: nothing to do
  }
}

TEST_F(FakeAgent, ReleasingTheHandleEndsTheTool) {
  timings_.stop_grace = 300ms;
  auto started = start({"init", "sleep"});
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(recorder_->wait_for(kind_is("session_started")));
  started->reset();
  ASSERT_TRUE(recorder_->wait_for_exit());
  EXPECT_EQ(last(briefs(*recorder_), 2), (std::vector<std::string>{"status completed", "exited 137"}));
}

TEST_F(FakeAgent, AStuckInputFailsTheSendAndNeverHoldsTheStop) {
  timings_.write_deadline = 500ms;
  timings_.stop_grace = 300ms;
  auto started = start({"init", "sleep"});
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(recorder_->wait_for(kind_is("session_started")));
  EXPECT_EQ((*started)->send(std::string(200'000, 'a')).error(),
            ProviderCallError::io("Zephalt couldn't send input to Claude Code."));
  ASSERT_TRUE(recorder_->wait_for_exit());  // a half-written line can't be followed: the tool is ended
  EXPECT_EQ(last(briefs(*recorder_), 3),
            (std::vector<std::string>{"error process_exited", "status failed", "exited 137"}));

  // A stop while a send waits for a tool that never reads: both come back long before the write's
  // own deadline.
  recorder_ = std::make_shared<EventRecorder>();
  timings_.write_deadline = 1h;
  started = start({"init", "sleep"});
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(recorder_->wait_for(kind_is("session_started")));
  CallResult<void> sent;
  std::thread sender([&] { sent = (*started)->send(std::string(200'000, 'a')); });
  ASSERT_TRUE((*started)->stop().has_value());
  sender.join();
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error() == ProviderCallError::session_ended() ||
              sent.error() == ProviderCallError::io("Zephalt couldn't send input to Claude Code."))
      << sent.error().display();
  ASSERT_TRUE(recorder_->wait_for_exit());
  EXPECT_EQ(last(briefs(*recorder_), 2), (std::vector<std::string>{"status completed", "exited 137"}));
}

// The process log's debug records of this target, for the length of a scope.
class DebugLog {
 public:
  explicit DebugLog(const std::string& target) {
    if (const char* value = std::getenv("ZEPHALT_LOG")) before_ = value;
    ::setenv("ZEPHALT_LOG", (target + "=debug").c_str(), 1);
  }
  ~DebugLog() {
    if (before_) {
      ::setenv("ZEPHALT_LOG", before_->c_str(), 1);
    } else {
      ::unsetenv("ZEPHALT_LOG");
    }
  }
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

 private:
  std::optional<std::string> before_;
};

// An agent that floods its output while the thread takes nothing waits on its pipe: once the
// output's channel is full its reader reads nothing more, and what the agent wrote stays within the
// channel's bound. Once the thread takes again every line arrives; a stop meanwhile ends the agent
// without waiting for its output to be taken.
TEST_F(FakeAgent, AFloodWaitsOnItsPipeWhileTheThreadTakesNothing) {
  // Twice what the channel and what lies beside it may hold: an agent that writes it all was never
  // held.
  constexpr std::size_t kLines = 384;
  constexpr std::size_t kLineBytes = 32'768;
  // What the agent may have written beyond the channel's bound: the pipe, the reader's block that
  // waits, the block the thread cuts and the line it holds.
  constexpr std::size_t kBesideTheChannel = 2 * 1'048'576;
  static_assert(kLines * kLineBytes >= 2 * (kLineChannelBytes + kBesideTheChannel));
  const DebugLog debug("zephalt_providers::process");
  for (const bool stop_while_held : {false, true}) {
    SCOPED_TRACE(stop_while_held ? "stopped while held" : "taken again");
    testing::LogRecorder log;
    recorder_ = std::make_shared<EventRecorder>();
    auto held = std::make_shared<HeldSink>(recorder_);
    sink_ = held;
    // An agent held on its pipe never hears its input close and is ended after the grace; one that
    // wrote everything ends by itself once its input closes.
    timings_.stop_grace = stop_while_held ? 300ms : 120s;
    fs::remove(dir_ / "log");
    auto started = start({"init", kMessageStart, "flood " + std::to_string(kLines) + " " + std::to_string(kLineBytes)});
    ASSERT_TRUE(started.has_value()) << started.error().display();

    // Until the channel makes its reader wait, and after that the agent finds its pipe full (it
    // stays so: nothing reads the pipe any more). The agent writing everything first is the fault.
    std::optional<nlohmann::json> reader_waits;
    std::optional<std::size_t> agent_waits;  // bytes written when it last found the pipe full
    std::vector<std::string> agent_log;      // its "flooded" and "flood-waits" lines
    const auto flood_log = [&] {
      std::vector<std::string> lines = logged("flood");
      for (std::string& line : lines) line.insert(0, "flood");
      return lines;
    };
    for (const auto deadline = std::chrono::steady_clock::now() + 120s;
         !agent_waits && std::chrono::steady_clock::now() < deadline;) {
      agent_log = flood_log();
      if (!agent_log.empty() && agent_log.back() == "flooded " + std::to_string(kLines)) break;
      if (!reader_waits) {
        if (const auto waits = log.with_event("provider.output_waits"); !waits.empty())
          reader_waits = waits[0]["fields"];
      } else if (!agent_log.empty() && agent_log.back().starts_with("flood-waits ")) {
        agent_waits = std::stoull(agent_log.back().substr(12));
      }
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(reader_waits && agent_waits)
        << "the channel's reader " << (reader_waits ? "waits for room" : "never waited for room")
        << "; the agent logged " << agent_log.size() << " lines of its flood, the last \""
        << (agent_log.empty() ? std::string() : agent_log.back()) << "\"";
    EXPECT_EQ((*reader_waits)["limit_bytes"], kLineChannelBytes);
    EXPECT_LE((*reader_waits)["held_bytes"].get<std::size_t>(), kLineChannelBytes) << *reader_waits;
    EXPECT_GT((*reader_waits)["held_bytes"].get<std::size_t>() + (*reader_waits)["next_bytes"].get<std::size_t>(),
              kLineChannelBytes)
        << *reader_waits;
    EXPECT_LE(*agent_waits, kLineChannelBytes + kBesideTheChannel) << "bytes written";

    if (stop_while_held) {
      ASSERT_TRUE((*started)->stop().has_value());
      held->open();
      ASSERT_TRUE(recorder_->wait_for_exit());
      EXPECT_EQ(last(briefs(*recorder_), 2), (std::vector<std::string>{"status completed", "exited 137"}));
    } else {
      held->open();
      ASSERT_TRUE(recorder_->wait_for_count("message_delta", kLines))
          << recorder_->events().size() << " events; the agent last logged \"" << flood_log().back() << "\"";
      ASSERT_TRUE((*started)->stop().has_value());
      ASSERT_TRUE(recorder_->wait_for_exit());
      EXPECT_EQ(last(briefs(*recorder_), 2), (std::vector<std::string>{"status completed", "exited 0"}));
    }
  }
}

// An interrupt while the thread takes nothing of a flooding agent's output: the agent can't confirm
// (its answer waits behind its output), so the session ends it, and the interrupt answers within
// the session's own waits with the agent gone. Its error reaches the thread without waiting for
// room; the output the thread took nothing of follows once it takes again.
TEST_F(FakeAgent, AnInterruptWhileTheThreadTakesNothingEndsTheAgentWithinItsBounds) {
  timings_.interrupt_wait = 1s;
  timings_.stop_grace = 1s;
  timings_.kill_wait = 5s;
  auto held = std::make_shared<HeldSink>(recorder_);
  sink_ = held;
  auto started = start({"init-receipt", kMessageStart, "flood 1024 32768"});
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_TRUE(recorder_->wait_for(kind_is("session_started")));
  const auto pid = logged("pid ");
  ASSERT_EQ(pid.size(), 1u);
  // Asked once the thread has taken the turn's start and holds its output: on a slow machine an
  // interrupt asked earlier would end the agent before its start was read, which then follows.
  ASSERT_TRUE(held->wait_full()) << "the agent's output never reached its first delta";

  auto interrupting = std::async(std::launch::async, [&] { return (*started)->interrupt(); });
  const bool answered = interrupting.wait_for(timings_.interrupt_wait + timings_.stop_grace + timings_.kill_wait) ==
                        std::future_status::ready;
  const std::vector<std::string> seen = briefs(*recorder_);
  held->open();
  ASSERT_TRUE(answered) << "the interrupt waited for the thread to take the agent's output";
  const auto interrupted = interrupting.get();
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(*interrupted, InterruptOutcome::SessionEnded);
  EXPECT_TRUE(process_ended(std::stoi(pid.front()))) << "the agent was ended before the answer";
  EXPECT_EQ(last(seen, 1), (std::vector<std::string>{"error interrupt_unconfirmed"})) << "ahead of the held output";
  ASSERT_TRUE(recorder_->wait_for_exit());
  EXPECT_EQ(last(briefs(*recorder_), 2), (std::vector<std::string>{"status completed", "exited 137"}));
}

}  // namespace
}  // namespace zephalt::providers::claude
