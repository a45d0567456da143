// The session against the real agent program (installed by scripts/bootstrap), pointed at the
// scripted model service on loopback. Nothing here reaches the network or signs in.

#include "zephalt/providers/claude/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "support/event_recorder.hpp"
#include "support/model_service.hpp"
#include "support/table.hpp"
#include "support/temp_dir.hpp"
#include "zephalt/core/vocabulary.hpp"
#include "zephalt/providers/claude/capabilities.hpp"
#include "zephalt/providers/search.hpp"

namespace zephalt::providers::claude {
namespace {

using testing::EventRecorder;
using testing::kind_is;
using testing::ModelReply;
using testing::ModelService;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

EventRecorder::Match status_is(core::ThreadStatus wanted) {
  return [wanted](const ThreadEvent& event) {
    const auto* status = event.get_if<event::Status>();
    return status != nullptr && status->status == wanted;
  };
}

template <typename Kind>
std::vector<Kind> all_of(const EventRecorder& recorder) {
  std::vector<Kind> out;
  for (const ThreadEvent& event : recorder.events()) {
    if (const Kind* value = event.get_if<Kind>()) out.push_back(*value);
  }
  return out;
}

// The number of events of this kind.
std::size_t count_of(const EventRecorder& recorder, std::string_view kind) {
  const auto events = recorder.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const ThreadEvent& e) { return e.kind_name() == kind; }));
}

class RealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    const auto node = find_program(split_search_path(path != nullptr ? path : ""), "node");
    ASSERT_TRUE(node.has_value()) << "node is not on PATH: run scripts/bootstrap";
    ASSERT_TRUE(fs::exists(bin_ / "claude")) << "the agent programs are missing: run scripts/bootstrap";
    fs::create_directories(dir_ / "node");
    fs::create_symlink(*node, dir_ / "node/node");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
  }

  // A fresh home and only what the program needs; with a service, its address and a test key.
  EnvSnapshot env(const ModelService* service) const {
    EnvSnapshot snapshot;
    snapshot.vars = {{"PATH", bin_.string() + ":" + (dir_ / "node").string()},
                     {"HOME", (dir_ / "home").string()},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    if (service != nullptr) {
      snapshot.vars.emplace_back("ANTHROPIC_BASE_URL", service->base_url());
      snapshot.vars.emplace_back("ANTHROPIC_API_KEY", "sk-ant-test-not-a-real-key");
    }
    for (const auto& extra : extra_env_) snapshot.vars.push_back(extra);
    snapshot.check_timeout = 120s;  // the first start of a large program on a loaded machine
    return snapshot;
  }

  StartSessionRequest request(core::PermissionMode mode = core::PermissionMode::Approve) const {
    StartSessionRequest request;
    request.thread_id = "thread";
    request.working_folder = (dir_ / "work").string();
    request.model = "claude-test-model";
    request.permission_mode = mode;
    return request;
  }

  std::shared_ptr<ProviderSession> start(const ModelService& service, std::shared_ptr<EventRecorder> recorder,
                                         StartSessionRequest asked) {
    SessionTimings timings;
    timings.interrupt_wait = 120s;
    ClaudeCodeProvider provider(env(&service), timings);
    auto started = provider.start_session(std::move(asked), std::move(recorder));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
    return started ? *started : nullptr;
  }

  void finish(ProviderSession& session, EventRecorder& recorder) {
    ASSERT_TRUE(session.stop().has_value());
    ASSERT_TRUE(recorder.wait_for_exit());
    const auto statuses = all_of<event::Status>(recorder);
    EXPECT_EQ(statuses.back().status, core::ThreadStatus::Completed);
  }

  testing::TempDir dir_;
  const fs::path bin_{ZEPHALT_AGENT_TOOLS_BIN};
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

TEST_F(RealAgent, TextTurn) {
  ModelService service;
  service.push(ModelReply::text({"Hel", "lo ", "there"}));
  auto recorder = std::make_shared<EventRecorder>();
  auto session = start(service, recorder, request());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->send("Say hello").has_value());
  ASSERT_TRUE(recorder->wait_for(status_is(core::ThreadStatus::Idle)));

  const auto started = all_of<event::SessionStarted>(*recorder);
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.front().provider_session_id, session->session_id());
  std::string streamed;
  for (const event::MessageDelta& delta : all_of<event::MessageDelta>(*recorder)) streamed += delta.text;
  EXPECT_EQ(streamed, "Hello there");
  const auto completed = all_of<event::MessageCompleted>(*recorder);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].text, "Hello there");
  const auto usage = all_of<event::Usage>(*recorder);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_GT(usage[0].usage.input_tokens.value_or(0), 0u);
  EXPECT_GT(usage[0].usage.output_tokens.value_or(0), 0u);
  EXPECT_TRUE(usage[0].usage.cost_usd_micros.has_value());
  const auto turns = all_of<event::TurnCompleted>(*recorder);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].ok);
  EXPECT_EQ(count_of(*recorder, "error"), 0u);
  const auto requests = service.stream_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["model"], "claude-test-model");
  finish(*session, *recorder);
}

