#pragma once
// The one shared place that knows the providers' descs and their latest statuses: detects every
// provider at once, keeps each one's latest detection and turns changes into events.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zephalt/core/events/envelope.hpp"
#include "zephalt/providers/detect.hpp"

namespace zephalt::core {
class CoreRuntime;
}

namespace zephalt::providers {

// Detects one provider; detect_provider outside tests.
using Detector = std::function<DetectionOutcome(const ProviderDescription&, const EnvSnapshot&)>;

// The adapter threads use for a provider id; none when the provider has no adapter to create.
using AdapterFactory = std::function<std::shared_ptr<AgentProvider>(std::string_view provider_id)>;

// The adapters this build has, over the given environment: Claude Code's session adapter; none for
// the other providers.
[[nodiscard]] AdapterFactory builtin_adapters(EnvSnapshot env);

// What a detecting thread that ended abnormally leaves: state error, code "detection_crashed".
[[nodiscard]] DetectionOutcome crashed_detection(const ProviderDescription& desc);

// True for a provider threads can use: adapter implemented, detected, installed and not signed out.
[[nodiscard]] bool provider_usable(const ProviderStatus& status) noexcept;

class ProviderRegistry {
 public:
  // The built-in descs with their initial statuses. Without a factory the built-in adapters serve.
  explicit ProviderRegistry(EnvSnapshot env, AdapterFactory adapters = {}, Detector detector = detect_provider);

  // A new adapter for a usable provider, or none.
  [[nodiscard]] std::shared_ptr<AgentProvider> make_adapter(std::string_view provider_id) const {
    return adapters_ ? adapters_(provider_id) : nullptr;
  }

  [[nodiscard]] const EnvSnapshot& env() const noexcept { return env_; }
  [[nodiscard]] const std::vector<ProviderDescription>& descs() const noexcept { return specs_; }

  // A copy of the statuses; never waits behind a running detection.
  [[nodiscard]] std::vector<ProviderStatus> snapshot() const;
  // Detects every provider, one thread each, and waits for all of them; detections never overlap.
  // Answers the updated statuses and the events their changes give ("provider.detected" when a
  // provider is first detected or its state or version changed, "provider.error" on entering the
  // error state).
  [[nodiscard]] std::pair<std::vector<ProviderStatus>, std::vector<core::events::NewEvent>> detect_all();
  // detect_all, unless a provider has a detection by the time the detection lock is held: a caller
  // that waited behind a running detection takes its results rather than checking every program a
  // second time. None when no detection was run.
  [[nodiscard]] std::optional<std::pair<std::vector<ProviderStatus>, std::vector<core::events::NewEvent>>>
  detect_all_unless_detected();

 private:
  EnvSnapshot env_;
  std::vector<ProviderDescription> specs_;
  AdapterFactory adapters_;
  Detector detector_;
  mutable std::mutex statuses_mutex_;
  std::vector<ProviderStatus> statuses_;
  std::mutex detection_mutex_;

  // detect_all's work; the caller holds the detection lock.
  [[nodiscard]] std::pair<std::vector<ProviderStatus>, std::vector<core::events::NewEvent>> detect_all_locked();
};

// Records each event in its own transaction; a failure is logged and the next event tried. Without
// a core nothing is recorded (and that is logged).
void record_detection_events(core::CoreRuntime* core, const std::vector<core::events::NewEvent>& events);

}  // namespace zephalt::providers
