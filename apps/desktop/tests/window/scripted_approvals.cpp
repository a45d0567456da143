/*
 * Wraps the built-in adapter factory so that sessions started in one folder are played from a
 * script, while everything else reaches the real adapter. The factory wraps the Claude Code
 * adapter, whose start_session then picks a scripted or a real session by folder. In a scripted
 * session, send opens a turn and leaves an approval request open, and respond_approval matches the
 * answer to that turn by its id and emits the rest. Streamed turns run on detached threads,
 * chained by futures so that their events don't mix, and share only the sink and an ending flag
 * with the session.
 */
#include "scripted_approvals.hpp"

#include <atomic>
#include <charconv>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "zephalt/providers/provider.hpp"

namespace zephalt::testing {
namespace {

namespace ev = providers::event;

constexpr const char* kCommand = "npm install";
constexpr const char* kToolCallId = "scripted-call";
constexpr const char* kRequestId = "scripted-request";

class ScriptedApprovalSession final : public providers::ProviderSession {
 public:
  // The sink is copied into sink_ first and moved into shared_ afterwards, so both hold it.
  // SessionStarted goes out from here, before start_session has returned the session.
  ScriptedApprovalSession(std::shared_ptr<providers::EventSink> sink, std::string folder)
      : sink_(sink), folder_(std::move(folder)), shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
    sink_->emit(ev::SessionStarted{"scripted-approvals", std::nullopt});
  }

  // A streamer still running goes on alone (it holds what it uses): the last holder of a session
  // may hold the thread's handle lock, and the streamer may be waiting for queue room that only
  // the worker, which needs that lock, can make.
  ~ScriptedApprovalSession() override { shared_->ending = true; }
  ScriptedApprovalSession(const ScriptedApprovalSession&) = delete;
  ScriptedApprovalSession& operator=(const ScriptedApprovalSession&) = delete;

  [[nodiscard]] std::optional<std::string> session_id() const override { return "scripted-approvals"; }

  // Each message takes the next turn number, which goes into the ids: the first gives
  // "scripted-call-1" and "scripted-request-1". Without "stream " the turn is still open on
  // return.
  [[nodiscard]] providers::CallResult<void> send(std::string text) override {
    std::lock_guard lock(mutex_);
    ++turn_;
    if (text.starts_with("stream ")) {
      int count = 0;
      // Parsing starts after the 7 characters of "stream ". "stream 12" gives 12; with no number,
      // or one too large for int, count stays 0 and the turn completes without answers.
      std::from_chars(text.data() + 7, text.data() + text.size(), count);
      // Never joined here (send runs under the handle lock): each turn's streamer waits for the
      // previous one on its own thread.
      auto done = std::make_shared<std::promise<void>>();
      // Takes the previous stream's future and leaves this one's for the next. On the first stream
      // the future taken is empty, and waiting on it would be undefined, hence the valid() check.
      std::shared_future<void> previous = std::exchange(last_stream_, done->get_future().share());
      // Captures copies and not `this`, as the session may be gone; turn_ may also have moved on
      // before the thread runs.
      std::thread([shared = shared_, count, turn = turn_, previous, done] {
        if (previous.valid()) previous.wait();
        stream(*shared, count, turn);
        // Reached also when stream() stops early, so streamers queued behind this one wake and
        // finish too.
        done->set_value();
      }).detach();
      return {};
    }
    sink_->emit(ev::ToolRequested{id(kToolCallId), "Bash", std::string("Run ") + kCommand});
    permissions::NormalizedAction action;
    action.summary = std::string("Run ") + kCommand;
    action.action = permissions::CommandAction{kCommand, {"npm", "install"}, folder_};
    sink_->emit(ev::ApprovalRequired{id(kRequestId), std::move(action)});
    return {};
  }

  [[nodiscard]] providers::CallResult<providers::InterruptOutcome> interrupt() override {
    std::lock_guard lock(mutex_);
    sink_->emit(ev::TurnCompleted{false});
    return providers::InterruptOutcome::TurnInterrupted;
  }

  [[nodiscard]] providers::CallResult<void> stop() override {
    // Set before taking the lock, so a streamer sees it even while another call holds the mutex.
    shared_->ending = true;
    std::lock_guard lock(mutex_);
    // A repeated stop succeeds but emits no second Exited.
    if (!stopped_) sink_->emit(ev::Exited{0});
    stopped_ = true;
    return {};
  }

