// Included into every test file by the build. The build gives each test its paths (data files,
// fixtures, helper programs) as zephalt_test_path("S/<path in the checkout>") or
// zephalt_test_path("B/<path in the build folder>"), never as the absolute path of this checkout:
// the compiled test files are then the same in every clone, and a compiler cache shared by clones
// in other folders serves them.
#pragma once

extern "C" const char* zephalt_test_path(const char* key) noexcept;
