#include "zephalt/permissions/service.hpp"
#include "zephalt/threads/runtime.hpp"
#include "../../../apps/desktop/src/x.hpp"
