#include "zephalt/base/error.hpp"
#include "zephalt/core/db.hpp"
