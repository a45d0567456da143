/*
 * Lets tests drive the engine without a thread runtime, a system clock or real workspaces. A test
 * fills the objects first, then hands them to the code under test through the interfaces they
 * implement. The thread fake guards its maps and its forced error with one mutex; the clock and
 * the workspace map have no lock, so change them only while no other thread uses them.
 */
#pragma once
// Small stand-ins for the engine's seams, for tests: threads kept in memory, a fixed clock and a
// fixed map of workspace roots.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/permissions/thread_access.hpp"

namespace zephalt::permissions::testing {

class FakeThreadAccess final : public ThreadAccess {
 public:
  void put(ThreadView view, std::optional<std::string> profile_id = std::nullopt) {
    std::lock_guard lock(mutex_);
    // Stored before the view, which is moved away on the next line. Putting the same id again
    // replaces both the view and the profile.
    profiles_[view.id] = std::move(profile_id);
    threads_[view.id] = std::move(view);
  }
  // Every later read fails with this error (none to read normally again).
  void fail_with(std::optional<core::ZepError> error) {
    // The forced error also stops set_mode, before it changes anything; put still works.
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

  core::Result<std::optional<ThreadView>> thread(std::string_view thread_id) override {
    std::lock_guard lock(mutex_);
    if (failure_) return core::fail(*failure_);
    const auto it = threads_.find(std::string(thread_id));
    if (it == threads_.end()) return std::optional<ThreadView>();
    // The caller gets a copy, so a later set_mode doesn't change a view already handed out.
    return std::optional<ThreadView>(it->second);
  }
  // Kept in memory, so a rolled-back transaction of the caller does not undo it.
  core::Status set_mode(core::Connection&, std::string_view thread_id, PermissionMode mode,
                        std::optional<std::string_view> profile_id) override {
    std::lock_guard lock(mutex_);
    if (failure_) return core::fail(*failure_);
    const auto it = threads_.find(std::string(thread_id));
    if (it == threads_.end()) return core::fail(core::not_found_error("thread"));
    // Only this field of the view changes; `shown` keeps what put stored.
    it->second.permission_mode = mode;
    // A profile id given with any mode but Custom is dropped, and the one stored earlier is
    // cleared.
    profiles_[it->first] =
        mode == PermissionMode::Custom && profile_id ? std::optional<std::string>(*profile_id) : std::nullopt;
    return {};
  }
  core::Result<std::optional<std::string>> profile_id(std::string_view thread_id) override {
    std::lock_guard lock(mutex_);
    if (failure_) return core::fail(*failure_);
    const auto it = profiles_.find(std::string(thread_id));
    // An unknown thread and a thread without a profile give the same answer, none, and not an
    // error.
    if (it == profiles_.end()) return std::optional<std::string>();
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ThreadView> threads_;
  std::map<std::string, std::optional<std::string>> profiles_;
  std::optional<core::ZepError> failure_;
};

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t now_ms) : now_ms_(now_ms) {}
  std::int64_t now_ms() override { return now_ms_; }
  void set(std::int64_t now_ms) { now_ms_ = now_ms; }

 private:
  std::int64_t now_ms_;
};

class FixedWorkspaces final : public WorkspaceLookup {
 public:
  void put(std::string id, std::string root) { roots_[std::move(id)] = std::move(root); }
  std::optional<std::string> workspace(std::string_view id) override {
    const auto it = roots_.find(std::string(id));
    if (it == roots_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> roots_;
};

}  // namespace zephalt::permissions::testing
