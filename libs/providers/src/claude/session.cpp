#include "zephalt/providers/claude/session.hpp"
#include "zephalt/base/text.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/providers/claude/capabilities.hpp"
#include "zephalt/providers/claude/command.hpp"
#include "zephalt/providers/claude/interrupts.hpp"
#include "zephalt/providers/claude/normalize.hpp"
#include "zephalt/providers/detect.hpp"
#include "zephalt/providers/process.hpp"

namespace zephalt::providers::claude {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

constexpr std::string_view kStartFailed = "Claude Code couldn't be started.";
// How often a reader waiting for output looks whether the tool is still there.
constexpr std::chrono::milliseconds kExitLook{500};

ordered_json exit_code_value(const std::optional<std::int32_t>& code) {
  return code ? ordered_json(*code) : ordered_json(nullptr);
}

// Set once the standard-error reader has read everything, so the tail read after a crash is whole.
struct StderrDone {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  // A grandchild holding the pipe can't keep the caller beyond the grace.
  void wait(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, grace, [this] { return done; });
  }
};

// The state shared by the session handle, the reader thread and a drop thread.
class ClaudeSession final : public NormalizerHost {
 public:
  ClaudeSession(std::shared_ptr<ChildHandle> process, std::shared_ptr<StderrDone> stderr_done,
                std::shared_ptr<EventSink> sink, std::string session_id, SessionTimings timings)
      : process_(std::move(process)),
        stderr_done_(std::move(stderr_done)),
        sink_(std::move(sink)),
        session_id_(std::move(session_id)),
        timings_(timings) {}

  void emit(ThreadEvent event) override { sink_->emit(std::move(event)); }
  // What a call on the session emits on its caller's thread, which never waits for the thread's
  // worker: that worker may wait for the database for as long as another program holds it.
  void emit_control(ThreadEvent event) { sink_->emit_control(std::move(event)); }

  // The normaliser passes only ids it has checked; checked again since the id reaches a command line.
  void adopt_session_id(const std::string& session_id) override {
    if (!core::is_valid_id(session_id)) return;
    std::lock_guard lock(session_id_mutex_);
    if (session_id_ != session_id) session_id_ = session_id;
  }

  void set_interrupt_receipt() override { interrupt_receipt_.store(true); }

  void complete_interrupt(const std::string& request_id, bool success) override {
    pending_interrupt_.complete(request_id, success);
  }

  void stop_for_host_request() override {
    stopping_.store(true);
    process_->kill_tree_if_running();
  }

  [[nodiscard]] std::optional<std::string> session_id() const {
    std::lock_guard lock(session_id_mutex_);
    return session_id_;
  }

  [[nodiscard]] bool ended() const noexcept { return ended_.load(); }
  [[nodiscard]] bool closed_for_calls() const noexcept { return ended_.load() || stopping_.load(); }

  CallResult<void> send(std::string_view text) {
    if (closed_for_calls()) return std::unexpected(ProviderCallError::session_ended());
    if (auto refused = check_message_text(text)) return std::unexpected(std::move(*refused));
    return write_stdin_line(claude_user_message_line(text));
  }

  CallResult<InterruptOutcome> interrupt() {
    if (closed_for_calls()) return std::unexpected(ProviderCallError::session_ended());
    if (interrupt_receipt_.load()) {
      std::string request_id = core::new_v4_id();
      const auto waiter = pending_interrupt_.arm(request_id);
      const bool written = write_stdin_line(claude_interrupt_request_line(request_id)).has_value();
      // A failed write waits for nothing: the zero deadline only takes this waiter out.
      const auto deadline = written ? Clock::now() + timings_.interrupt_wait : Clock::now();
      if (pending_interrupt_.wait(waiter, deadline) == InterruptAnswer::Confirmed) {
        emit_control(event::Status{core::ThreadStatus::Interrupted, std::nullopt});
        return InterruptOutcome::TurnInterrupted;
      }
    }
    emit_control(event::Error{
        std::string(event::kInterruptUnconfirmedCode),
        "Claude Code didn't confirm the interrupt, so Zephalt stopped the session. You can resume it.", true});
    terminate_session();
    return InterruptOutcome::SessionEnded;
  }

