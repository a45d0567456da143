#pragma once
// The system's cryptographic random source.

#include <cstdint>
#include <span>

namespace zephalt::desktop::platform {

// Fills the bytes; a source that cannot answer ends the process (nothing can be keyed without it).
void fill_random(std::span<std::uint8_t> bytes);

}  // namespace zephalt::desktop::platform