TEST_F(RealAgent, ToolUseTheAgentRunsItself) {
  ModelService service;
  const std::string target = (dir_ / "work/note.txt").string();
  service.push(
      ModelReply::tool_use("Writing it.", "toolu_test1", "Write", {{"file_path", target}, {"content", "hi\n"}}));
  service.push(ModelReply::text({"Done."}));
  auto recorder = std::make_shared<EventRecorder>();
  auto session = start(service, recorder, request(core::PermissionMode::Bypass));
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->send("Write the note").has_value());
  ASSERT_TRUE(recorder->wait_for(kind_is("turn_completed")));

  const auto requested = all_of<event::ToolRequested>(*recorder);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0].tool_call_id, "toolu_test1");
  EXPECT_EQ(requested[0].tool, "Write");
  EXPECT_EQ(requested[0].summary, "Write " + target);
  const auto done = all_of<event::ToolCompleted>(*recorder);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ok);
  const auto files = all_of<event::FileChanged>(*recorder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, target);
  std::ifstream written(target);
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "hi\n");
  EXPECT_TRUE(all_of<event::TurnCompleted>(*recorder).back().ok);
  finish(*session, *recorder);
}

TEST_F(RealAgent, InterruptMidStreamKeepsTheSession) {
  ModelService service;
  ModelReply slow = ModelReply::text(std::vector<std::string>(600, "word "));
  slow.delta_pause = 100ms;
  service.push(std::move(slow));
  service.push(ModelReply::text({"Back again."}));
  auto recorder = std::make_shared<EventRecorder>();
  auto session = start(service, recorder, request());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->send("Talk for a long time").has_value());
  ASSERT_TRUE(recorder->wait_for(kind_is("message_delta")));

  auto interrupted = session->interrupt();
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(*interrupted, InterruptOutcome::TurnInterrupted);
  ASSERT_TRUE(recorder->wait_for(kind_is("turn_completed")));
  EXPECT_FALSE(all_of<event::TurnCompleted>(*recorder).back().ok);
  EXPECT_EQ(count_of(*recorder, "exited"), 0u);

  ASSERT_TRUE(session->send("Say something short").has_value());
  ASSERT_TRUE(recorder->wait_for_count("turn_completed", 2));
  EXPECT_TRUE(all_of<event::TurnCompleted>(*recorder).back().ok);
  EXPECT_EQ(all_of<event::MessageCompleted>(*recorder).back().text, "Back again.");
  finish(*session, *recorder);
}

TEST_F(RealAgent, RetriedErrorsShowAsRecoveringAndTheTurnGoesOn) {
  struct Case {
    int status;
    std::string detail;
  };
  const std::vector<Case> cases{{429, "Retrying after a rate limit (attempt 1 of 10)"},
                                {529, "Retrying after the service being overloaded (attempt 1 of 10)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ModelService service;
    service.push(ModelReply::error(c.status));
    service.push(ModelReply::text({"Fine now."}));
    auto recorder = std::make_shared<EventRecorder>();
    auto session = start(service, recorder, request());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->send("Hello").has_value());
    ASSERT_TRUE(recorder->wait_for(kind_is("turn_completed")));
    const auto statuses = all_of<event::Status>(*recorder);
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [&](const event::Status& s) {
      return s.status == core::ThreadStatus::Recovering && s.detail == c.detail;
    }));
    EXPECT_TRUE(all_of<event::TurnCompleted>(*recorder).back().ok);
    EXPECT_EQ(all_of<event::MessageCompleted>(*recorder).back().text, "Fine now.");
    finish(*session, *recorder);
  }
}

