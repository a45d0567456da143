#include "zephalt/desktop/dispatcher.hpp"
#include "../apps/desktop/host/host.hpp"
