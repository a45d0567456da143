/*
 * When a page starts loading in a webview, releases what the previous page there held, keyed by
 * the webview's label: first its event subscription, then its terminal attachments, then its
 * thread stream. Other load events change nothing. The overload without thread state passes null,
 * which skips the last step.
 */
#include "zephalt/desktop/page_load.hpp"

#include <optional>

#include "zephalt/core/runtime.hpp"
#include "zephalt/desktop/terminal_attachments.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop {

namespace {

void clear_thread_stream(threads::ThreadCommandState& threads, std::string_view webview_label) {
  if (threads.runtime && threads.runtime->runtime()) {
    threads::drop_thread_stream(*threads.runtime->runtime(), threads, webview_label);
  }
}

}  // namespace

void on_page_load(AppState& state, TerminalViews& views, threads::ThreadCommandState* threads,
                  std::string_view webview_label, PageLoadEvent event) {
  if (event != PageLoadEvent::Started) return;
  std::optional<std::uint64_t> feed;
  {
    // The id is taken out and its entry erased under the lock, but unsubscribing waits until the
    // lock is released, so the event feed is not called with this mutex held.
    std::lock_guard lock(state.event_subscriptions_mutex);
    auto entry = state.event_subscriptions.find(std::string(webview_label));
    if (entry != state.event_subscriptions.end()) {
      feed = entry->second;
      state.event_subscriptions.erase(entry);
    }
  }
  if (feed) {
    if (state.runtime) (void)state.runtime->events().unsubscribe(*feed);
  }
  detach_webview_attachments(state, views, webview_label);
  if (threads != nullptr) clear_thread_stream(*threads, webview_label);
}

void on_page_load(AppState& state, TerminalViews& views, std::string_view webview_label, PageLoadEvent event) {
  on_page_load(state, views, nullptr, webview_label, event);
}

}  // namespace zephalt::desktop
