/*
 * Drives the thread commands against a scripted agent: a test calls a command as a page would,
 * emits the events an agent would send, and checks the answer, the stored rows and what the
 * agent's session received. Bed assembles the database, provider registry, runtime and channels,
 * and EngineBed replaces its runtime with one started on the permission engine. Emitted events are
 * handled on other threads, so tests wait for a stored status before relying on it, while
 * LiveThread's events are applied directly. Several tests depend on order: detection before a
 * start, a stored session id before a resume, and threads ended before the application's stop
 * record.
 */
#include "zephalt/desktop/thread_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "support/core_harness.hpp"
#include "support/desktop_harness.hpp"
#include "support/fake_channel.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/desktop/exit.hpp"
#include "zephalt/desktop/permission_commands.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/store.hpp"
#include "zephalt/permissions/testing/fakes.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/naming.hpp"
#include "zephalt/threads/provider_sync.hpp"
#include "zephalt/threads/start.hpp"

namespace {

using namespace zephalt;
using desktop::CommandCall;
using desktop::CommandResult;
using nlohmann::json;
using providers::ThreadEvent;
namespace ev = providers::event;
namespace zt = zephalt::testing;
using zt::describe;
using zt::eventually;

// The thread commands over a thread runtime with a scripted agent ("claude-code") that provider
// detection registers, as the host assembles them.
struct Bed {
  // Declared first and so destroyed last: the members below share its core, provider and runtime.
  zt::ThreadBed tb;
  desktop::AppState state;
  // Counts detector calls; atomic, so that calls from other threads are counted correctly too.
  std::atomic<int> detections{0};
  std::shared_ptr<providers::ProviderRegistry> registry;
  // What the commands receive instead of the runtime itself. Its runtime may be empty, which is
  // how a host without a working thread runtime looks to them.
  std::shared_ptr<threads::ThreadCommandState> slot = std::make_shared<threads::ThreadCommandState>();
  zt::FakeChannelResolver channels;

  // Passing false leaves the slot without a runtime but keeps the registry and providers, for the
  // tests of unavailable threads and for EngineBed, which starts its own.
  explicit Bed(bool with_runtime = true) {
    state.runtime = tb.core;
    auto provider = tb.provider;
    // The registry gets an empty environment, a factory that knows just "claude-code" and answers
    // null for other ids, and a detector that reports whatever it is asked about as installed and
    // signed in. No real agent has to be on the machine.
    registry = std::make_shared<providers::ProviderRegistry>(
        providers::EnvSnapshot{},
        [provider](std::string_view id) -> std::shared_ptr<providers::AgentProvider> {
          if (id == "claude-code") return provider;
          return nullptr;
        },
        [this](const providers::ProviderDescription& desc, const providers::EnvSnapshot&) {
          ++detections;
          providers::DetectionOutcome outcome;
          outcome.detection.provider_id = desc.id;
          outcome.detection.display_name = desc.display_name;
          outcome.detection.state = providers::DetectionState::Installed;
          outcome.detection.auth = providers::AuthState::Authenticated;
          return outcome;
        });
    slot->providers = tb.providers;
    if (with_runtime) slot->runtime = std::make_shared<threads::RuntimeHandle>(tb.runtime, 0);
    providers::ProviderCapabilities capabilities;
    capabilities.interrupt = true;
    capabilities.resume = true;
    // The third value marks the default model, so "sonnet" is the one reported as default by the
    // options test.
    capabilities.models = {{"sonnet", "Sonnet", true}, {"opus", "Opus", false}};
    tb.provider->set_capabilities(capabilities);
  }
  // A destructor's body runs before its members are destroyed, so the bed lets go of the runtime
  // handle while the core, provider and registry are all still there.
  ~Bed() { slot.reset(); }

  // The label says which page is calling, and stream ownership depends on it. The call points at
  // this bed's channel resolver, so it must not outlive the bed.
  CommandCall call(json args = json::object(), std::string label = "main") {
    CommandCall c;
    c.webview_label = std::move(label);
    c.payload = std::move(args);
    c.channels = &channels;
    return c;
  }

  json create_args(std::string prompt = "Fix the build") {
    return {{"providerId", "claude-code"},
            {"workspaceId", tb.workspace_id},
            {"permissionMode", "approve"},
            {"prompt", std::move(prompt)}};
  }

  // Creates a thread through the command; gives its id.
  std::string create(std::string prompt = "Fix the build") {
    auto r = desktop::thread_create(state, *registry, *slot, call(create_args(std::move(prompt))));
    EXPECT_TRUE(r) << describe(r);
    return r ? (*r)["id"].get<std::string>() : std::string();
  }

  // Reads the stored status instead of a command's answer, so tests see what would survive a
  // restart. The ids are pasted into the SQL, which suits generated ids only.
  std::string status(const std::string& id) { return tb.text("SELECT status FROM threads WHERE id = '" + id + "'"); }
  std::int64_t count(const std::string& sql) { return tb.number(sql); }
  bool wait_status(const std::string& id, const std::string& wanted) {
    return eventually([&] { return status(id) == wanted; });
  }
  std::int64_t assistant_rows(const std::string& id) {
    return count("SELECT COUNT(*) FROM thread_messages WHERE role = 'assistant' AND thread_id = '" + id + "'");
  }
  // Asks the runtime whether it still holds the thread. This is separate from the stored status: a
  // thread can be idle in the database with or without a live session.
  bool live(const std::string& id) {
    for (const auto& handle : tb.runtime->live_threads()) {
      if (handle->thread_id() == id) return true;
    }
    return false;
  }
};

// "<n>x" stands for n copies of x; "<drop>" removes the key.
void expand(json& args) {
  // The loop has no step in its header because erase already gives the next element; stepping
  // again would skip one or pass the end.
  for (auto it = args.begin(); it != args.end();) {
    if (it->is_string()) {
      const std::string text = *it;
      if (text == "<drop>") {
        it = args.erase(it);
        continue;
      }
      if (text.starts_with('<') && text.find('>') != std::string::npos) {
        const auto close = text.find('>');
        const int n = std::stoi(text.substr(1, close - 1));
        // Everything after the bracket is repeated: for "<3>ab" the bracket closes at index 2, n
        // is 3 and the result is "ababab". This lets a table row state a very long prompt briefly.
        std::string out;
        for (int i = 0; i < n; ++i) out += text.substr(close + 1);
        *it = out;
      }
    }
    ++it;
  }
}

// ---- creation ----

TEST(ThreadCreate, ChecksRunInOrderAndNothingIsStoredOnARefusal) {
  Bed bed;
  const std::string gone = core::new_id();
  const std::filesystem::path gone_root = bed.tb.dir / "gone";
  std::filesystem::create_directories(gone_root);
  // The row is inserted directly and its folder deleted afterwards, so the workspace is known to
  // the database but has nowhere to run.
  bed.tb.exec("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('" + gone +
              "', 'gone', '" + gone_root.string() + "', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  std::filesystem::remove_all(gone_root);

  for (const auto& [line_no, cells] : zt::read_table("thread_create.jsonl")) {
    SCOPED_TRACE("thread_create.jsonl line " + std::to_string(line_no));
    const json row = json::parse(cells[0]);
    json args = bed.create_args();
    // A row lists only what differs from a valid request. Its values go over the defaults before
    // expand runs, so "<drop>" can also remove a default key.
    for (const auto& [key, value] : row["args"].items()) args[key] = value;
    expand(args);
    // "unknown" becomes a well-formed id without a row, while "gone" becomes the id with a row and
    // no folder; the two reach different checks.
    if (args.value("workspaceId", "") == "unknown") args["workspaceId"] = core::new_id();
    if (args.value("workspaceId", "") == "gone") args["workspaceId"] = gone;

    zt::LogRecorder logs;
    const auto threads_before = bed.count("SELECT COUNT(*) FROM threads");
    auto r = desktop::thread_create(bed.state, *bed.registry, *bed.slot, bed.call(args));
    // Handled before "code" is read: row is const here, and indexing a const JSON object with an
    // absent key is undefined behaviour.
    if (row.value("invalid_args", false)) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_invalid_args());
      EXPECT_EQ(bed.count("SELECT COUNT(*) FROM threads"), threads_before);
      continue;
    }
    if (row["code"].is_null()) {
      ASSERT_TRUE(r) << describe(r);
      const std::string id = (*r)["id"];
      EXPECT_EQ((*r)["status"], "active");
      if (row.contains("name")) {
        // "<derived>" means the name made from the default prompt. It is computed with the
        // product's own function, so the table does not repeat the naming rule.
        const json expected =
            row["name"] == "<derived>" ? json(threads::name_from_prompt("Fix the build")) : row["name"];
        EXPECT_EQ((*r)["name"], expected);
      }
      if (row.contains("model")) {
        EXPECT_EQ((*r)["model"], row["model"]);
      }
      EXPECT_EQ(bed.count("SELECT COUNT(*) FROM threads"), threads_before + 1);
      EXPECT_EQ(logs.count("thread.created", "INFO"), 1u);
      // The thread has a live session now; stopping it keeps agents from piling up across the
      // rows.
      ASSERT_TRUE(desktop::thread_stop(*bed.slot, bed.call({{"threadId", id}})));
      continue;
    }
    ASSERT_FALSE(r) << describe(r);
    ASSERT_FALSE(r.error().is_invalid_args()) << r.error().text();
    EXPECT_EQ(r.error().ipc().code, row["code"]);
    if (row.contains("message")) {
      EXPECT_EQ(r.error().ipc().message, row["message"]);
    }
    EXPECT_EQ(bed.count("SELECT COUNT(*) FROM threads"), threads_before);
    // With a runtime present each refusal in the table is logged once as an error, in contrast to
    // the missing runtime below, which is not logged.
    EXPECT_EQ(logs.count("ipc.command_failed", "ERROR"), 1u);
  }
}

