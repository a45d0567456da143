#pragma once
// What runs when the connection to the display is lost. Kept apart from the host: the X headers
// define names (Status, None, Bool) that clash with ours.

namespace zephalt::desktop {

// From then on, losing the X display calls `ending(context)` on the thread whose call to the
// display failed (the main thread), then ends the process with status 1: the toolkit cannot go on
// without it. A null `ending` forgets the earlier one. Other displays are left to the toolkit.
void on_display_lost(void (*ending)(void* context), void* context);

}  // namespace zephalt::desktop
