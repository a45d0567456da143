/*
 * Lets a test thread observe what sessions report through callbacks. The recorder and the exit
 * catcher hand out callbacks that share ownership of a mutex-guarded state, so a callback stays
 * valid after its helper object is gone. Exits are awaited on a condition variable; other
 * conditions, such as text in the scroll-back, are polled.
 */
#include "support/pty_helpers.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

namespace zephalt::pty::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The condition is tested before the deadline, so it runs at least once, and once more after the
  // last sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

PtyOutputCallback Recorder::callback(bool keep) {
  return [state = state_, keep](std::string_view chunk) {
    std::lock_guard lock(state->mutex);
    state->text.append(chunk);
    ++state->chunks;
    return keep;
  };
}

std::string Recorder::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool Recorder::ends_with(std::string_view tail) const {
  std::lock_guard lock(state_->mutex);
  return state_->text.ends_with(tail);
}

std::size_t Recorder::chunks() const {
  std::lock_guard lock(state_->mutex);
  return state_->chunks;
}

PtyExitHandler ExitCatcher::handler() {
  return [state = state_](PtyExitState exit) {
    std::lock_guard lock(state->mutex);
    state->state = exit;
    ++state->calls;
    state->done.notify_all();
  };
}

std::optional<PtyExitState> ExitCatcher::wait() const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers an exit that came before the wait and ignores spurious wake-ups; on
  // timeout the state returned is empty.
  state_->done.wait_for(lock, kPatience, [&] { return state_->state.has_value(); });
  return state_->state;
}

int ExitCatcher::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

PtySpawnSpec sh_spec(const std::string& script) {
  PtySpawnSpec launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  launch.cwd = "/tmp";
  return launch;
}

std::string scrollback_of(PtySession& session) {
  std::string copy;
  // The history callback copies the view and answers false to decline the subscription. It must
  // run before subscribe returns, since it writes to a local.
  session.subscribe([](std::string_view) { return true; },
                    [&](std::string_view history) {
                      copy.assign(history);
                      return false;
                    });
  return copy;
}

bool scrollback_contains(PtySession& session, const std::string& text) {
  return eventually([&] { return scrollback_of(session).find(text) != std::string::npos; });
}

std::vector<std::pair<std::string, std::string>> threads() {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread can end between the listing and this read; it is then left out.
    if (std::getline(comm, name)) found.emplace_back(task.path().filename().string(), name);
  }
  return found;
}

}  // namespace zephalt::pty::testing
