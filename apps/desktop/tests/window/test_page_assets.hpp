#pragma once
// The probe page of the real-window tests, embedded like the application's own page.

#include "zephalt/desktop/assets.hpp"

namespace zephalt::desktop {

[[nodiscard]] const AssetTable& test_page_assets();

}  // namespace zephalt::desktop
