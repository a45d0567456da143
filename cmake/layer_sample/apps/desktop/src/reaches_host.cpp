#include "../host/host.hpp"
#include "host/host.hpp"
#include "zephalt/threads/runtime.hpp"
