#pragma once
// The bare web view of the window benchmarks' baselines: a window of the application's size that
// shows `page` from a custom scheme of its own and, once the page has posted to its "ready"
// handler, is shown and prints "VISIBLE". Runs until its window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace zephalt::bench {

// `make_context` makes the web context (a fresh one, or an ephemeral one); `page` lives as long as
// the program.
inline int run_bare_view(const char* page, WebKitWebContext* (*make_context)()) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  WebKitWebContext* context = make_context();
  webkit_web_context_register_uri_scheme(
      context, "bench",
      [](WebKitURISchemeRequest* request, gpointer text) {
        GInputStream* stream = g_memory_input_stream_new_from_data(text, -1, nullptr);
        webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
        g_object_unref(stream);
      },
      const_cast<char*>(page), nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer shown) {
                     gtk_widget_show(GTK_WIDGET(shown));
                     gdk_display_sync(gdk_display_get_default());
                     std::puts("VISIBLE");
                     std::fflush(stdout);
                   }),
                   window);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bench://localhost/index.html");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

}  // namespace zephalt::bench
