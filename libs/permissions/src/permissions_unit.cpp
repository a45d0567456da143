// Every public header of the library compiles on its own in this unit.
#include "zephalt/permissions/assessment.hpp"
#include "zephalt/permissions/file_system.hpp"
#include "zephalt/permissions/network.hpp"
#include "zephalt/permissions/paths.hpp"
#include "zephalt/permissions/records.hpp"
#include "zephalt/permissions/testing/fake_file_system.hpp"
#include "zephalt/permissions/vocabulary.hpp"

namespace zephalt::permissions::detail { int permissions_unit_anchor = 0; }