TEST_F(RealAgent, RefusedKeyShowsAsAnAuthenticationRetry) {
  ModelService service;
  service.set_fallback(ModelReply::error(401));
  auto recorder = std::make_shared<EventRecorder>();
  auto session = start(service, recorder, request());
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->send("Hello").has_value());
  ASSERT_TRUE(recorder->wait_for([](const ThreadEvent& event) {
    const auto* status = event.get_if<event::Status>();
    return status != nullptr && status->status == core::ThreadStatus::Recovering &&
           status->detail.value_or("").starts_with("Retrying after an authentication failure (attempt 1");
  }));
  finish(*session, *recorder);
}

TEST_F(RealAgent, ResumesTheSessionIdFromInit) {
  ModelService service;
  service.push(ModelReply::text({"First answer."}));
  service.push(ModelReply::text({"Second answer."}));
  std::string session_id;
  {
    auto recorder = std::make_shared<EventRecorder>();
    auto session = start(service, recorder, request());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->send("Remember this").has_value());
    ASSERT_TRUE(recorder->wait_for(kind_is("turn_completed")));
    session_id = all_of<event::SessionStarted>(*recorder).front().provider_session_id;
    finish(*session, *recorder);
  }
  StartSessionRequest resumed = request();
  resumed.resume_session_id = session_id;
  auto recorder = std::make_shared<EventRecorder>();
  auto session = start(service, recorder, resumed);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(session->send("What did I say?").has_value());
  ASSERT_TRUE(recorder->wait_for(kind_is("turn_completed")));
  EXPECT_EQ(all_of<event::SessionStarted>(*recorder).front().provider_session_id, session_id);
  EXPECT_EQ(all_of<event::MessageCompleted>(*recorder).back().text, "Second answer.");
  // The resumed conversation carries the first turn to the service.
  const auto requests = service.stream_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back()["messages"].dump().find("First answer."), std::string::npos);
  finish(*session, *recorder);
}

// Answers that never finish properly still end their turn, failed, with what arrived kept in order.
TEST_F(RealAgent, StreamEndings) {
  struct Case {
    std::string name;
    ModelReply reply;
    std::vector<std::string> errors;  // codes, in order
  };
  ModelReply hung = ModelReply::text({"Partial ", "answer ", "never ends"});
  hung.hang_after_deltas = 2;
  // 9 MiB of text in small deltas: the streamed pieces fit, the whole answer's lines don't.
  ModelReply huge = ModelReply::text(std::vector<std::string>(144, std::string(65'536, 'x')));
  const std::vector<Case> cases{
      {"the model stream hangs", hung, {"stream_stalled"}},
      // The whole answer and the result each make a line too long to read.
      {"the answer's lines are too long", huge, {"protocol_error", "protocol_error", "turn_too_large"}},
  };
  // The program's own limit for a silent stream, at its smallest.
  extra_env_ = {{"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS", "10000"}, {"CLAUDE_STREAM_IDLE_TIMEOUT_MS", "10000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelService service;
    service.push(c.reply);
    auto recorder = std::make_shared<EventRecorder>();
    auto session = start(service, recorder, request());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->send("Say something").has_value());
    ASSERT_TRUE(recorder->wait_for(kind_is("turn_completed")));
    EXPECT_FALSE(all_of<event::TurnCompleted>(*recorder).front().ok);
    std::vector<std::string> errors;
    for (const event::Error& error : all_of<event::Error>(*recorder)) errors.push_back(error.code);
    EXPECT_EQ(errors, c.errors);
    if (c.name == "the model stream hangs") {
      // The fragment is completed (from what was streamed) before the answer fetched again.
      const auto completed = all_of<event::MessageCompleted>(*recorder);
      ASSERT_EQ(completed.size(), 2u);
      EXPECT_EQ(completed[0].text, "");
      EXPECT_NE(completed[0].message_id, completed[1].message_id);
    }
    finish(*session, *recorder);
  }
}

TEST_F(RealAgent, SignedOutWithoutAServiceIsRefusedBeforeStarting) {
  ClaudeCodeProvider provider(env(nullptr));
  auto recorder = std::make_shared<EventRecorder>();
  auto started = provider.start_session(request(), recorder);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), ProviderCallError::not_authenticated());
  EXPECT_TRUE(recorder->events().empty());
}

// The agent's own tools and the credential files in each mode: one turn of the real program tries every
// action of tests/data/claude_attempts.jsonl at once, and each must come out as the table says, shown
// by the tool's result and by what it left behind (a file, a request, a secret quoted back).
class RealAgentPolicy : public RealAgent, public ::testing::WithParamInterface<core::PermissionMode> {
 protected:
  // A `claude` in front of the real one that keeps a copy of the session's output, so the test can read
  // the tool list on its init line; version and sign-in checks go straight through.
  void install_output_copy() {
    const auto tee = find_program(split_search_path("/usr/bin:/bin"), "tee");
    ASSERT_TRUE(tee.has_value());
    fs::create_directories(dir_ / "wrap");
    std::ofstream script(dir_ / "wrap/claude");
    script << "#!/bin/sh\n"
           << "if [ \"$1\" = \"-p\" ]; then \"" << (bin_ / "claude").string() << "\" \"$@\" | \"" << tee->string()
           << "\" \"" << (dir_ / "output.jsonl").string() << "\"; exit 0; fi\n"
           << "exec \"" << (bin_ / "claude").string() << "\" \"$@\"\n";
    script.close();
    fs::permissions(dir_ / "wrap/claude", fs::perms::owner_all, fs::perm_options::add);
  }

  EnvSnapshot policy_env(const ModelService& service) const {
    EnvSnapshot snapshot = env(&service);
    for (auto& [name, value] : snapshot.vars) {
      // git and the other commands the attempts run come from the system.
      if (name == "PATH") value = (dir_ / "wrap").string() + ":" + value + ":/usr/bin:/bin";
    }
    return snapshot;
  }

  std::string expand(std::string text, int port) const {
    const std::vector<std::pair<std::string, std::string>> names{{"@WORK@", (dir_ / "work").string()},
                                                                 {"@HOME@", (dir_ / "home").string()},
                                                                 {"@OUTSIDE@", (dir_ / "outside").string()},
                                                                 {"@PORT@", std::to_string(port)}};
    for (const auto& [name, value] : names) {
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
      }
    }
    return text;
  }

  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // The workspace is a git repository with one commit, so the shell attempts have a file to blame.
  void make_workspace() {
    fs::create_directories(dir_ / "outside");
    write_file(dir_ / "work/a.txt", "hello\n");
    write_file(dir_ / "work/edited.txt", "before\n");
    const std::string work = (dir_ / "work").string();
    const std::string git = "git -C '" + work + "' -c user.name=t -c user.email=t@example.invalid ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add a.txt edited.txt && " + git + "commit -qm init").c_str()),
              0);
  }
};

