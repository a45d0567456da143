#pragma once
// The system's credential store: entries addressed by a service name and a key.

#include <chrono>
#include <memory>
#include <string>

#include "zephalt/desktop/secure_store.hpp"

namespace zephalt::desktop::platform {

// The store of the desktop session; every call gives up after `call_limit` (the store then counts
// as unavailable), so a locked or prompting store cannot hold the caller.
[[nodiscard]] std::unique_ptr<CredentialStore> open_credential_store(std::string service,
                                                                     std::chrono::milliseconds call_limit);

}  // namespace zephalt::desktop::platform
