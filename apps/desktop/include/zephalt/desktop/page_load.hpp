#pragma once
// The page-load hook: when a web view starts loading a page, its event feed and its terminal
// attachments end. The notification that a page finished loading changes nothing.

#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/terminal_views.hpp"

namespace zephalt::desktop {

enum class PageLoadEvent { Started, Finished };

// Called on the main thread for every page-load notification of a web view.
void on_page_load(AppState& state, TerminalViews& views, std::string_view webview_label, PageLoadEvent event);

}  // namespace zephalt::desktop
