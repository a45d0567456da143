/*
 * Stores emitted events under one mutex and wakes the waiting tests, which look through everything
 * recorded so far each time.
 */
#include "support/event_recorder.hpp"

#include <algorithm>
#include <utility>

namespace zephalt::testing {

void EventRecorder::emit(providers::ThreadEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

bool EventRecorder::wait_for(const Match& match, std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  // An event that arrived before the call counts too. The match runs with the mutex held, so it
  // must not call back into this recorder, which would deadlock.
  return changed_.wait_for(lock, deadline, [&] { return std::any_of(events_.begin(), events_.end(), match); });
}

bool EventRecorder::wait_for_count(std::string_view kind, std::size_t count, std::chrono::seconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    // Counts since the recorder was created, not since this call, so a second wait needs the
    // running total.
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const providers::ThreadEvent& e) {
             return e.kind_name() == kind;
           })) >= count;
  });
}

bool EventRecorder::wait_for_exit(std::chrono::seconds deadline) { return wait_for(kind_is("exited"), deadline); }

std::vector<providers::ThreadEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> EventRecorder::texts() const {
  std::vector<std::string> out;
  // Walks the copy that events() returns, so the JSON is built without holding the mutex.
  for (const providers::ThreadEvent& event : events()) out.push_back(event.to_json());
  return out;
}

EventRecorder::Match kind_is(std::string kind) {
  return [kind = std::move(kind)](const providers::ThreadEvent& event) { return event.kind_name() == kind; };
}

}  // namespace zephalt::testing
