/*
 * Runs provider detection, keeps the latest status of each provider and reports changes as events.
 * A detection pass starts one thread per description, joins them all, then merges the outcomes
 * into the shared status list and returns a copy of it with the new events. The caller hands those
 * events to record_detection_events, since the registry doesn't store them itself. One mutex keeps
 * passes from overlapping and a second guards the status list; where both are needed, the
 * detection mutex is taken first.
 */
#include "zephalt/providers/registry.hpp"

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/providers/claude/session.hpp"
#include "zephalt/providers/process.hpp"

namespace zephalt::providers {
namespace {

constexpr std::string_view kRegistryLogTarget = "zephalt_providers::registry";

// The provider id goes into the correlation as well as the payload, so an event can be tied to its
// provider without looking into the payload type.
core::events::NewEvent provider_event(const std::string& provider_id, core::events::EventPayload payload) {
  core::events::NewEvent event{
      .correlation = {}, .payload = std::move(payload), .source = core::events::EventSource::Core};
  event.correlation.provider_id = provider_id;
  return event;
}

// An outdated program is still present on the machine, so events report it as installed even
// though provider_usable turns it down.
bool counts_as_installed(DetectionState state) noexcept {
  return state == DetectionState::Installed || state == DetectionState::Outdated;
}

}  // namespace

// Stands in for a detector that threw or whose thread never started, so each description still
// yields an outcome. The auth state is Unknown because nothing was learned about it.
DetectionOutcome crashed_detection(const ProviderDescription& desc) {
  DetectionOutcome outcome;
  outcome.detection.provider_id = desc.id;
  outcome.detection.display_name = desc.display_name;
  outcome.detection.state = DetectionState::Error;
  outcome.detection.auth = AuthState::Unknown;
  outcome.detection.minimum_version = desc.minimum_version_text();
  outcome.detection.message = "Zephalt couldn't finish checking this provider.";
  outcome.detection.checked_at = core::now_timestamp();
  outcome.error_code = "detection_crashed";
  return outcome;
}

// Needs an adapter, a finished detection and exactly the Installed state; Outdated is refused.
// Auth blocks only when it is known to be missing: Installed with Unknown passes, Installed with
// NotAuthenticated doesn't.
bool provider_usable(const ProviderStatus& status) noexcept {
  return status.adapter == AdapterState::Implemented && status.detection &&
         status.detection->state == DetectionState::Installed && status.detection->auth != AuthState::NotAuthenticated;
}

// The returned function owns its copy of the environment and can be called repeatedly. Ids other
// than Claude Code's give null, which callers must check.
AdapterFactory builtin_adapters(EnvSnapshot env) {
  return [env = std::move(env)](std::string_view provider_id) -> std::shared_ptr<AgentProvider> {
    if (provider_id == kClaudeCodeId) return std::make_shared<claude::ClaudeCodeProvider>(env);
    return nullptr;
  };
}

// An empty factory selects the built-in one, which reads env_ and not the moved-from parameter.
// Members are initialised in declaration order, so env_ must stay declared before adapters_.
ProviderRegistry::ProviderRegistry(EnvSnapshot env, AdapterFactory adapters, Detector detector)
    : env_(std::move(env)),
      specs_(builtin_specs()),
      adapters_(adapters ? std::move(adapters) : builtin_adapters(env_)),
      detector_(std::move(detector)),
      statuses_(initial_statuses()) {}

// Returns a copy made under the status lock alone, so readers don't wait for a running pass, only
// for its short merge step.
std::vector<ProviderStatus> ProviderRegistry::snapshot() const {
  std::lock_guard lock(statuses_mutex_);
  return statuses_;
}

std::pair<std::vector<ProviderStatus>, std::vector<core::events::NewEvent>> ProviderRegistry::detect_all() {
  std::lock_guard detection_lock(detection_mutex_);
  return detect_all_locked();
}

// Taking the detection lock before looking means a caller that arrives during a pass waits, then
// sees its results and returns nothing. One stored detection is enough to skip the pass.
std::optional<std::pair<std::vector<ProviderStatus>, std::vector<core::events::NewEvent>>>
ProviderRegistry::detect_all_unless_detected() {
  std::lock_guard detection_lock(detection_mutex_);
  {
    // This lock must end before detect_all_locked runs, because that function takes the same mutex
    // for its merge.
    std::lock_guard statuses_lock(statuses_mutex_);
    for (const ProviderStatus& status : statuses_) {
      if (status.detection) return std::nullopt;
    }
  }
  return detect_all_locked();
}

// The caller must already hold detection_mutex_.
std::pair<std::vector<ProviderStatus>, std::vector<core::events::NewEvent>> ProviderRegistry::detect_all_locked() {
  // Every provider's checks run at once, each on a thread of its own; the whole takes as long as
  // the slowest provider.
  // One slot per desc, written only by its own thread before that thread ends.
  std::vector<std::optional<DetectionOutcome>> results(specs_.size());
  // Sized up front, so a thread that fails to start leaves a non-joinable entry here and an empty
  // result slot.
  std::vector<std::thread> threads(specs_.size());
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    auto started = start_named_thread("zephalt-provider-detect", [this, i, &results] {
      try {
        results[i] = detector_(specs_[i], env_);
      } catch (...) {
        // The exception must not leave the thread's function. An empty slot is the signal the join
        // loop reads as a crash.
        results[i].reset();
      }
    });
    if (started) threads[i] = std::move(started).value();
  }

