#pragma once
// The page-load hook: when a web view starts loading a page (a reload, a navigation, or a restart
// after its web process ended), every record the old page held ends: its event feed, its terminal
// attachments and its thread-text stream. Records made by the new page afterwards stay. The
// notification that a page finished loading changes nothing.

#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/terminal_views.hpp"

namespace zephalt::threads {
struct ThreadCommandState;
}

namespace zephalt::desktop {

enum class PageLoadEvent { Started, Finished };

// Called on the main thread for every page-load notification of a web view. `threads` is the
// thread commands' state when it is registered. Each record is cleared under its own lock, never
// two at once; nothing is logged.
void on_page_load(AppState& state, TerminalViews& views, threads::ThreadCommandState* threads,
                  std::string_view webview_label, PageLoadEvent event);
// The same without thread commands.
void on_page_load(AppState& state, TerminalViews& views, std::string_view webview_label, PageLoadEvent event);

}  // namespace zephalt::desktop
