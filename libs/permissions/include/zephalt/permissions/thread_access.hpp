#pragma once
// The engine's narrow view of threads, which belong to the thread runtime: read a thread, change
// its permission mode, read its stored Custom profile id. The thread runtime implements
// `ThreadAccess` and hands itself to the engine's `ThreadAccessHandle` once it has started.

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions {

// The members of a thread's view that the engine reads.
struct ThreadView {
  std::string id;
  std::string name;
  std::string provider_id;
  std::string provider_name;
  std::string workspace_id;
  std::string workspace_name;
  PermissionMode permission_mode = PermissionMode::Approve;
  // The thread's whole view as the front end receives it (null when the runtime gives none).
  nlohmann::ordered_json shown;

  bool operator==(const ThreadView&) const = default;
};

// `thread` and `profile_id` take the connection lock themselves, so callers never hold it;
// `set_mode` works on the connection its caller has locked, inside the caller's transaction, so a
// mode change commits together with its audit entries and events.
class ThreadAccess {
 public:
  virtual ~ThreadAccess() = default;
  // The thread's view, or none when the thread does not exist; any other failure is returned.
  [[nodiscard]] virtual core::Result<std::optional<ThreadView>> thread(std::string_view thread_id) = 0;
  // Stores the mode (and, for the custom mode, the profile id; none for every other mode) on the
  // caller's locked connection; neither commits nor takes a lock. A thread that does not exist
  // fails with the runtime's "thread_not_found".
  [[nodiscard]] virtual core::Status set_mode(core::Connection& conn, std::string_view thread_id, PermissionMode mode,
                                              std::optional<std::string_view> profile_id) = 0;
  // The Custom profile id stored on the thread, or none. A failure to read it is an error, never
  // none: the engine must not fall back to a default profile when the thread's own is unknown.
  [[nodiscard]] virtual core::Result<std::optional<std::string>> profile_id(std::string_view thread_id) = 0;
};

// The engine's `ThreadAccess`: forwards to the implementation the thread runtime sets once it has
// started. Before that, or after the runtime is gone, every operation fails with
// "threads_unavailable".
class ThreadAccessHandle final : public ThreadAccess {
 public:
  // The first call wins; later calls are ignored and answer false.
  bool set(std::weak_ptr<ThreadAccess> target);

  [[nodiscard]] core::Result<std::optional<ThreadView>> thread(std::string_view thread_id) override;
  [[nodiscard]] core::Status set_mode(core::Connection& conn, std::string_view thread_id, PermissionMode mode,
                                      std::optional<std::string_view> profile_id) override;
  [[nodiscard]] core::Result<std::optional<std::string>> profile_id(std::string_view thread_id) override;

 private:
  [[nodiscard]] core::Result<std::shared_ptr<ThreadAccess>> target();

  std::mutex mutex_;
  bool set_ = false;
  std::weak_ptr<ThreadAccess> target_;
};

}  // namespace zephalt::permissions
