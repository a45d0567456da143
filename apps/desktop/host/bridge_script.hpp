#pragma once
// The script the host injects at document start into its own pages (top frame only).

#include <string>
#include <string_view>

namespace zephalt::desktop {

// Defines the frozen window.__ZEPHALT_IPC__ {invoke(cmd, args), register(receiver),
// unregister(id), deliver(token, batch)}. The invoke key stays inside the script's closure; each
// page load draws its own random page token, which every call carries and every delivery names.
[[nodiscard]] std::string bridge_script(std::string_view invoke_key);

}  // namespace zephalt::desktop