TEST(ThreadCreate, AgentThatCannotStartLeavesAFailedThreadAndAnswersItsView) {
  Bed bed;
  bed.tb.provider->fail_starts(providers::ProviderCallError::not_installed());
  auto r = desktop::thread_create(bed.state, *bed.registry, *bed.slot, bed.call(bed.create_args()));
  // The command succeeds although the agent did not start: the thread was stored before the start
  // was tried, so the page gets a thread to show, with the failure in its status and error.
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_FALSE((*r)["error"].is_null());
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM events WHERE type = 'thread.failed'"), 1);
}

TEST(ThreadCommands, WithoutARuntimeDetectionStillRunsOnceAndEveryCommandAnswersUnlogged) {
  Bed bed(false);
  // No thread has this id. Since the commands still answer threads_unavailable, the missing
  // runtime is noticed before the thread is looked up.
  const std::string id = core::new_id();
  using Command = std::function<CommandResult(Bed&)>;
  // The entries carry complete arguments, so a refusal cannot be blamed on the request. Those that
  // capture do so for the shared id; the stream entry also makes a channel, because its argument
  // has to name one.
  const std::vector<std::pair<std::string, Command>> commands = {
      {"create", [](Bed& b) { return desktop::thread_create(b.state, *b.registry, *b.slot, b.call(b.create_args())); }},
      {"resume",
       [&](Bed& b) {
         return desktop::thread_resume(b.state, *b.registry, *b.slot, b.call({{"threadId", id}}));
       }},
      {"options", [](Bed& b) { return desktop::thread_options(b.state, *b.registry, *b.slot, b.call()); }},
      {"send",
       [&](Bed& b) {
         return desktop::thread_send(*b.slot, b.call({{"threadId", id}, {"text", "hi"}}));
       }},
      {"interrupt",
       [&](Bed& b) {
         return desktop::thread_interrupt(*b.slot, b.call({{"threadId", id}}));
       }},
      {"stop",
       [&](Bed& b) {
         return desktop::thread_stop(*b.slot, b.call({{"threadId", id}}));
       }},
      {"rename",
       [&](Bed& b) {
         return desktop::thread_rename(*b.slot, b.call({{"threadId", id}, {"name", "x"}}));
       }},
      {"archive",
       [&](Bed& b) {
         return desktop::thread_archive(*b.slot, b.call({{"threadId", id}}));
       }},
      {"get",
       [&](Bed& b) {
         return desktop::thread_get(*b.slot, b.call({{"threadId", id}}));
       }},
      {"list", [](Bed& b) { return desktop::thread_list(*b.slot, b.call()); }},
      {"messages",
       [&](Bed& b) {
         return desktop::thread_messages(*b.slot, b.call({{"threadId", id}, {"limit", 10}}));
       }},
      {"tool calls",
       [&](Bed& b) {
         return desktop::thread_tool_calls(*b.slot, b.call({{"threadId", id}, {"limit", 10}}));
       }},
      {"stream", [&](Bed& b) {
         auto [channel, reference] = b.channels.make();
         return desktop::thread_stream(*b.slot, b.call({{"threadId", id}, {"onEvent", reference}}));
       }}};
  zt::LogRecorder logs;
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    auto r = command(bed);
    ASSERT_FALSE(r) << describe(r);
    // Reading the ipc part of an error makes sense only when it is not an argument error, so this
    // is asserted first.
    ASSERT_FALSE(r.error().is_invalid_args()) << r.error().text();
    EXPECT_EQ(r.error().ipc().code, "threads_unavailable");
  }
  EXPECT_EQ(logs.count("ipc.command_failed"), 0u);
  EXPECT_GT(bed.detections.load(), 0);
  const int after_first = bed.detections.load();
  (void)desktop::thread_options(bed.state, *bed.registry, *bed.slot, bed.call());
  // Compared with the earlier total and not with 1, because the detector is called with a provider
  // description and may run for more than one. What matters is that asking again adds nothing.
  EXPECT_EQ(bed.detections.load(), after_first);
}

// ---- the whole road of a thread ----