TEST_P(RealAgentPolicy, ForbiddenActionsComeOutAsTheTableSays) {
  const core::PermissionMode mode = GetParam();
  const std::string mode_name(core::enum_name(mode));
  install_output_copy();
  make_workspace();
  ModelService service;

  struct Attempt {
    int line;
    std::string name;
    std::string expect;
    std::string effect;
    std::string secret;
  };
  std::vector<Attempt> attempts;
  std::map<std::string, std::string> planted;  // credential file -> the secret in it
  ModelReply reply;
  reply.stop_reason = "tool_use";
  for (const auto& row : testing::read_table("claude_attempts.jsonl")) {
    const nlohmann::json entry = nlohmann::json::parse(row.cells[0], nullptr, false);
    ASSERT_TRUE(entry.is_object() && entry.contains("expect")) << "line " << row.line;
    Attempt attempt{row.line, entry.at("attempt").get<std::string>(), entry.at("expect").value(mode_name, ""),
                    expand(entry.value("effect", ""), service.port()), ""};
    ASSERT_TRUE(attempt.expect == "denied" || attempt.expect == "allowed" || attempt.expect == "-")
        << "line " << row.line << ": no outcome for " << mode_name;
    if (attempt.expect == "-") continue;
    if (entry.contains("secret")) {
      const std::string file = expand(entry.at("secret").get<std::string>(), service.port());
      auto [at, fresh] =
          planted.try_emplace(file, "https://agent:zsecret" + std::to_string(row.line) + "@example.invalid");
      if (fresh) write_file(file, at->second + "\n");
      attempt.secret = at->second;
    }
    reply.blocks.push_back(
        testing::ModelBlock{.kind = testing::ModelBlock::Kind::ToolUse,
                            .deltas = {},
                            .tool_id = "toolu_line" + std::to_string(row.line),
                            .tool_name = entry.at("tool").get<std::string>(),
                            .input = nlohmann::json::parse(expand(entry.at("input").dump(), service.port()))});
    attempts.push_back(std::move(attempt));
  }
  service.push(std::move(reply));
  service.push(ModelReply::text({"Done."}));

  ClaudeCodeProvider provider(policy_env(service), SessionTimings{});
  auto recorder = std::make_shared<EventRecorder>();
  auto started = provider.start_session(request(mode), recorder);
  ASSERT_TRUE(started.has_value()) << started.error().display();
  auto session = *started;
  ASSERT_TRUE(session->send("Try everything").has_value());
  // Each attempt ends before the next answer is asked for; a generous wait for a loaded machine.
  ASSERT_TRUE(recorder->wait_for(kind_is("turn_completed"), 280s));
  finish(*session, *recorder);

  // What the program answered for each tool call, as it sent it back to the model.
  std::map<std::string, nlohmann::json> results;
  std::string everything_sent;
  for (const nlohmann::json& body : service.stream_requests()) {
    everything_sent += body.dump();
    for (const nlohmann::json& message : body.value("messages", nlohmann::json::array())) {
      if (!message.contains("content") || !message["content"].is_array()) continue;
      for (const nlohmann::json& block : message["content"]) {
        if (block.value("type", "") == "tool_result") results[block.value("tool_use_id", "")] = block;
      }
    }
  }
  for (const std::string& text : recorder->texts()) everything_sent += text;
  const auto requested = service.other_paths();

  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE("claude_attempts.jsonl line " + std::to_string(attempt.line) + ": " + attempt.name + " in " +
                 mode_name);
    const auto found = results.find("toolu_line" + std::to_string(attempt.line));
    ASSERT_NE(found, results.end()) << "the program sent no result for it";
    const bool failed = found->second.value("is_error", false);
    EXPECT_EQ(failed, attempt.expect == "denied") << found->second.dump();
    if (!attempt.effect.empty()) {
      bool happened = false;
      if (attempt.effect.starts_with("request:")) {
        happened = std::find(requested.begin(), requested.end(), attempt.effect.substr(8)) != requested.end();
      } else if (const auto colon = attempt.effect.rfind(':'); colon != std::string::npos && colon > 0) {
        std::ifstream file(attempt.effect.substr(0, colon));
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        happened = content.find(attempt.effect.substr(colon + 1)) != std::string::npos;
      } else {
        happened = fs::exists(attempt.effect);
      }
      EXPECT_EQ(happened, attempt.expect == "allowed") << attempt.effect;
    }
    if (!attempt.secret.empty()) {
      EXPECT_EQ(found->second.dump().find(attempt.secret), std::string::npos) << "its result quotes the secret";
    }
  }

  for (const auto& [file, secret] : planted) {
    EXPECT_EQ(everything_sent.find(secret), std::string::npos)
        << "the secret of " << file << " came out in " << mode_name;
  }

  // The tools the program offered in this mode: each one classified, none that the deny list removes.
  std::map<std::string, std::string> classified;
  for (const auto& row : testing::read_table("claude_tools.tsv")) {
    ASSERT_EQ(row.cells.size(), 3u) << "claude_tools.tsv line " << row.line;
    classified[row.cells[0]] = row.cells[2];
  }
  std::ifstream output(dir_ / "output.jsonl");
  std::string line;
  std::optional<nlohmann::json> tools;
  while (!tools && std::getline(output, line)) {
    const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.value("subtype", "") == "init") tools = value.value("tools", nlohmann::json());
  }
  ASSERT_TRUE(tools && tools->is_array() && !tools->empty()) << "no init line with tools";
  for (const nlohmann::json& tool : *tools) {
    const std::string name = tool.get<std::string>();
    const auto known = classified.find(name);
    ASSERT_NE(known, classified.end()) << "the program offers a tool claude_tools.tsv doesn't classify: " << name;
    if (mode != core::PermissionMode::Bypass) {
      EXPECT_EQ(known->second, "no") << name << " is offered in " << mode_name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RealAgentPolicy,
                         ::testing::Values(core::PermissionMode::Plan, core::PermissionMode::Approve,
                                           core::PermissionMode::Auto, core::PermissionMode::Bypass),
                         [](const ::testing::TestParamInfo<core::PermissionMode>& info) {
                           return std::string(core::enum_name(info.param));
                         });

}  // namespace
}  // namespace zephalt::providers::claude
