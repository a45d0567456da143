#pragma once
// Helpers for tests that run real shells on real pseudo terminals.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zephalt/pty/session.hpp"

namespace zephalt::pty::testing {

// Generous (a sanitizer build on a loaded machine is slow): these bound waiting for an event, they do
// not time anything.
inline constexpr std::chrono::seconds kPatience{180};

// Polls until the condition holds or the patience runs out; answers whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience);

// Collects what a subscriber receives; safe to read from the test thread.
class Recorder {
 public:
  PtyOutputCallback callback(bool keep = true);
  [[nodiscard]] std::string text() const;
  [[nodiscard]] std::size_t chunks() const;
  [[nodiscard]] bool ends_with(std::string_view tail) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::string text;
    std::size_t chunks = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Catches the exit state handed to the exit handler.
class ExitCatcher {
 public:
  PtyExitHandler handler();
  // The state, once the handler ran (within the patience).
  [[nodiscard]] std::optional<PtyExitState> wait() const;
  [[nodiscard]] int calls() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable done;
    std::optional<PtyExitState> state;
    int calls = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// /bin/sh -c <script>, in /tmp, 80x24.
PtySpawnSpec sh_spec(const std::string& script);
// The scroll-back as a subscriber would see it, without subscribing.
std::string scrollback_of(PtySession& session);
// Waits until the scroll-back contains `text`.
bool scrollback_contains(PtySession& session, const std::string& text);
// This process's threads: task id and name.
std::vector<std::pair<std::string, std::string>> threads();

}  // namespace zephalt::pty::testing
