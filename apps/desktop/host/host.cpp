#include "host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_script.hpp"
#include "display_loss.hpp"
#include "host_window.hpp"
#include "zephalt/desktop/exit_steps.hpp"
#include "zephalt/desktop/host_commands.hpp"
#include "zephalt/desktop/invoke_key.hpp"
#include "zephalt/desktop/manifest.hpp"
#include "zephalt/threads/runtime.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop::host {

namespace {

constexpr const char* kMessageHandler = "zephalt";

// How long the exit waits for the pools' running tasks before it goes on without them.
constexpr std::chrono::milliseconds kPoolStopLimit{2000};

core::ZepError window_gone() {
  return core::ZepError(core::ErrorKind::Internal, "window_gone", "The window no longer exists.");
}

}  // namespace

// Runs `job` on the main loop, in the order of posting.
void post_to_main(std::function<void()> job) {
  auto* pending = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
        (*run)();
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
}

int Host::run() {
  GtkApplication* app = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  app_ = app;
  g_signal_connect(app, "activate",
                   G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<Host*>(self)->on_activate(); }), this);
  // A request to terminate ends the event loop, so the exit steps run.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer application) -> gboolean {
          g_application_quit(G_APPLICATION(application));
          return G_SOURCE_CONTINUE;
        },
        app);
  }
  // Only the program name: the application's own options never reach GApplication's parser.
  char program[] = "zephalt";
  char* argv[] = {program, nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, argv);
  on_exit();
  g_object_unref(app);
  return status;
}

// The display is gone (called from Xlib's handler, on the main thread): the exit steps run as
// for a request to terminate; the caller then ends the process.
void Host::end_without_display() {
  window_ = nullptr;
  view_ = nullptr;
  picker_.abandon();
  on_exit();
}

core::Status Host::show() {
  if (window_ == nullptr) return core::fail(window_gone());
  gtk_widget_show(window_);
  step("window_shown");
  return {};
}

core::Status Host::focus() {
  if (window_ == nullptr) return core::fail(window_gone());
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  return {};
}

core::Status Host::unminimise() {
  if (window_ == nullptr) return core::fail(window_gone());
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

core::Result<bool> Host::visible() {
  if (window_ == nullptr) return core::fail(window_gone());
  return gtk_widget_get_visible(window_) != FALSE;
}

void Host::step(std::string_view name) {
  if (!extras_.on_step) return;
  // What was asked of the display server has been done by the time anyone hears of the step.
  gdk_display_sync(gdk_display_get_default());
  extras_.on_step(name);
}

void Host::on_activate() {
  if (window_ != nullptr) {
    // A later launch handed over to this instance.
    step("second_instance");
    on_second_instance(*this);
    return;
  }
  create_window();
  // The web process starts and fetches the page while set-up runs. Nothing of the page reaches
  // the host before set-up is done: its requests, calls and load events all arrive through this
  // thread's main loop, which runs again only once this returns.
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + std::string(kMainWindow.page)).c_str());
  run_setup();
  if (extras_.window_fallback) start_window_fallback();
  start_record_watch();
}

void Host::run_setup() {
  // Nothing of the page can run before this returns (see on_activate), so every service is in
  // place before the first call.
  SetupOptions options = SetupOptions::standard();
  if (extras_.adjust_setup) extras_.adjust_setup(options);
  services_ = setup_app(state_, removed_env_, options);
  removed_env_.clear();
  workers_ = make_worker_pool();
  blocking_ = make_blocking_pool();
  Services services;
  services.app = &state_;
  services.providers = services_.providers.get();
  services.threads = services_.threads.get();
  services.views = &views_;
  services.window = this;
  services.picker = extras_.picker ? extras_.picker.get() : &picker_;
  dispatcher_ = std::make_unique<Dispatcher>(services, *workers_, *blocking_);
}

// One look, on the main loop, a few seconds after set-up: a page that never asked for the
// window (its script failed) still gets it shown.
void Host::start_window_fallback() {
  g_timeout_add_seconds(
      extras_.window_fallback_seconds,
      +[](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<Host*>(self_ptr);
        const bool shown = window_fallback(*self);
        self->step(shown ? "shown_by_fallback" : "fallback_not_needed");
        return G_SOURCE_REMOVE;
      },
      this);
}

