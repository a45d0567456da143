#include "display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>

namespace zephalt::desktop {
namespace {

// Main thread only.
void (*ending_call)(void*) = nullptr;
void* ending_context = nullptr;
bool ended = false;

// Xlib ends the process itself when this returns, so it never does. Nothing here speaks to the
// display again.
int display_gone(Display* /*display*/) {
  std::fputs("Zephalt lost its connection to the display\n", stderr);
  if (!ended && ending_call != nullptr) {
    ended = true;
    ending_call(ending_context);
  }
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void on_display_lost(void (*ending)(void* context), void* context) {
  ending_call = ending;
  ending_context = context;
  GdkDisplay* display = gdk_display_get_default();
  if (ending != nullptr && display != nullptr && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(&display_gone);
}

}  // namespace zephalt::desktop