  void stop() {
    if (!ended_.load()) terminate_session();
  }

  // One line and its line feed. A write the tool doesn't take before the deadline leaves a partial
  // line behind, after which nothing more can be sent: the stuck tool is ended.
  CallResult<void> write_stdin_line(const std::string& line) {
    // Paired with terminate_session: either the write sees the stop and gives up, or the stop sees
    // the write and ends the tree before it waits for the input.
    writes_in_flight_.fetch_add(1);
    if (stopping_.load()) {
      writes_in_flight_.fetch_sub(1);
      return std::unexpected(ProviderCallError::session_ended());
    }
    auto written = process_->write_stdin(line + "\n", timings_.write_deadline);
    writes_in_flight_.fetch_sub(1);
    if (written) return {};
    core::log::warn(kSessionLogTarget, "provider.session_write_failed",
                    {{"provider_id", kProviderId}, {"error", written.error().display()}});
    if (written.error().kind() == ProcessErrorKind::Write && written.error().errnum() == ETIMEDOUT) {
      process_->kill_tree_if_running();
    }
    return std::unexpected(ProviderCallError::io("Zephalt couldn't send input to Claude Code."));
  }

  void terminate_session() {
    stopping_.store(true);
    // A write blocked on a tool that doesn't read holds the input until its deadline; ending the
    // tree first makes that write fail at once, so a stop never waits behind it. (A stop that meets
    // a write in flight thus ends the tool without the polite close.)
    if (writes_in_flight_.load() > 0) process_->kill_tree_if_running();
    process_->close_child_stdin();
    ExitStatus waited = process_->wait_with_deadline(timings_.stop_grace);
    if (waited && waited->has_value()) return;
    if (waited) {
      process_->kill_tree_if_running();
      waited = process_->wait_with_deadline(timings_.kill_wait);
      if (waited) return;
    }
    core::log::warn(kSessionLogTarget, "provider.session_terminate_failed",
                    {{"provider_id", kProviderId}, {"error", waited.error().display()}});
    process_->kill_tree_if_running();
  }

  void reader_loop(const std::shared_ptr<LineChannel>& channel) {
    NormalizerState state;
    // The output ends when the last holder of the pipe closes it, which may be a process the tool
    // started and left behind. The session ends with the tool: once it has exited, the output is
    // read until it falls silent, and whatever still holds it is ended.
    std::optional<Clock::time_point> exited_at;
    bool output_held = false;
    while (true) {
      std::optional<OutputLine> received = channel->receive_for(exited_at ? timings_.output_grace : kExitLook);
      if (!received) {
        if (exited_at) {
          output_held = true;
          break;
        }
        if (process_->has_exited()) exited_at = Clock::now();
        continue;
      }
      OutputLine& item = *received;
      if (auto* line = std::get_if<OutputLine::Line>(&item.value)) {
        if (!core::trim_white_space_view(line->text).empty()) normalize_claude_line(*this, state, line->text);
      } else if (auto* too_long = std::get_if<OutputLine::TooLong>(&item.value)) {
        core::log::warn(kNormalizeLogTarget, "provider.stream_line_too_long",
                        {{"provider_id", kProviderId}, {"bytes", too_long->bytes}});
        emit(event::Error{"protocol_error", "Claude Code sent an event larger than Zephalt accepts. It was skipped.",
                          true});
        normalize_too_long_line(*this, state, too_long->head, too_long->tail);
      } else {
        break;
      }
      if (exited_at && Clock::now() - *exited_at > timings_.exit_wait) {
        output_held = true;
        break;
      }
    }
    channel->close_receiver();
    if (output_held) {
      core::log::warn(kSessionLogTarget, "provider.session_output_held", {{"provider_id", kProviderId}});
      process_->kill_process_tree();
    }

    std::optional<std::int32_t> exit_code;
    // Set when the tool still ran after its output ended: the exit code is then that of the end
    // given here, not one of the tool's own.
    bool ended_here = false;
    const ExitStatus waited = process_->wait_with_deadline(timings_.exit_wait);
    if (waited && waited->has_value()) {
      exit_code = **waited;
    } else {
      ended_here = waited.has_value();
      process_->kill_tree_if_running();
      const ExitStatus again = process_->try_exit_status();
      if (again && again->has_value()) exit_code = **again;
    }

    ended_.store(true);
    pending_interrupt_.close();

    const bool deliberate = stopping_.load();
    // A tool that fell silent but stayed was ended here, which is no crash of its own.
    const bool silent = !deliberate && ended_here;
    const bool crashed = !deliberate && !silent && (!exit_code || *exit_code != 0);
    if (crashed || silent) {
      stderr_done_->wait(kCheckOutputGrace);
      core::log::warn(kSessionLogTarget, silent ? "provider.session_output_closed" : "provider.session_crashed",
                      {{"provider_id", kProviderId},
                       {"exit_code", exit_code_value(exit_code)},
                       {"stderr", stderr_text(*process_->stderr_tail())}});
    }
    if (silent) {
      // Not recoverable: the session is over, and this error, not the exit code of the end given
      // here, is what the thread is told.
      emit(event::Error{"output_closed",
                        "Claude Code stopped sending output but kept running, so Zephalt ended it. You can resume "
                        "the thread.",
                        false});
    } else if (crashed) {
      emit(event::Error{"process_exited",
                        exit_code ? "Claude Code stopped unexpectedly (exit code " + std::to_string(*exit_code) + ")."
                                  : std::string("Claude Code stopped unexpectedly."),
                        true});
    }
    emit(event::Status{crashed || silent ? core::ThreadStatus::Failed : core::ThreadStatus::Completed, std::nullopt});
    // Logged before the last event, so whoever waits for that event also finds the record.
    core::log::info(
        kSessionLogTarget, "provider.session_exited",
        {{"provider_id", kProviderId}, {"exit_code", exit_code_value(exit_code)}, {"deliberate", deliberate}});
    emit(event::Exited{exit_code});
  }