  [[nodiscard]] providers::CallResult<void> respond_approval(std::string request_id,
                                                             core::ApprovalDecision decision) override {
    std::lock_guard lock(mutex_);
    // An answer to an earlier turn's request is ignored and still reported as success: after the
    // second send only "scripted-request-2" matches.
    if (request_id != id(kRequestId)) return {};
    const std::string call = id(kToolCallId);
    const std::string message = "scripted-message-" + std::to_string(turn_);
    // Any decision other than Deny counts as approval.
    if (decision == core::ApprovalDecision::Deny) {
      sink_->emit(ev::ToolCompleted{call, false, "Denied"});
      sink_->emit(ev::MessageCompleted{message, "Nothing was installed."});
    } else {
      sink_->emit(ev::ToolStarted{call});
      sink_->emit(ev::ToolCompleted{call, true, "Installed"});
      sink_->emit(ev::MessageDelta{message, "The packages "});
      // Carries the whole text again, including the part already sent as a delta under the same
      // message id.
      sink_->emit(ev::MessageCompleted{message, "The packages are installed."});
    }
    sink_->emit(ev::TurnCompleted{true});
    return {};
  }

 private:
  // What a streamer uses, which may outlive the session.
  struct Shared {
    std::shared_ptr<providers::EventSink> sink;
    // Atomic because stop and the destructor write it without the mutex while streamers read it.
    std::atomic<bool> ending = false;
  };

  // One streamed turn: `count` answers, each after a tool call of its own, until the session ends.
  static void stream(Shared& shared, int count, int turn) {
    providers::EventSink& sink = *shared.sink;
    const std::string prefix = "stream-" + std::to_string(turn) + "-";
    // The flag is checked between answers, so an answer once begun gets all five of its events.
    for (int n = 0; n < count && !shared.ending; ++n) {
      const std::string call = prefix + "call-" + std::to_string(n);
      const std::string message = prefix + "message-" + std::to_string(n);
      sink.emit(ev::ToolRequested{call, "Read", "Read file-" + std::to_string(n) + ".txt"});
      sink.emit(ev::ToolStarted{call});
      sink.emit(ev::ToolCompleted{call, true, "Read 12 lines"});
      sink.emit(ev::MessageDelta{message, "Answer " + std::to_string(n) + ": "});
      sink.emit(ev::MessageCompleted{message, "Answer " + std::to_string(n) + ": the file is read."});
    }
    if (!shared.ending) sink.emit(ev::TurnCompleted{true});
  }

  // The id of this turn's tool call or request.
  [[nodiscard]] std::string id(const char* base) const { return std::string(base) + "-" + std::to_string(turn_); }

  // Guards turn_, stopped_ and last_stream_; id() reads turn_, so its callers hold it. Streamers
  // never take it.
  std::mutex mutex_;
  std::shared_ptr<providers::EventSink> sink_;
  std::string folder_;
  int turn_ = 0;
  bool stopped_ = false;
  std::shared_ptr<Shared> shared_;
  std::shared_future<void> last_stream_;
};

// The real adapter, with sessions in the chosen folder scripted.
class ScriptedApprovalProvider final : public providers::AgentProvider {
 public:
  ScriptedApprovalProvider(std::shared_ptr<providers::AgentProvider> real, std::filesystem::path folder)
      : real_(std::move(real)), folder_(std::move(folder)) {}

  [[nodiscard]] std::string id() const override { return real_->id(); }
  [[nodiscard]] std::string display_name() const override { return real_->display_name(); }
  [[nodiscard]] providers::ProviderDetection detect() const override { return real_->detect(); }
  [[nodiscard]] providers::ProviderCapabilities capabilities() const override { return real_->capabilities(); }

  [[nodiscard]] providers::CallResult<std::shared_ptr<providers::ProviderSession>> start_session(
      providers::StartSessionRequest request, std::shared_ptr<providers::EventSink> sink) const override {
    std::error_code ec;
    // Compares what the paths lead to, not their spelling, so a symbolic link to the folder
    // matches. If the check fails, for example on a missing folder, the result is false and the
    // real adapter takes the session.
    if (!std::filesystem::equivalent(request.working_folder, folder_, ec)) {
      return real_->start_session(std::move(request), std::move(sink));
    }
    return std::shared_ptr<providers::ProviderSession>(
        std::make_shared<ScriptedApprovalSession>(std::move(sink), request.working_folder));
  }

 private:
  std::shared_ptr<providers::AgentProvider> real_;
  std::filesystem::path folder_;
};

}  // namespace

providers::AdapterFactory adapters_with_scripted_approvals(providers::EnvSnapshot env, std::filesystem::path folder) {
  return [builtin = providers::builtin_adapters(std::move(env)),
          folder = std::move(folder)](std::string_view provider_id) -> std::shared_ptr<providers::AgentProvider> {
    std::shared_ptr<providers::AgentProvider> real = builtin(provider_id);
    // A null adapter is handed back unwrapped, because the wrapper calls real_ without checking
    // it.
    if (real == nullptr || provider_id != providers::kClaudeCodeId) return real;
    return std::make_shared<ScriptedApprovalProvider>(std::move(real), folder);
  };
}

}  // namespace zephalt::testing
