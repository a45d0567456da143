#include "zephalt/core/error.hpp"
#include "zephalt/core/db.hpp"