 private:
  std::shared_ptr<ChildHandle> process_;
  std::shared_ptr<StderrDone> stderr_done_;
  std::shared_ptr<EventSink> sink_;
  mutable std::mutex session_id_mutex_;
  std::optional<std::string> session_id_;
  PendingInterrupt pending_interrupt_;
  SessionTimings timings_;
  std::atomic<bool> interrupt_receipt_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> writes_in_flight_{0};
};

// The runtime's handle. Letting go of it while the tool still runs ends the tool on a thread of
// its own, so the caller never waits for the process.
class ClaudeSessionHandle final : public ProviderSession {
 public:
  explicit ClaudeSessionHandle(std::shared_ptr<ClaudeSession> session) : session_(std::move(session)) {}
  ClaudeSessionHandle(const ClaudeSessionHandle&) = delete;
  ClaudeSessionHandle& operator=(const ClaudeSessionHandle&) = delete;

  ~ClaudeSessionHandle() override {
    if (session_->ended()) return;
    try {
      std::thread([session = session_] { session->terminate_session(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: end the tool here rather than leave it running.
      session_->terminate_session();
    }
  }

  [[nodiscard]] std::optional<std::string> session_id() const override { return session_->session_id(); }
  [[nodiscard]] CallResult<void> send(std::string text) override { return session_->send(text); }
  [[nodiscard]] CallResult<InterruptOutcome> interrupt() override { return session_->interrupt(); }
  [[nodiscard]] CallResult<void> stop() override {
    session_->stop();
    return {};
  }
  // The tool never asks its host (--permission-prompts none), so there is nothing to answer.
  [[nodiscard]] CallResult<void> respond_approval(std::string /*request_id*/,
                                                  core::ApprovalDecision /*decision*/) override {
    return std::unexpected(ProviderCallError::unsupported());
  }

 private:
  std::shared_ptr<ClaudeSession> session_;
};

const ProviderDescription& claude_description() { return *builtin_description(kClaudeCodeId); }

// Why the detection done before a start refuses it, if it does.
std::optional<ProviderCallError> refusal_of(const DetectionOutcome& outcome) {
  const ProviderDetection& detection = outcome.detection;
  switch (detection.state) {
    case DetectionState::NotInstalled:
      return ProviderCallError::not_installed();
    case DetectionState::Outdated:
      return ProviderCallError::start_failed(detection.message.value_or("Claude Code needs to be updated."));
    case DetectionState::Error:
      return ProviderCallError::start_failed(detection.message.value_or("Claude Code couldn't be checked."));
    case DetectionState::Installed:
      if (!outcome.program) {
        return ProviderCallError::start_failed(detection.message.value_or("Claude Code couldn't be checked."));
      }
      if (detection.auth == AuthState::NotAuthenticated) return ProviderCallError::not_authenticated();
      return std::nullopt;
  }
  return ProviderCallError::start_failed("Claude Code couldn't be checked.");
}

}  // namespace

ClaudeCodeProvider::ClaudeCodeProvider(EnvSnapshot env, SessionTimings timings)
    : env_(std::move(env)), timings_(timings) {}

std::string ClaudeCodeProvider::id() const { return std::string(kClaudeCodeId); }

std::string ClaudeCodeProvider::display_name() const { return claude_description().display_name; }

ProviderDetection ClaudeCodeProvider::detect() const { return detect_provider(claude_description(), env_).detection; }

ProviderCapabilities ClaudeCodeProvider::capabilities() const { return claude_capabilities(); }

CallResult<std::shared_ptr<ProviderSession>> ClaudeCodeProvider::start_session(StartSessionRequest request,
                                                                               std::shared_ptr<EventSink> sink) const {
  if (request.provider_option) return std::unexpected(ProviderCallError::unsupported());
  const ProviderDescription& desc = claude_description();
  const DetectionOutcome detected = detect_provider(desc, env_);
  if (auto refused = refusal_of(detected)) return std::unexpected(std::move(*refused));

  auto command_line = claude_session_command(request, core::new_v4_id());
  if (!command_line) {
    return std::unexpected(
        ProviderCallError::start_failed(std::string(session_request_error_text(command_line.error()))));
  }

  const LaunchRequest launch{.program = *detected.program,
                             .args = std::move(command_line->args),
                             .working_dir = std::filesystem::path(request.working_folder),
                             .env = build_child_env(env_, desc)};
  auto spawned = ChildHandle::spawn(resolve_launch(launch), Stdio::Pipe, Stdio::Pipe, Stdio::Pipe);
  if (!spawned) {
    core::log::warn(kSessionLogTarget, "provider.session_spawn_failed",
                    {{"provider_id", kProviderId}, {"error", spawned.error().display()}});
    return std::unexpected(ProviderCallError::start_failed(std::string(kStartFailed)));
  }
  std::shared_ptr<ChildHandle> process = std::move(*spawned);

  auto channel = std::make_shared<LineChannel>();
  auto stderr_done = std::make_shared<StderrDone>();
  std::shared_ptr<ClaudeSession> session;
  try {
    std::thread([pipe = process->take_stdout(), channel]() mutable {
      stdout_reader(std::move(pipe), channel);
    }).detach();
    std::thread([pipe = process->take_stderr(), tail = process->stderr_tail(), stderr_done]() mutable {
      stderr_reader(std::move(pipe), tail);
      stderr_done->finish();
    }).detach();
    core::log::info(kSessionLogTarget, "provider.session_started",
                    {{"provider_id", kProviderId}, {"pid", process->pid()}});
    session = std::make_shared<ClaudeSession>(std::move(process), std::move(stderr_done), std::move(sink),
                                              std::move(command_line->session_id), timings_);
    session->emit_control(event::Status{core::ThreadStatus::Starting, std::nullopt});
    std::thread([session, channel] { session->reader_loop(channel); }).detach();
  } catch (const std::system_error& error) {
    // Whatever started ends with the child: releasing the process ends its tree, and the output
    // readers finish at the end of its output.
    core::log::warn(kSessionLogTarget, "provider.session_spawn_failed",
                    {{"provider_id", kProviderId}, {"error", error.what()}});
    channel->close_receiver();
    return std::unexpected(ProviderCallError::start_failed(std::string(kStartFailed)));
  }
  return std::make_shared<ClaudeSessionHandle>(std::move(session));
}

}  // namespace zephalt::providers::claude
