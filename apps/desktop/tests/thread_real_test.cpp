// The thread commands end to end with the real agent program (installed by scripts/bootstrap),
// pointed at the scripted model service on loopback, under the started permission engine.
// Nothing here reaches the network or signs in.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/desktop_harness.hpp"
#include "support/model_service.hpp"
#include "support/real_agent.hpp"
#include "support/thread_bed.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/thread_commands.hpp"
#include "zephalt/permissions/thread_access.hpp"
#include "zephalt/providers/registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zephalt;
using namespace zephalt::testing;
using desktop::CommandCall;
using nlohmann::json;

// A loopback port that refuses every connection while it lives: bound, and never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

class RealThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(zephalt::testing::prepare_agent_root(tb_.dir.path(), bin_));
    registry_ = agent_registry(service_.base_url());
    slot_ = zephalt::testing::start_thread_side(tb_.core, registry_, access_, state_);
    ASSERT_TRUE(slot_->runtime);
  }

  // A fresh home and only what the program needs: the service's address and a test key.
  std::shared_ptr<providers::ProviderRegistry> agent_registry(const std::string& service_url) const {
    return std::make_shared<providers::ProviderRegistry>(zephalt::testing::real_agent_env(
        bin_.string() + ":" + (tb_.dir / "node").string(), tb_.dir / "home", service_url));
  }

  // The threads created from now on run the program against the service at this address: the
  // provider is found again, and registered anew, by the next thread's start.
  void use_service(const std::string& service_url) {
    registry_ = agent_registry(service_url);
    slot_->providers->remove("claude-code");
  }

  void TearDown() override {
    // Every program this test started ends before the service and the core go.
    if (slot_) {
      EXPECT_TRUE(zephalt::testing::stop_live_threads(*slot_, waiter_));
    }
  }

  CommandCall call(json args) {
    CommandCall c;
    c.webview_label = "main";
    c.payload = std::move(args);
    return c;
  }

  std::string create(const std::string& prompt) {
    auto r = desktop::thread_create(state_, *registry_, *slot_,
                                    call({{"providerId", "claude-code"},
                                          {"workspaceId", tb_.workspace_id},
                                          {"permissionMode", "approve"},
                                          {"prompt", prompt}}));
    EXPECT_TRUE(r) << describe(r);
    return r ? (*r)["id"].get<std::string>() : std::string();
  }

  std::string column(const std::string& id, const std::string& name) {
    return tb_.text("SELECT COALESCE(" + name + ", '') FROM threads WHERE id = '" + id + "'");
  }
  std::int64_t assistant_rows(const std::string& id) {
    return tb_.number("SELECT COUNT(*) FROM thread_messages WHERE role = 'assistant' AND thread_id = '" + id + "'");
  }
  // Waits until the thread is idle with this many answers stored.
  bool wait_idle(const std::string& id, std::int64_t answers) {
    return waiter_.until([&] { return column(id, "status") == "idle" && assistant_rows(id) == answers; });
  }
  json messages(const std::string& id) {
    auto r = desktop::thread_messages(*slot_, call({{"threadId", id}, {"limit", 50}}));
    EXPECT_TRUE(r) << describe(r);
    return r ? json(*r) : json::array();
  }
  std::int64_t tokens(const std::string& id) {
    return tb_.number("SELECT COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0) FROM threads WHERE id = '" + id +
                      "'");
  }

  ModelService service_;
  zephalt::testing::ThreadBed tb_;
  EventWaiter waiter_{*tb_.core};
  const fs::path bin_{ZEPHALT_AGENT_TOOLS_BIN};
  std::shared_ptr<providers::ProviderRegistry> registry_;
  std::shared_ptr<permissions::ThreadAccessHandle> access_ = std::make_shared<permissions::ThreadAccessHandle>();
  desktop::AppState state_;
  std::shared_ptr<threads::ThreadCommandState> slot_;
};

