// Placeholder translation unit so the core library has a body before its modules land.
namespace zephalt::core::detail { int core_unit_anchor = 0; }
