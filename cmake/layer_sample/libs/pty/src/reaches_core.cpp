#include "zephalt/base/error.hpp"
#include "zephalt/core/runtime.hpp"