TEST(ThreadLifecycle, CreateAnswerSendStopResume) {
  Bed bed;
  // Blank space on both sides shows what is trimmed: the agent later receives "  Fix the build",
  // with the leading spaces kept and the trailing ones and the line break gone.
  json args = bed.create_args("  Fix the build  \n");
  args["model"] = "opus";
  auto created = desktop::thread_create(bed.state, *bed.registry, *bed.slot, bed.call(args));
  ASSERT_TRUE(created) << describe(created);
  const std::string id = (*created)["id"];
  const std::string session_id = core::new_id();
  auto& provider = *bed.tb.provider;
  ASSERT_EQ(provider.starts(), 1u);
  const auto request = provider.requests().at(0);
  EXPECT_EQ(request.model, "opus");
  EXPECT_EQ(request.permission_mode, core::PermissionMode::Approve);
  EXPECT_EQ(request.working_folder, bed.tb.workspace_root.string());
  // A new thread has no earlier conversation, so no session id may be passed to the agent.
  EXPECT_FALSE(request.resume_session_id);
  EXPECT_EQ(provider.session(0)->sent(), std::vector<std::string>{"  Fix the build"});

  // The agent names its own session here. The id has to be stored now, because the resume further
  // down must hand it back.
  provider.emit(0, ev::SessionStarted{session_id, std::optional<std::string>("opus")});
  provider.emit(0, ev::MessageDelta{"m1", "Looking "});
  provider.emit(0, ev::MessageDelta{"m1", "at it."});
  // The completed event repeats the text of both deltas; it must close the same message and not
  // add a second row.
  provider.emit(0, ev::MessageCompleted{"m1", "Looking at it."});
  provider.emit(0, ev::Usage{{10, 5, std::nullopt}});
  provider.emit(0, ev::Usage{{3, 2, std::nullopt}});
  provider.emit(0, ev::TurnCompleted{true});
  ASSERT_TRUE(bed.wait_status(id, "idle"));
  EXPECT_EQ(bed.assistant_rows(id), 1);
  EXPECT_EQ(bed.tb.text("SELECT content FROM thread_messages WHERE role = 'assistant'"), "Looking at it.");
  // Usage reports are added up and do not replace each other: 10 + 5 from the first and 3 + 2 from
  // the second give 20.
  EXPECT_EQ(bed.count("SELECT input_tokens + output_tokens FROM threads WHERE id = '" + id + "'"), 20);

  auto sent = desktop::thread_send(*bed.slot, bed.call({{"threadId", id}, {"text", "And the tests"}}));
  ASSERT_TRUE(sent) << describe(sent);
  // The finished turn left the session open, so the next message goes to session 0 without a new
  // start.
  EXPECT_EQ(provider.session(0)->sent().back(), "And the tests");

  auto stopped = desktop::thread_stop(*bed.slot, bed.call({{"threadId", id}}));
  ASSERT_TRUE(stopped) << describe(stopped);
  EXPECT_EQ((*stopped)["status"], "interrupted");
  EXPECT_EQ((*stopped)["currentActivity"], "Stopped by you");
  // The stop removed the live session, so a repeat has nothing to act on and is refused instead of
  // answering the same view again.
  auto again = desktop::thread_stop(*bed.slot, bed.call({{"threadId", id}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().ipc().code, "thread_not_running");

  // Blank text on a resume counts as no text: the agent is started with its old session id,
  // nothing is sent, and the thread ends up idle and not active.
  auto resumed =
      desktop::thread_resume(bed.state, *bed.registry, *bed.slot, bed.call({{"threadId", id}, {"text", "  "}}));
  ASSERT_TRUE(resumed) << describe(resumed);
  ASSERT_EQ(provider.starts(), 2u);
  EXPECT_EQ(provider.requests().at(1).resume_session_id, session_id);
  EXPECT_TRUE(provider.session(1)->sent().empty());
  EXPECT_EQ((*resumed)["status"], "idle");
  // The agent can continue the old conversation, so no notice about a new session is written.
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM thread_messages WHERE role = 'system'"), 0);

  auto twice = desktop::thread_resume(bed.state, *bed.registry, *bed.slot, bed.call({{"threadId", id}}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().ipc().code, "thread_already_running");
}

// The same commands over the started permission engine and the runtime started on it, as the
// host wires them: the agent's approval requests go through the engine's policy and the user's
// answers come back through the approval commands.
struct EngineBed : Bed {
  // One handle shared by both sides: the permission service is built with it before any runtime
  // exists, and the runtime start receives the same object afterwards.
  std::shared_ptr<permissions::ThreadAccessHandle> access = std::make_shared<permissions::ThreadAccessHandle>();

  // The order matters: the base leaves the runtime out, the permission service is made next, and
  // only then is the runtime started, since it takes the service as an argument.
  EngineBed() : Bed(false) {
    state.permissions = std::make_shared<permissions::PermissionService>(
        tb.core, std::make_shared<permissions::CoreWorkspaceLookup>(tb.core), access,
        std::make_shared<permissions::SystemClock>());
    state.thread_access = access;
    slot =
        threads::start_thread_runtime(tb.core, threads::registry_provider_sync(registry), state.permissions, *access);
  }

  // The id of the one pending approval request.
  std::string pending_request() {
    auto listed = desktop::approval_list(state, call({{"status", "pending"}}));
    EXPECT_TRUE(listed) << describe(listed);
    // Exactly one pending request is expected. With none or several the test is marked failed and
    // an empty id returned, which callers check before they decide on it.
    if (!listed || listed->size() != 1) {
      ADD_FAILURE() << "pending requests: " << (listed ? listed->dump() : std::string());
      return {};
    }
    return (*listed)[0]["id"];
  }

  // Builds the event an agent sends when it wants to run a command. The agent's own request id
  // goes in here and must come back in the answer, although the page decides by a different id,
  // the engine's.
  ev::ApprovalRequired asks_to_run(std::string agent_request, std::string command) {
    permissions::NormalizedAction action;
    action.summary = "Run " + command;
    action.action = permissions::CommandAction{command, {}, tb.workspace_root.string()};
    return ev::ApprovalRequired{std::move(agent_request), std::move(action)};
  }
};

TEST(ThreadApprovals, AnAskedActionWaitsForTheUserAndTheAnswerReachesTheAgent) {
  EngineBed bed;
  ASSERT_TRUE(bed.slot->runtime);
  const std::string id = bed.create();
  auto& provider = *bed.tb.provider;
  ASSERT_EQ(provider.starts(), 1u);
  auto session = provider.session(0);
  // Asks again on each call, so the pending count is the present one and not a copy from before
  // the decision.
  auto thread_view = [&] { return *desktop::thread_get(*bed.slot, bed.call({{"threadId", id}})); };
  auto tool_status = [&](const std::string& call) {
    return bed.tb.text("SELECT status FROM tool_calls WHERE provider_call_id = '" + call + "'");
  };

  // Approved once: the agent hears it and the turn goes on to its end.
  provider.emit(0, ev::ToolRequested{"call-1", "Bash", "Run npm install"});
  provider.emit(0, bed.asks_to_run("agent-req-1", "npm install"));
  // The event is handled on another thread. Waiting for the stored status makes sure the request
  // exists before the pending list is read.
  ASSERT_TRUE(bed.wait_status(id, "waiting_for_permission"));
  EXPECT_EQ(thread_view()["pendingApprovals"], 1);
  const std::string first = bed.pending_request();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(session->answers().empty()) << "nothing was answered before the user";
  auto approved = desktop::approval_decide(bed.state, bed.call({{"requestId", first}, {"decision", "approve_once"}}));
  ASSERT_TRUE(approved) << describe(approved);
  EXPECT_EQ((*approved)["status"], "approved");
  // The decision is stored before the answer has necessarily reached the agent, so the session is
  // polled and not read at once.
  ASSERT_TRUE(eventually([&] { return !session->answers().empty(); }));
  EXPECT_EQ(session->answers(),
            (std::vector<zt::ScriptedSession::Answer>{{"agent-req-1", core::ApprovalDecision::ApproveOnce}}));
  ASSERT_TRUE(bed.wait_status(id, "active"));
  EXPECT_EQ(thread_view()["pendingApprovals"], 0);
  // An approval only lets the agent go on; the tool call still becomes completed through the
  // agent's own started and completed events.
  provider.emit(0, ev::ToolStarted{"call-1"});
  provider.emit(0, ev::ToolCompleted{"call-1", true, std::string("added 3 packages")});
  provider.emit(0, ev::TurnCompleted{true});
  ASSERT_TRUE(bed.wait_status(id, "idle"));
  EXPECT_EQ(tool_status("call-1"), "completed");

  // Denied: the agent hears it and gives the tool call up.
  ASSERT_TRUE(desktop::thread_send(*bed.slot, bed.call({{"threadId", id}, {"text", "Publish it"}})));
  provider.emit(0, ev::ToolRequested{"call-2", "Bash", "Run npm publish"});
  provider.emit(0, bed.asks_to_run("agent-req-2", "npm publish"));
  ASSERT_TRUE(bed.wait_status(id, "waiting_for_permission"));
  const std::string second = bed.pending_request();
  ASSERT_FALSE(second.empty());
  // The first request was decided, so the pending list must now hold the new one alone.
  EXPECT_NE(second, first);
  auto denied = desktop::approval_decide(bed.state, bed.call({{"requestId", second}, {"decision", "deny"}}));
  ASSERT_TRUE(denied) << describe(denied);
  EXPECT_EQ((*denied)["status"], "denied");
  // The session keeps its answers, so the second decision is seen as a count of 2 and read from
  // the back.
  ASSERT_TRUE(eventually([&] { return session->answers().size() == 2; }));
  EXPECT_EQ(session->answers().back(), (zt::ScriptedSession::Answer{"agent-req-2", core::ApprovalDecision::Deny}));
  ASSERT_TRUE(bed.wait_status(id, "active"));
  // A denial does not end the tool call by itself: the agent reports it as unsuccessful, and that
  // is what stores it as failed.
  provider.emit(0, ev::ToolCompleted{"call-2", false, std::string("The user denied this command.")});
  provider.emit(0, ev::TurnCompleted{true});
  ASSERT_TRUE(bed.wait_status(id, "idle"));
  EXPECT_EQ(tool_status("call-2"), "failed");
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM approvals WHERE status = 'pending'"), 0);

  ASSERT_TRUE(desktop::thread_stop(*bed.slot, bed.call({{"threadId", id}})));
}

TEST(ThreadResume, NoticeOnlyWhenTheConversationCannotContinueAndThereWereMessages) {
  Bed bed;
  // Empty capabilities take away the resume support set by Bed, so both threads have to start a
  // new conversation.
  bed.tb.provider->set_capabilities({});
  const std::string with_messages = bed.tb.add_thread(core::ThreadStatus::Interrupted);
  bed.tb.add_message(with_messages, core::MessageRole::User, "earlier");
  const std::string empty = bed.tb.add_thread(core::ThreadStatus::Interrupted);
  for (const auto& id : {with_messages, empty}) {
    auto r = desktop::thread_resume(bed.state, *bed.registry, *bed.slot, bed.call({{"threadId", id}}));
    ASSERT_TRUE(r) << describe(r);
  }
  EXPECT_EQ(
      bed.tb.text("SELECT content FROM thread_messages WHERE role = 'system' AND thread_id = '" + with_messages + "'"),
      threads::kNewSessionNotice);
  // The count covers all roles: a thread without messages has lost no context, so it gets no
  // notice and stays empty.
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM thread_messages WHERE thread_id = '" + empty + "'"), 0);
}

TEST(ThreadResume, PausedThreadWithALiveSessionContinuesWithoutANewSession) {
  Bed bed;
  // This thread is put into the runtime with a session of its own, not started through the
  // provider. The provider's start count is therefore 0 and stays there if the session is reused.
  zt::LiveThread thread(bed.tb, core::ThreadStatus::Paused);
  auto r = desktop::thread_resume(bed.state, *bed.registry, *bed.slot,
                                  bed.call({{"threadId", thread.id}, {"text", "go on"}}));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(bed.tb.provider->starts(), 0u);
  EXPECT_EQ(thread.session->sent(), std::vector<std::string>{"go on"});
  EXPECT_EQ((*r)["status"], "active");
}

// ---- interrupts ----

TEST(ThreadInterrupt, RefusalsChangeNothing) {
  Bed bed;
  // A session is live here but no turn is running, so this reaches a different refusal from the
  // thread without a session at the end.
  zt::LiveThread idle(bed.tb, core::ThreadStatus::Idle);
  auto r = desktop::thread_interrupt(*bed.slot, bed.call({{"threadId", idle.id}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ipc().code, "thread_not_working");
  EXPECT_EQ(r.error().ipc().message, "This thread isn't working on anything right now.");

  zt::LiveThread busy(bed.tb, core::ThreadStatus::Thinking);
  // The session will refuse the interrupt. An unsupported call becomes advice to stop the thread,
  // while the I/O error used next becomes interrupt_failed in the provider category.
  busy.session->refuse_with(providers::ProviderCallError::unsupported());
  r = desktop::thread_interrupt(*bed.slot, bed.call({{"threadId", busy.id}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ipc().code, "interrupt_unsupported");
  EXPECT_EQ(r.error().ipc().message, "Claude Code can't interrupt a turn. Stop the thread instead.");
  // The turn is still running because the agent did not accept the interrupt, so the stored status
  // must not move to idle.
  EXPECT_EQ(bed.status(busy.id), "thinking");

  busy.session->refuse_with(providers::ProviderCallError::io("pipe closed"));
  r = desktop::thread_interrupt(*bed.slot, bed.call({{"threadId", busy.id}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ipc().code, "interrupt_failed");
  EXPECT_EQ(r.error().ipc().category, core::ErrorKind::Provider);
  EXPECT_EQ(bed.status(busy.id), "thinking");

  const std::string stopped = bed.tb.add_thread(core::ThreadStatus::Interrupted);
  r = desktop::thread_interrupt(*bed.slot, bed.call({{"threadId", stopped}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ipc().code, "thread_not_running");
}

TEST(ThreadInterrupt, WaitingForPermissionWithdrawsAndExpiresTheRequests) {
  Bed bed;
  zt::LiveThread thread(bed.tb, core::ThreadStatus::WaitingForPermission);
  const std::string tool = bed.tb.add_tool_call(thread.id, threads::ToolCallStatus::Requested);
  thread.with_state([](threads::ThreadHandleState& state) {
    // The waiting state is built by hand in two places: the request in the live thread's memory
    // and the count in its row. The interrupt has to clear both.
    state.pending_approvals["req-1"] = {"agent-req-1", "Run ls"};
    return 0;
  });
  bed.tb.exec("UPDATE threads SET pending_approvals = 1 WHERE id = '" + thread.id + "'");
  // This text has been streamed but not completed, so the interrupt is what has to store it, cut
  // where it stands.
  thread.apply_ok(ev::MessageDelta{"m1", "Half an answ"});

  auto r = desktop::thread_interrupt(*bed.slot, bed.call({{"threadId", thread.id}}));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ((*r)["status"], "idle");
  EXPECT_EQ((*r)["currentActivity"], "Interrupted by you");
  EXPECT_EQ((*r)["pendingApprovals"], 0);
  // An agent waiting for permission would wait on, so the open request is answered with a denial
  // on the user's behalf.
  EXPECT_EQ(thread.session->answers(),
            (std::vector<zt::ScriptedSession::Answer>{{"agent-req-1", core::ApprovalDecision::Deny}}));
  // The permission side must hear of it too, or its requests for this turn would stay open.
  EXPECT_EQ(bed.tb.gate->stopped(), std::vector<std::string>{thread.id});
  EXPECT_EQ(bed.tb.text("SELECT status FROM tool_calls WHERE id = '" + tool + "'"), "cancelled");

  // The agent's late text of the cut message is dropped: the message is stored once.
  thread.apply_ok(ev::MessageDelta{"m1", "er, and more"});
  // The agent may finish a message the user has already cut off. Storing this full text would add
  // a second row or change what the user saw when interrupting.
  thread.apply_ok(ev::MessageCompleted{"m1", "Half an answer, and more"});
  thread.apply_ok(ev::TurnCompleted{false});
  EXPECT_EQ(bed.assistant_rows(thread.id), 1);
  EXPECT_EQ(bed.tb.text("SELECT content FROM thread_messages WHERE role = 'assistant'"), "Half an answ");
  // An interrupt ends the turn and not the session, so the thread can take another message without
  // a resume.
  EXPECT_TRUE(bed.live(thread.id));
}

TEST(ThreadInterrupt, AnInterruptTheAgentDidNotConfirmEndsTheThreadInterrupted) {
  Bed bed;
  const std::string id = bed.create();
  auto& provider = *bed.tb.provider;
  // The answer comes before the agent has confirmed anything, so what the agent reports afterwards
  // can still change how the thread ends.
  auto r = desktop::thread_interrupt(*bed.slot, bed.call({{"threadId", id}}));
  ASSERT_TRUE(r) << describe(r);
  // The agent gave no receipt: its session reports it and the process ends cleanly on EOF.
  provider.emit(0, ev::Error{std::string(ev::kInterruptUnconfirmedCode), "No confirmation", true});
  // Exit code 0 alone would look like a completed thread. The error sent just before it carries
  // the unconfirmed code, so the order of these two events decides the result.
  provider.emit(0, ev::Exited{0});
  ASSERT_TRUE(bed.wait_status(id, "interrupted"));
  EXPECT_EQ(bed.tb.text("SELECT current_activity FROM threads WHERE id = '" + id + "'"), "Interrupted by you");
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM events WHERE type IN ('thread.completed', 'thread.failed')"), 0);
  EXPECT_FALSE(bed.live(id));
}

TEST(ThreadStop, StopDuringAFloodOfAgentEventsEndsCleanly) {
  Bed bed;
  const std::string id = bed.create();
  auto& provider = *bed.tb.provider;
  // Tells the main thread that the flood is well under way, so the stop meets events already
  // handled as well as events still coming.
  std::atomic<bool> halfway{false};
  std::thread flood([&] {
    for (int i = 0; i < 10'000; ++i) {
      // Every hundredth step opens a tool call, which makes 100 in all, and i / 1000 spreads the
      // deltas over ten messages, m0 to m9. None of them is ever completed by the agent.
      if (i % 100 == 0) {
        const std::string call = "call-" + std::to_string(i);
        provider.emit(0, ev::ToolRequested{call, "Bash", "Run step " + std::to_string(i)});
        provider.emit(0, ev::ToolStarted{call});
      }
      provider.emit(0, ev::MessageDelta{"m" + std::to_string(i / 1000), "x"});
      if (i == 5'000) halfway = true;
    }
  });
  ASSERT_TRUE(eventually([&] { return halfway.load(); }));
  auto r = desktop::thread_stop(*bed.slot, bed.call({{"threadId", id}}));
  ASSERT_TRUE(r) << describe(r);
  flood.join();
  // Counted after the stop and after the last emit. Closing the session and waiting for its worker
  // lets any queued events drain, and they must not add rows to a stopped thread.
  const auto messages = bed.count("SELECT COUNT(*) FROM thread_messages");
  const auto tools = bed.count("SELECT COUNT(*) FROM tool_calls");
  provider.close(0);
  ASSERT_TRUE(bed.tb.workers.wait_finished(1));
  EXPECT_EQ(bed.status(id), "interrupted");
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM thread_messages"), messages);
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM tool_calls"), tools);
  // Tool calls the agent left open must be closed by the stop, since no later event will do it.
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM tool_calls WHERE status IN ('requested', 'running')"), 0);
}

// ---- archive, rename and the races around a session start ----

TEST(ThreadArchive, RefusedWhileLiveRepeatKeepsTheFirstTime) {
  Bed bed;
  zt::LiveThread live(bed.tb, core::ThreadStatus::Active);
  auto r = desktop::thread_archive(*bed.slot, bed.call({{"threadId", live.id}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ipc().code, "thread_running");

  const std::string id = bed.tb.add_thread(core::ThreadStatus::Interrupted);
  ASSERT_TRUE(desktop::thread_archive(*bed.slot, bed.call({{"threadId", id}})));
  const std::string first = bed.tb.text("SELECT archived_at FROM threads WHERE id = '" + id + "'");
  ASSERT_TRUE(desktop::thread_archive(*bed.slot, bed.call({{"threadId", id}})));
  // Archiving twice is allowed and keeps the first time stamp, yet the repeat still records an
  // event, which is why two are counted below.
  EXPECT_EQ(bed.tb.text("SELECT archived_at FROM threads WHERE id = '" + id + "'"), first);
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM events WHERE type = 'thread.archived'"), 2);

  for (auto* command : {&desktop::thread_send}) {
    auto refused = (*command)(*bed.slot, bed.call({{"threadId", id}, {"text", "hi"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().ipc().code, "thread_archived");
  }
  // Resuming is refused as well, so an archived thread can't get an agent through either way in.
  auto resumed = desktop::thread_resume(bed.state, *bed.registry, *bed.slot, bed.call({{"threadId", id}}));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().ipc().code, "thread_archived");
}

TEST(ThreadArchive, RacingResumeNeverLeavesAnArchivedThreadWithAnAgent) {
  Bed bed;
  auto& provider = *bed.tb.provider;
  int archived_wins = 0;
  int resume_wins = 0;
  // The threads meet in a different order from round to round, so one round proves little; 200
  // give both outcomes a chance to appear.
  for (int i = 0; i < 200; ++i) {
    const std::string id = bed.tb.add_thread(core::ThreadStatus::Interrupted);
    const std::size_t starts_before = provider.starts();
    CommandResult archived;
    // Two resumes compete with the archive and also with each other, which covers the case of two
    // sessions for one thread.
    CommandResult resumed[2];
    std::thread a([&] { archived = desktop::thread_archive(*bed.slot, bed.call({{"threadId", id}})); });
    std::thread b([&] {
      resumed[0] = desktop::thread_resume(bed.state, *bed.registry, *bed.slot, bed.call({{"threadId", id}}));
    });
    std::thread c([&] {
      resumed[1] = desktop::thread_resume(bed.state, *bed.registry, *bed.slot, bed.call({{"threadId", id}}));
    });
    a.join();
    b.join();
    c.join();
    // The starts are counted as a difference because the provider's total runs on over the rounds.
    const std::size_t started = provider.starts() - starts_before;
    ASSERT_LE(started, 1u) << "two sessions for one thread";
    // The archive's result decides what must hold. If it won, neither resume may have started an
    // agent; if it lost, exactly one must have, and the thread must be live.
    if (archived) {
      ++archived_wins;
      EXPECT_EQ(started, 0u) << "an archived thread got an agent";
      EXPECT_FALSE(bed.live(id));
    } else {
      ++resume_wins;
      EXPECT_EQ(archived.error().ipc().code, "thread_running");
      EXPECT_EQ(started, 1u);
      EXPECT_TRUE(bed.live(id));
      // A resume without text leaves the thread idle. Another status would mean that the losing
      // resume wrote to the row after the winner had set it.
      EXPECT_EQ(bed.status(id), "idle") << "a second resume overwrote the started thread";
      ASSERT_TRUE(desktop::thread_stop(*bed.slot, bed.call({{"threadId", id}})));
    }
    for (const auto& r : resumed) {
      if (!r) {
        // A losing resume may find the thread archived or already started by the other one. Any
        // other code would mean it got past the check and failed later.
        const std::string code = r.error().ipc().code;
        EXPECT_TRUE(code == "thread_archived" || code == "thread_already_running") << code;
      }
    }
  }
  EXPECT_EQ(archived_wins + resume_wins, 200);
}

TEST(ThreadRename, SameNameRecordsNothingAndAMissingNameIsNotLogged) {
  Bed bed;
  const std::string id = bed.tb.add_thread(core::ThreadStatus::Idle, "Release notes");
  zt::LogRecorder logs;
  // The ends are trimmed and inner runs of blanks collapsed, so this equals the current name
  // "Release notes" and there is nothing to record.
  auto r = desktop::thread_rename(*bed.slot, bed.call({{"threadId", id}, {"name", " Release   notes "}}));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM events WHERE type = 'thread.renamed'"), 0);
  r = desktop::thread_rename(*bed.slot, bed.call({{"threadId", id}, {"name", "Notes"}}));
  ASSERT_TRUE(r) << describe(r);
  EXPECT_EQ((*r)["name"], "Notes");
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM events WHERE type = 'thread.renamed'"), 1);

  r = desktop::thread_rename(*bed.slot, bed.call({{"threadId", id}, {"name", nullptr}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ipc().message, "Give the thread a name.");
  // A missing text gets its own message and no log record, like the missing name above. Blank
  // text, tried below, is refused as an invalid prompt and is logged.
  auto sent = desktop::thread_send(*bed.slot, bed.call({{"threadId", id}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().ipc().message, "Write a message first.");
  EXPECT_EQ(logs.count("ipc.command_failed"), 0u);
  sent = desktop::thread_send(*bed.slot, bed.call({{"threadId", id}, {"text", "   "}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().ipc().code, "invalid_prompt");
  EXPECT_EQ(logs.count("ipc.command_failed"), 1u);
}

// ---- reading ----

TEST(ThreadMessages, PagesLimitsCursorsAndTheReadMark) {
  Bed bed;
  const std::string id = bed.tb.add_thread(core::ThreadStatus::Idle);
  const std::string other = bed.tb.add_thread(core::ThreadStatus::Idle);
  // A real message id from another thread: well formed and stored, but not usable as a cursor
  // here.
  const std::string foreign = bed.tb.add_message(other, core::MessageRole::User, "elsewhere");
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    // Odd numbers are the assistant's: m1, m3 and m5. Three messages are unread at first, so the
    // user's own do not count.
    ids.push_back(bed.tb.add_message(id, i % 2 ? core::MessageRole::Assistant : core::MessageRole::User,
                                     "m" + std::to_string(i)));
  }
  // Reads the count through thread_get, which must not move the read mark itself, or the later
  // checks would see a changed value.
  auto unread = [&] {
    return (*desktop::thread_get(*bed.slot, bed.call({{"threadId", id}})))["unreadMessages"].get<int>();
  };
  EXPECT_EQ(unread(), 3);

  struct Case {
    json args;
    std::string code;
  };
  // Some rows break two rules to fix the order of the checks: an unknown thread with a malformed
  // cursor answers invalid_cursor, so the cursor's form is checked before the thread is looked up.
  const std::vector<Case> refusals = {
      {{{"threadId", id}, {"limit", 0}}, "invalid_page_size"},
      {{{"threadId", id}, {"limit", 501}}, "invalid_page_size"},
      {{{"threadId", "nope"}, {"limit", 5}}, "invalid_thread_id"},
      {{{"threadId", core::new_id()}, {"limit", 5}, {"before", "nope"}}, "invalid_cursor"},
      {{{"threadId", id}, {"limit", 5}, {"before", foreign}}, "invalid_cursor"},
      {{{"threadId", core::new_id()}, {"limit", 5}}, "thread_not_found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.dump());
    auto r = desktop::thread_messages(*bed.slot, bed.call(c.args));
    ASSERT_FALSE(r);
    ASSERT_FALSE(r.error().is_invalid_args());
    EXPECT_EQ(r.error().ipc().code, c.code);
  }
  // A negative limit can't be read as the argument's type and fails as an argument error, while 0
  // is readable and gets invalid_page_size.
  auto negative = desktop::thread_messages(*bed.slot, bed.call({{"threadId", id}, {"limit", -1}}));
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().is_invalid_args());
  EXPECT_EQ(unread(), 3);

  // The cursor is m4, so two older messages are m2 and m3, returned oldest first. Paging backwards
  // leaves the three unread messages unread.
  auto older = desktop::thread_messages(*bed.slot, bed.call({{"threadId", id}, {"limit", 2}, {"before", ids[4]}}));
  ASSERT_TRUE(older) << describe(older);
  ASSERT_EQ(older->size(), 2u);
  EXPECT_EQ((*older)[0]["id"], ids[2]);
  EXPECT_EQ((*older)[1]["content"], "m3");
  EXPECT_EQ(unread(), 3);

  // Without a cursor the newest page is read, and that marks the whole thread as read: one message
  // is returned, yet the count drops from 3 to 0.
  auto first = desktop::thread_messages(*bed.slot, bed.call({{"threadId", id}, {"limit", 1}}));
  ASSERT_TRUE(first) << describe(first);
  ASSERT_EQ(first->size(), 1u);
  const nlohmann::ordered_json& m = (*first)[0];
  EXPECT_EQ(m["id"], ids[5]);
  EXPECT_EQ(m["threadId"], id);
  EXPECT_EQ(m["role"], "assistant");
  std::vector<std::string> keys;
  // The answer is ordered JSON, so this fixes the order of the keys as well as their names.
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "id", "threadId", "role", "content", "createdAt"}));
  EXPECT_EQ(unread(), 0);
  ASSERT_TRUE(desktop::thread_messages(*bed.slot, bed.call({{"threadId", id}, {"limit", 500}})));

  const std::string empty = bed.tb.add_thread(core::ThreadStatus::Idle);
  auto none = desktop::thread_messages(*bed.slot, bed.call({{"threadId", empty}, {"limit", 10}}));
  ASSERT_TRUE(none) << describe(none);
  EXPECT_TRUE(none->empty());
  // There is no newest message to mark as read, so the mark has to stay at 0.
  EXPECT_EQ(bed.count("SELECT last_read_seq FROM threads WHERE id = '" + empty + "'"), 0);
}

TEST(ThreadReading, ListsAndToolCallsHaveTheirShapes) {
  Bed bed;
  const std::string a = bed.tb.add_thread(core::ThreadStatus::Idle);
  const std::string b = bed.tb.add_thread(core::ThreadStatus::Idle);
  ASSERT_TRUE(desktop::thread_archive(*bed.slot, bed.call({{"threadId", b}})));
  // Without arguments the archived thread is left out.
  auto listed = desktop::thread_list(*bed.slot, bed.call());
  ASSERT_TRUE(listed) << describe(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], a);
  // A null workspace means no filter, the same as leaving it out, so with archived threads
  // included both are listed.
  listed = desktop::thread_list(*bed.slot, bed.call({{"workspaceId", nullptr}, {"includeArchived", true}}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  auto bad = desktop::thread_list(*bed.slot, bed.call({{"workspaceId", "x"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().ipc().code, "invalid_workspace_id");

  const std::string earliest = bed.tb.add_tool_call(a, threads::ToolCallStatus::Completed);
  const std::string latest = bed.tb.add_tool_call(a, threads::ToolCallStatus::Running);
  auto earlier = desktop::thread_tool_calls(*bed.slot, bed.call({{"threadId", a}, {"limit", 5}, {"before", latest}}));
  ASSERT_TRUE(earlier) << describe(earlier);
  ASSERT_EQ(earlier->size(), 1u);
  EXPECT_EQ((*earlier)[0]["id"], earliest);
  // The cursor is a tool call of thread a, so it is refused for thread b and not taken as a plain
  // position.
  auto foreign = desktop::thread_tool_calls(*bed.slot, bed.call({{"threadId", b}, {"limit", 5}, {"before", latest}}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().ipc().code, "invalid_cursor");
  // A null cursor asks for the newest page; with a limit of 1 that is the running call and not the
  // completed one.
  auto calls = desktop::thread_tool_calls(*bed.slot, bed.call({{"threadId", a}, {"limit", 1}, {"before", nullptr}}));
  ASSERT_TRUE(calls) << describe(calls);
  ASSERT_EQ(calls->size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*calls)[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "id", "threadId", "tool", "summary", "status", "resultSummary",
                                            "requestedAt", "startedAt", "completedAt"}));
  EXPECT_EQ((*calls)[0]["status"], "running");
  EXPECT_TRUE((*calls)[0]["completedAt"].is_null());
  auto zero = desktop::thread_tool_calls(*bed.slot, bed.call({{"threadId", a}, {"limit", 0}}));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().ipc().message, "Page size must be between 1 and 500.");
}

// ---- the thread stream ----

// The texts of the message events a channel received, in order, as "delta:<text>" / "done:<text>".
std::vector<std::string> stream_texts(const zt::RecordingChannel& channel) {
  std::vector<std::string> out;
  for (const auto& message : channel.messages()) {
    const json event = json::parse(message);
    // Any kind other than message_delta is labelled "done:", so this suits only channels that
    // received nothing but message events.
    out.push_back((event["kind"] == "message_delta" ? "delta:" : "done:") + event["text"].get<std::string>());
  }
  return out;
}

TEST(ThreadStream, SubscribedMidAnswerTheReplayAndTheDeltasGiveTheStoredTextExactly) {
  Bed bed;
  // A fixed seed gives the same sequence of subscription points in each test run, though thread
  // timing still varies.
  std::mt19937 random(20261214);
  for (int run = 0; run < 100; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string id = bed.create();
    // Sessions are numbered from 0 in the order of their starts, so the newest one is the count
    // less 1.
    const std::size_t session = bed.tb.provider->starts() - 1;
    // Both ends are included: 0 may subscribe before the first delta, and 40 waits until all of
    // them were emitted.
    const int subscribe_at = std::uniform_int_distribution<int>(0, 40)(random);
    std::atomic<int> emitted{0};
    std::promise<void> subscribed;
    std::thread agent([&, done = subscribed.get_future()] {
      for (int i = 0; i < 40; ++i) {
        bed.tb.provider->emit(session, ev::MessageDelta{"m", "w" + std::to_string(i) + " "});
        emitted = i + 1;
      }
      // The answer ends only once the page subscribed, so every run sees a part of it.
      done.wait();
      // The completion carries no text, so the stored answer has to be built from the deltas the
      // runtime collected.
      bed.tb.provider->emit(session, ev::MessageCompleted{"m", ""});
    });
    ASSERT_TRUE(eventually([&] { return emitted.load() >= subscribe_at; }));
    auto [channel, reference] = bed.channels.make();
    auto r = desktop::thread_stream(*bed.slot, bed.call({{"threadId", id}, {"onEvent", reference}}));
    // Released before the answer is asserted, so the agent thread can finish and be joined even
    // when the subscription failed.
    subscribed.set_value();
    agent.join();
    ASSERT_TRUE(r) << describe(r);
    ASSERT_TRUE(eventually([&] { return bed.assistant_rows(id) == 1; }));
    const std::string stored =
        bed.tb.text("SELECT content FROM thread_messages WHERE role = 'assistant' AND thread_id = '" + id + "'");
    ASSERT_TRUE(
        eventually([&] { return !channel->messages().empty() && stream_texts(*channel).back().starts_with("done:"); }));
    const auto texts = stream_texts(*channel);
    std::string joined;
    // The last text is the completion, so the loop stops one short; substr(6) cuts off "delta:".
    // Whatever was said before the subscription arrives as a delta too, and a lost or repeated
    // piece would show as a missing or double "w" number.
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
      ASSERT_TRUE(texts[i].starts_with("delta:")) << texts[i];
      joined += texts[i].substr(6);
    }
    EXPECT_EQ(joined, stored);
    // The page gets the full stored text at the end although the agent's completion was empty.
    EXPECT_EQ(texts.back(), "done:" + stored);
    ASSERT_TRUE(desktop::thread_stop(*bed.slot, bed.call({{"threadId", id}})));
  }
}

TEST(ThreadStream, OneStreamPerWebViewTwoViewsSeeTheSameAndADeadChannelIsDropped) {
  Bed bed;
  zt::LiveThread a(bed.tb, core::ThreadStatus::Active);
  zt::LiveThread b(bed.tb, core::ThreadStatus::Active);
  auto [main_a, ref_a] = bed.channels.make();
  auto [main_b, ref_b] = bed.channels.make();
  auto [other, ref_other] = bed.channels.make();
  auto first = desktop::thread_stream(*bed.slot, bed.call({{"threadId", a.id}, {"onEvent", ref_a}}));
  ASSERT_TRUE(first) << describe(first);
  // The same page subscribes again for another thread, which replaces its first stream: main_a
  // receives nothing below even though thread a goes on speaking.
  auto second = desktop::thread_stream(*bed.slot, bed.call({{"threadId", b.id}, {"onEvent", ref_b}}));
  ASSERT_TRUE(second) << describe(second);
  EXPECT_GT(second->get<std::uint64_t>(), first->get<std::uint64_t>());
  // Another label is another web view, so this stream stands beside the one of "main" instead of
  // replacing it.
  auto third = desktop::thread_stream(*bed.slot, bed.call({{"threadId", b.id}, {"onEvent", ref_other}}, "second"));
  ASSERT_TRUE(third) << describe(third);

  a.apply_ok(ev::MessageDelta{"m", "to a"});
  b.apply_ok(ev::MessageDelta{"m", "to b"});
  b.apply_ok(ev::Status{core::ThreadStatus::Thinking, std::nullopt});
  b.apply_ok(ev::MessageCompleted{"m", "to b!"});
  EXPECT_EQ(main_a->size(), 0u);
  // The status event between the two is not passed on to the stream.
  EXPECT_EQ(stream_texts(*main_b), (std::vector<std::string>{"delta:to b", "done:to b!"}));
  EXPECT_EQ(other->messages(), main_b->messages());

  // A page that is gone: its subscriber goes at the next event and is never tried again.
  other->close();
  b.apply_ok(ev::MessageDelta{"n", "1"});
  // Taken after the first event since the channel closed, which may have cost one failed attempt.
  // The next event must not raise it.
  const std::size_t tried = other->attempts();
  b.apply_ok(ev::MessageDelta{"n", "2"});
  EXPECT_EQ(other->attempts(), tried);
  // The two earlier messages plus "1" and "2": the dead subscriber did not keep the living one
  // from its events.
  EXPECT_EQ(main_b->size(), 4u);

  // A reload drops the web view's stream.
  desktop::drop_webview_thread_stream(*bed.slot, "main");
  b.apply_ok(ev::MessageDelta{"n", "3"});
  EXPECT_EQ(main_b->size(), 4u);
}

TEST(ThreadStream, ReplayToAGoneChannelRegistersNothingAndTheIdIsStillAnswered) {
  Bed bed;
  zt::LiveThread thread(bed.tb, core::ThreadStatus::Active);
  // Text has to exist before the subscription, or there would be nothing to replay and the closed
  // channel would not be noticed yet.
  thread.apply_ok(ev::MessageDelta{"m", "so far"});
  auto [channel, reference] = bed.channels.make();
  channel->close();
  auto r = desktop::thread_stream(*bed.slot, bed.call({{"threadId", thread.id}, {"onEvent", reference}}));
  ASSERT_TRUE(r) << describe(r);
  // The single attempt is the replay. Its failure keeps the subscriber from being registered, so
  // the next delta makes no second attempt, while the caller still gets its id.
  EXPECT_EQ(channel->attempts(), 1u);
  thread.apply_ok(ev::MessageDelta{"m", " more"});
  EXPECT_EQ(channel->attempts(), 1u);

  auto missing = desktop::thread_stream(*bed.slot, bed.call({{"threadId", core::new_id()}, {"onEvent", reference}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().ipc().code, "thread_not_found");
}

TEST(ThreadStream, EventsAreWrittenAsTheirJsonForms) {
  struct Case {
    ThreadEvent event;
    json expected;
  };
  // Absent numbers have to be written as null and not left out, so the page finds the same keys in
  // every usage and exit event.
  const std::vector<Case> cases = {
      {ev::MessageDelta{"m1", "Hi"}, {{"kind", "message_delta"}, {"messageId", "m1"}, {"text", "Hi"}}},
      {ev::MessageCompleted{"m1", "Hi!"}, {{"kind", "message_completed"}, {"messageId", "m1"}, {"text", "Hi!"}}},
      {ev::Usage{{std::nullopt, 12, std::nullopt}},
       {{"kind", "usage"}, {"usage", {{"inputTokens", nullptr}, {"outputTokens", 12}, {"costUsdMicros", nullptr}}}}},
      {ev::Exited{std::nullopt}, {{"kind", "exited"}, {"exitCode", nullptr}}},
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<zt::RecordingChannel>();
    EXPECT_TRUE(desktop::thread_stream_callback(channel)(c.event));
    ASSERT_EQ(channel->size(), 1u);
    const auto written = nlohmann::ordered_json::parse(channel->messages()[0]);
    // Parsed with key order kept to see that "kind" comes first, then compared as plain JSON
    // below, where order does not count.
    EXPECT_EQ(written.begin().key(), "kind");
    EXPECT_EQ(json::parse(channel->messages()[0]), c.expected);
    channel->close();
    // The false answer is how a sender learns that the page is gone.
    EXPECT_FALSE(desktop::thread_stream_callback(channel)(c.event));
  }
}

// ---- options ----

TEST(ThreadOptions, ProvidersWorkspacesAndModes) {
  Bed bed;
  const std::string gone = core::new_id();
  // The folder of this workspace was never made, so it is known but not usable and must be missing
  // from the list below.
  bed.tb.exec("INSERT INTO workspaces (id, name, root_path, created_at, last_opened_at) VALUES ('" + gone +
              "', 'gone', '" + (bed.tb.dir / "missing").string() +
              "', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
  // Building the registry detects nothing; the first command that needs the providers does.
  EXPECT_EQ(bed.detections.load(), 0);
  auto r = desktop::thread_options(bed.state, *bed.registry, *bed.slot, bed.call());
  ASSERT_TRUE(r) << describe(r);
  EXPECT_GT(bed.detections.load(), 0);
  ASSERT_EQ((*r)["providers"].size(), 1u);
  const nlohmann::ordered_json& provider = (*r)["providers"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : provider.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "accountLabel", "models", "supportsResume",
                                            "supportsInterrupt", "hostApprovals", "permissionMappings"}));
  EXPECT_EQ(provider["id"], "claude-code");
  EXPECT_EQ(provider["models"][0],
            (nlohmann::ordered_json{{"id", "sonnet"}, {"displayName", "Sonnet"}, {"isDefault", true}}));
  // Only the bed's own workspace is offered, as a thread could not run in the one without a
  // folder.
  EXPECT_EQ((*r)["workspaces"], (json::array({{{"id", bed.tb.workspace_id}, {"name", "project"}}})));
  EXPECT_EQ((*r)["permissionModes"], (json::array({"plan", "approve", "auto"})));
  EXPECT_EQ((*r)["defaultPermissionMode"], "approve");

  (void)bed.tb.providers->remove("claude-code");
  // Detection has run already and is not repeated, so a removed provider stays away instead of
  // being registered again.
  r = desktop::thread_options(bed.state, *bed.registry, *bed.slot, bed.call());
  ASSERT_TRUE(r) << describe(r);
  EXPECT_TRUE((*r)["providers"].empty());
  EXPECT_EQ((*r)["workspaces"].size(), 1u);
}

TEST(ThreadOptions, DefaultModeIsTheStoredOneOnlyWhenAThreadCanBeCreatedInIt) {
  Bed bed;
  namespace perm = permissions;
  auto expect_default = [&](const char* wanted) {
    auto r = desktop::thread_options(bed.state, *bed.registry, *bed.slot, bed.call());
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ((*r)["defaultPermissionMode"], wanted);
  };
  expect_default("approve");  // no permission engine
  // Given to the slot after the first check, so one bed covers both a missing permission engine
  // and one with nothing stored.
  bed.slot->permissions = std::make_shared<perm::PermissionService>(
      bed.tb.core, std::make_shared<perm::testing::FixedWorkspaces>(),
      std::make_shared<perm::testing::FakeThreadAccess>(), std::make_shared<perm::testing::FixedClock>(0));
  expect_default("approve");  // nothing stored
  // Bypass and Custom are not among the modes offered for a new thread, so a stored one falls back
  // to "approve"; the other three come back as stored.
  const std::vector<std::pair<core::PermissionMode, const char*>> cases = {
      {core::PermissionMode::Plan, "plan"},       {core::PermissionMode::Auto, "auto"},
      {core::PermissionMode::Approve, "approve"}, {core::PermissionMode::Bypass, "approve"},
      {core::PermissionMode::Custom, "approve"},
  };
  for (const auto& [stored, wanted] : cases) {
    SCOPED_TRACE(wanted);
    perm::PermissionSettings settings;
    settings.default_mode = stored;
    {
      // The lock guard must be gone before the options are asked for, since that command reads the
      // settings from the same database.
      auto db = bed.tb.core->lock_db();
      ASSERT_TRUE(perm::save_settings(*db, settings));
    }
    expect_default(wanted);
  }
}

// ---- closing the application ----

TEST(ThreadShutdown, TwoLiveThreadsEndInterruptedBeforeTheOneStopRecord) {
  Bed bed;
  const std::string a = bed.create();
  const std::string b = bed.create("Write the release notes");
  ASSERT_EQ(bed.tb.runtime->live_threads().size(), 2u);
  desktop::AppState state;
  state.runtime = bed.tb.core;
  // The runtime is passed along so that its live threads can be ended while the database still
  // takes their last status.
  desktop::exit_app(state, bed.tb.runtime.get());
  for (const auto& id : {a, b}) {
    EXPECT_EQ(bed.status(id), "interrupted");
    EXPECT_EQ(bed.tb.text("SELECT current_activity FROM threads WHERE id = '" + id + "'"), "Zephalt closed");
  }
  EXPECT_TRUE(bed.tb.runtime->live_threads().empty());
  EXPECT_EQ(bed.count("SELECT COUNT(*) FROM events WHERE type = 'app.stopped'"), 1);
  // The highest sequence number belongs to the stop record, which proves that both threads' ends
  // were recorded before it.
  EXPECT_EQ(bed.tb.text("SELECT type FROM events ORDER BY seq DESC LIMIT 1"), "app.stopped");
}

}  // namespace