  std::vector<DetectionOutcome> outcomes;
  outcomes.reserve(specs_.size());
  for (std::size_t i = 0; i < specs_.size(); ++i) {
    // The join must come before the slot is read: it makes the thread's write visible and ends its
    // use of the local results vector.
    if (threads[i].joinable()) threads[i].join();
    if (results[i]) {
      outcomes.push_back(std::move(*results[i]));
    } else {
      core::log::error(kRegistryLogTarget, "provider.detection_panicked", {{"provider_id", specs_[i].id}});
      outcomes.push_back(crashed_detection(specs_[i]));
    }
  }

  std::vector<core::events::NewEvent> events;
  std::lock_guard statuses_lock(statuses_mutex_);
  for (DetectionOutcome& outcome : outcomes) {
    ProviderDetection& detection = outcome.detection;
    auto status = std::find_if(statuses_.begin(), statuses_.end(),
                               [&](const ProviderStatus& s) { return s.id == detection.provider_id; });
    if (status == statuses_.end()) continue;
    const std::optional<ProviderDetection>& previous = status->detection;
    // Only a first detection or a change of state or version makes an event, so repeating a pass
    // with the same findings adds none.
    if (!previous || previous->state != detection.state || previous->version != detection.version) {
      events.push_back(provider_event(detection.provider_id,
                                      core::events::ProviderDetected{.provider_id = detection.provider_id,
                                                                     .installed = counts_as_installed(detection.state),
                                                                     .version = detection.version}));
    }
    // Reported on entering the Error state, not while staying in it. A first pass that ends in
    // Error produces both events; a second identical one produces neither.
    if (detection.state == DetectionState::Error && (!previous || previous->state != DetectionState::Error)) {
      events.push_back(provider_event(
          detection.provider_id,
          core::events::ProviderError{.provider_id = detection.provider_id,
                                      .code = outcome.error_code.value_or("detection_failed"),
                                      .message = detection.message.value_or("The provider couldn't be checked.")}));
    }
    // The moves come last because the events above read from both the old and the new detection.
    status->detection = std::move(detection);
    status->detection_error_code = std::move(outcome.error_code);
  }
  return {statuses_, std::move(events)};
}

// Recording is best effort: a null core drops the events with one warning that gives their count,
// and a failed record is logged while the loop goes on to the next event.
void record_detection_events(core::CoreRuntime* core, const std::vector<core::events::NewEvent>& events) {
  if (core == nullptr) {
    if (!events.empty()) {
      core::log::warn(kRegistryLogTarget, "provider.events_skipped",
                      {{"reason", "core_unavailable"}, {"count", events.size()}});
    }
    return;
  }
  for (const core::events::NewEvent& event : events) {
    auto recorded = core::EventLog::record(*core, event);
    if (!recorded) {
      core::log::warn(kRegistryLogTarget, "provider.event_not_recorded",
                      {{"error_code", recorded.error().code()}, {"error", recorded.error().full_text()}});
    }
  }
}

}  // namespace zephalt::providers
