#include "zephalt/permissions/thread_access.hpp"

#include "zephalt/core/thread_runtime.hpp"

namespace zephalt::permissions {

bool ThreadAccessHandle::set(std::weak_ptr<ThreadAccess> target) {
  std::lock_guard lock(mutex_);
  if (set_) return false;
  set_ = true;
  target_ = std::move(target);
  return true;
}

core::Result<std::shared_ptr<ThreadAccess>> ThreadAccessHandle::target() {
  std::shared_ptr<ThreadAccess> strong;
  {
    std::lock_guard lock(mutex_);
    strong = target_.lock();
  }
  if (!strong) return core::fail(core::threads_unavailable_error());
  return strong;
}

core::Result<std::optional<ThreadView>> ThreadAccessHandle::thread(std::string_view thread_id) {
  auto access = ZEP_TRY(target());
  return access->thread(thread_id);
}

core::Status ThreadAccessHandle::set_mode(core::Connection& conn, std::string_view thread_id, PermissionMode mode,
                                          std::optional<std::string_view> profile_id) {
  auto access = ZEP_TRY(target());
  return access->set_mode(conn, thread_id, mode, profile_id);
}

core::Result<std::optional<std::string>> ThreadAccessHandle::profile_id(std::string_view thread_id) {
  auto access = ZEP_TRY(target());
  return access->profile_id(thread_id);
}

}  // namespace zephalt::permissions
