namespace zephalt::pty::detail { int pty_unit_anchor = 0; }
