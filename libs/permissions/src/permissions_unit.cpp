namespace zephalt::permissions::detail { int permissions_unit_anchor = 0; }
