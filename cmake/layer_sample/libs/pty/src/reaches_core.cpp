#include "zephalt/core/error.hpp"
#include "zephalt/core/runtime.hpp"
