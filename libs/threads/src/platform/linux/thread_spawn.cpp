/*
 * Runs a body on a detached, named thread and turns a std::system_error into a failed Result that
 * carries the system's error code.
 */
#include "../thread_spawn.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace zephalt::threads::platform {

core::Result<void> spawn_detached(std::string_view name, std::string_view short_name, std::function<void()> body) {
  try {
    std::thread thread(std::move(body));
    // Linux allows 16 bytes for a thread name, the closing null included, and refuses a longer
    // one.
    const std::string os_name(short_name.substr(0, 15));
    ::pthread_setname_np(thread.native_handle(), os_name.c_str());
    thread.detach();
    return {};
  } catch (const std::system_error& error) {
    return core::fail(
        core::ZepError(core::ErrorKind::Internal, "thread_spawn_failed", "Couldn't start " + std::string(name) + ".")
            .with_cause(core::IoError(error.code().value(), "spawn " + std::string(name))));
  }
}

}  // namespace zephalt::threads::platform