TEST_F(RealThread, AnswerSecondMessageStopAndResume) {
  service_.push(ModelReply::text({"Hel", "lo ", "there"}));
  const std::string id = create("Say hello");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_idle(id, 1)) << "status " << column(id, "status");
  json shown = messages(id);
  ASSERT_EQ(shown.size(), 2u) << shown.dump();
  EXPECT_EQ(shown[0]["role"], "user");
  EXPECT_EQ(shown[0]["content"], "Say hello");
  EXPECT_EQ(shown[1]["role"], "assistant");
  EXPECT_EQ(shown[1]["content"], "Hello there");
  const std::string session_id = column(id, "provider_session_id");
  EXPECT_FALSE(session_id.empty());
  const std::int64_t first_tokens = tokens(id);
  EXPECT_GT(first_tokens, 0);

  service_.push(ModelReply::text({"Second ", "answer."}));
  auto sent = desktop::thread_send(*slot_, call({{"threadId", id}, {"text", "And again"}}));
  ASSERT_TRUE(sent) << describe(sent);
  ASSERT_TRUE(wait_idle(id, 2)) << "status " << column(id, "status");
  shown = messages(id);
  ASSERT_EQ(shown.size(), 4u) << shown.dump();
  EXPECT_EQ(shown[3]["content"], "Second answer.");
  EXPECT_GT(tokens(id), first_tokens) << "the second turn's usage is added";

  auto stopped = desktop::thread_stop(*slot_, call({{"threadId", id}}));
  ASSERT_TRUE(stopped) << describe(stopped);
  EXPECT_EQ((*stopped)["status"], "interrupted");
  ASSERT_TRUE(waiter_.until([&] { return slot_->runtime->runtime()->live_threads().empty(); }));
  EXPECT_EQ(column(id, "status"), "interrupted");

  // The resumed program continues the stored session: the service sees the earlier turns.
  service_.push(ModelReply::text({"Third answer."}));
  const std::size_t requests_before = service_.stream_requests().size();
  auto resumed =
      desktop::thread_resume(state_, *registry_, *slot_, call({{"threadId", id}, {"text", "What did I say?"}}));
  ASSERT_TRUE(resumed) << describe(resumed);
  ASSERT_TRUE(wait_idle(id, 3)) << "status " << column(id, "status");
  EXPECT_EQ(column(id, "provider_session_id"), session_id);
  const auto requests = service_.stream_requests();
  ASSERT_GT(requests.size(), requests_before);
  EXPECT_NE(requests.back()["messages"].dump().find("Second answer."), std::string::npos);
  shown = messages(id);
  ASSERT_EQ(shown.size(), 6u) << shown.dump();
  EXPECT_EQ(shown[5]["content"], "Third answer.");
  EXPECT_EQ(tb_.number("SELECT COUNT(*) FROM thread_messages WHERE role = 'system'"), 0);
}

