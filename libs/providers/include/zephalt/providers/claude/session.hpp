#pragma once
// The Claude Code adapter: starts the tool in its headless stream-JSON mode as a child process and
// hands back a session whose operations write lines to the tool's input, while a reader thread
// turns the tool's output into thread events and reports how the process ended.

#include <chrono>
#include <memory>
#include <string>

#include "zephalt/providers/launch.hpp"
#include "zephalt/providers/provider.hpp"

namespace zephalt::providers::claude {

// How long the session waits at each step; the defaults outside tests.
struct SessionTimings {
  std::chrono::milliseconds interrupt_wait{5'000};   // for the tool's confirmation of an interrupt
  std::chrono::milliseconds stop_grace{3'000};       // for the exit after the input was closed
  std::chrono::milliseconds kill_wait{5'000};        // for the exit after the tree was ended
  std::chrono::milliseconds exit_wait{10'000};       // for the exit after the output ended
  std::chrono::milliseconds write_deadline{10'000};  // for the tool to take one input line
  // After the tool exited, how long its output may stay silent before the session ends even though
  // a process it started still holds the output open.
  std::chrono::milliseconds output_grace{1'000};
};

class ClaudeCodeProvider final : public AgentProvider {
 public:
  explicit ClaudeCodeProvider(EnvSnapshot env, SessionTimings timings = {});

  [[nodiscard]] std::string id() const override;
  [[nodiscard]] std::string display_name() const override;
  [[nodiscard]] ProviderDetection detect() const override;
  [[nodiscard]] ProviderCapabilities capabilities() const override;
  // Checks the tool and the request (nothing is started for a refused request), starts the tool
  // and emits status "starting"; the session's last events are a status and "exited".
  [[nodiscard]] CallResult<std::shared_ptr<ProviderSession>> start_session(
      StartSessionRequest request, std::shared_ptr<EventSink> sink) const override;

 private:
  EnvSnapshot env_;
  SessionTimings timings_;
};

}  // namespace zephalt::providers::claude