// Once a second, on the main loop: whether the core stopped writing its database (asking, for a
// core left idle, whether the file was moved away), whether a thread gained or lost output kept
// only in memory and whether a shell ended whose end could not be recorded. A change tells the
// page, which reads the state again: nothing the page could hear otherwise (no event can be
// stored then). Three atomic reads and one stat of the file.
// Also the threads whose activity changed while their status stayed (an agent retrying its model
// service moves to its next attempt): no event is recorded for those, so the page is given their
// ids and reads them again.
void Host::start_record_watch() {
  g_timeout_add_seconds(
      1,
      +[](gpointer self_ptr) -> gboolean {
        auto* self = static_cast<Host*>(self_ptr);
        if (self->exited_) return G_SOURCE_REMOVE;
        bool changed = false;
        if (self->state_.runtime && !self->record_stopped_ && self->state_.runtime->check_database_moved()) {
          self->record_stopped_ = true;
          changed = true;
        }
        if (self->state_.runtime) {
          const std::uint64_t ends = self->state_.runtime->terminals().unrecorded_ends();
          if (ends != self->terminal_ends_seen_) {
            self->terminal_ends_seen_ = ends;
            changed = true;
          }
        }
        std::vector<std::string> quiet;
        if (self->services_.threads && self->services_.threads->runtime) {
          const auto runtime = self->services_.threads->runtime->runtime();
          const std::uint64_t generation = runtime->unsaved_generation();
          if (generation != self->unsaved_seen_) {
            self->unsaved_seen_ = generation;
            changed = true;
          }
          quiet = runtime->quiet_changes().take();
        }
        if (self->view_ == nullptr) return G_SOURCE_CONTINUE;
        if (changed) {
          static constexpr std::string_view kScript =
              R"(window.dispatchEvent(new CustomEvent("zephalt:record-state"));)";
          webkit_web_view_evaluate_javascript(self->view_, kScript.data(), static_cast<gssize>(kScript.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        }
        if (!quiet.empty()) {
          const std::string script = R"(window.dispatchEvent(new CustomEvent("zephalt:thread-activity", {detail: )" +
                                     nlohmann::json{{"threadIds", quiet}}.dump() + "}));";
          webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

void Host::on_exit() {
  if (exited_) return;
  exited_ = true;
  // A pool thread waiting on the folder picker gets its answer instead of being left behind.
  picker_.close();
  // Pool tasks get a bounded time to finish; one still running then is left behind (the process
  // ends with _exit), so nothing waits forever on a stuck command.
  for (TaskPool* pool : {workers_.get(), blocking_.get()}) {
    if (pool != nullptr) (void)pool->stop(kPoolStopLimit);
  }
  run_exit_steps(state_, services_);
}

void Host::create_window() {
  const WindowConfig& config = kMainWindow;
  window_ = gtk_application_window_new(app_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, std::string(config.title).c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, config.focus ? TRUE : FALSE);

  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: rgb(" + std::to_string(config.background.red) + "," +
                           std::to_string(config.background.green) + "," + std::to_string(config.background.blue) +
                           "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), &Host::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  if (extras_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Host::on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(key_);
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zephalt", G_CALLBACK(&Host::on_script_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "is-controlled-by-automation", extras_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifdef ZEPHALT_DEVELOPER_TOOLS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  const GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                           config.background.blue / 255.0, config.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Host::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no page ever opens a window of its own
                   }),
                   nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Host::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Host::on_web_process_terminated), this);

  if (extras_.on_view_ready) {
    extras_.on_view_ready([this](std::string script) {
      auto* pending = new std::pair<Host*, std::string>(this, std::move(script));
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer data) -> gboolean {
            std::unique_ptr<std::pair<Host*, std::string>> job(static_cast<std::pair<Host*, std::string>*>(data));
            if (job->first->view_ == nullptr) return G_SOURCE_REMOVE;
            webkit_web_view_evaluate_javascript(job->first->view_, job->second.data(),
                                                static_cast<gssize>(job->second.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
            return G_SOURCE_REMOVE;
          },
          pending, nullptr);
    });
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Nothing touches the window or its view once they are gone; a folder picker still open is
  // dismissed with them and its request answered.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_ptr) {
                     auto* self = static_cast<Host*>(self_ptr);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->picker_.close();
                   }),
                   this);
  // The window itself stays hidden until the page asks for it.
}

void Host::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kProductName).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<Host*>(self)->view_;
                   }),
                   self_ptr);
}

}  // namespace zephalt::desktop::host

namespace zephalt::desktop {

using host::Host;

int run_host(const AssetTable& assets, std::vector<std::string> removed_env, HostExtras extras) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fputs("Zephalt failed to start: cannot open display\n", stderr);
    return 1;
  }
  auto host = std::make_unique<Host>(assets, std::move(removed_env), std::move(extras));
  // Losing the display ends the process: the exit steps run first, once.
  on_display_lost(
      +[](void* self) { static_cast<Host*>(self)->end_without_display(); }, host.get());
  const int status = host->run();
  on_display_lost(nullptr, nullptr);
  return status;
}

}  // namespace zephalt::desktop