TEST_F(RealThread, BashToolUseIsRecordedAndNothingIsApprovedForTheUser) {
  const fs::path made = tb_.workspace_root / "made.txt";
  service_.push(ModelReply::tool_use("Running it.", "toolu_bash1", "Bash",
                                     {{"command", "echo hi > " + made.string()}, {"description", "Write a file"}}));
  service_.set_fallback(ModelReply::text({"Done."}));
  const std::string id = create("Make the file");
  ASSERT_FALSE(id.empty());
  // Approve mode runs the program under its own default rules, which refuse the command without
  // asking; the turn goes on with the refusal.
  ASSERT_TRUE(waiter_.until([&] {
    return column(id, "status") == "idle" &&
           tb_.text(
               "SELECT COALESCE(MAX(content), '') FROM thread_messages WHERE role = 'assistant' AND thread_id = '" +
               id + "' AND content = 'Done.'") == "Done.";
  })) << "status "
      << column(id, "status") << ", messages " << messages(id).dump();

  auto calls = desktop::thread_tool_calls(*slot_, call({{"threadId", id}, {"limit", 10}}));
  ASSERT_TRUE(calls) << describe(calls);
  ASSERT_EQ(calls->size(), 1u) << calls->dump();
  const json& recorded = (*calls)[0];
  EXPECT_EQ(recorded["tool"], "Bash");
  EXPECT_EQ(recorded["summary"], "Run echo hi > " + made.string());
  EXPECT_EQ(recorded["status"], "failed");
  EXPECT_EQ(recorded["resultSummary"], "Denied by the permission mode");
  EXPECT_TRUE(recorded["startedAt"].is_null()) << "the command never started";
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(tb_.number("SELECT COUNT(*) FROM approvals"), 0) << "nothing was decided for the user";
  const json shown = messages(id);
  ASSERT_EQ(shown.size(), 3u) << shown.dump();
  EXPECT_EQ(shown[1]["content"], "Running it.");
  EXPECT_EQ(shown[2]["content"], "Done.");
}

// While the program retries a model service that refuses its key, is overloaded or can't be
// reached, the thread and the list say so from its first retry on, in the program's own terms.
TEST_F(RealThread, RetriesOfTheModelServiceShowAsRecovering) {
  struct Case {
    std::string name;
    std::optional<int> status;  // none: nothing listens
    std::string reason;
  };
  const std::vector<Case> cases{{"the key is refused", 401, "an authentication failure"},
                                {"the service is overloaded", 529, "the service being overloaded"},
                                {"the connection is refused", std::nullopt, "an API error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ModelService> service;
    RefusingPort refusing;
    if (c.status) {
      service.emplace();
      service->set_fallback(ModelReply::error(*c.status));
      use_service(service->base_url());
    } else {
      ASSERT_NE(refusing.port(), 0);
      use_service(refusing.base_url());
    }
    const std::string id = create("Hello");
    ASSERT_FALSE(id.empty());

    // The thread turned to recovering at the first retry: the program writes it as soon as the
    // first request fails, and waits longer before each further one.
    const std::string became =
        "SELECT COALESCE((SELECT json_extract(payload, '$.detail') FROM events WHERE thread_id = '" + id +
        "' AND type = 'thread.status_changed' AND json_extract(payload, '$.to') = 'recovering' ORDER BY seq LIMIT 1), "
        "'')";
    ASSERT_TRUE(waiter_.until([&] { return !tb_.text(became).empty(); }, 120s))
        << "status " << column(id, "status") << ", activity " << column(id, "current_activity");
    EXPECT_EQ(tb_.text(became), "Retrying after " + c.reason + " (attempt 1 of 10)");

    // The program goes on retrying for minutes; meanwhile the thread's view and its row in the list
    // show it.
    const auto retrying = [&](const json& view) {
      const auto activity = view.find("currentActivity");
      return view.value("status", "") == "recovering" && activity != view.end() && activity->is_string() &&
             activity->get<std::string>().starts_with("Retrying after " + c.reason + " (attempt ");
    };
    auto got = desktop::thread_get(*slot_, call({{"threadId", id}}));
    ASSERT_TRUE(got) << describe(got);
    EXPECT_TRUE(retrying(*got)) << got->dump();
    auto listed = desktop::thread_list(*slot_, call(json::object()));
    ASSERT_TRUE(listed) << describe(listed);
    const auto row =
        std::find_if(listed->begin(), listed->end(), [&](const json& t) { return t.value("id", "") == id; });
    ASSERT_NE(row, listed->end()) << listed->dump();
    EXPECT_TRUE(retrying(*row)) << row->dump();

    ASSERT_TRUE(desktop::thread_stop(*slot_, call({{"threadId", id}})));
    ASSERT_TRUE(waiter_.until([&] { return slot_->runtime->runtime()->live_threads().empty(); }));
  }
}

}  // namespace
