#include "host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "bridge_script.hpp"
#include "display_loss.hpp"
#include "zephalt/core/setup.hpp"
#include "zephalt/core/text.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/call_message.hpp"
#include "zephalt/desktop/command_grant.hpp"
#include "zephalt/desktop/dispatcher.hpp"
#include "zephalt/desktop/exit_steps.hpp"
#include "zephalt/desktop/host_commands.hpp"
#include "zephalt/desktop/host_events.hpp"
#include "zephalt/desktop/invoke_key.hpp"
#include "zephalt/desktop/manifest.hpp"
#include "zephalt/desktop/page_channels.hpp"
#include "zephalt/desktop/page_load.hpp"
#include "zephalt/desktop/setup.hpp"
#include "zephalt/desktop/task_pool.hpp"
#include "zephalt/desktop/terminal_views.hpp"
#include "zephalt/desktop/window_control.hpp"

namespace zephalt::desktop {
namespace {

constexpr const char* kMessageHandler = "zephalt";

std::string reply_text(const CommandResult& result) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  if (result) {
    reply["ok"] = true;
    reply["value"] = *result;
  } else if (result.error().is_invalid_args()) {
    reply["ok"] = false;
    reply["text"] = result.error().text();
  } else {
    reply["ok"] = false;
    reply["error"] = result.error().ipc().to_json();
  }
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CommandResult refused(std::string text) { return std::unexpected(CommandError::invalid_args(std::move(text))); }

// How long the exit waits for the pools' running tasks before it goes on without them.
constexpr std::chrono::milliseconds kPoolStopLimit{2000};

core::ZepError window_gone() {
  return core::ZepError(core::ErrorKind::Internal, "window_gone", "The window no longer exists.");
}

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

// The system folder picker: shown on the main thread, modal to the window, while the calling pool
// thread waits for the user's answer. One dialog at a time; every request is answered exactly once,
// also when the window goes away or the application ends while the dialog is open.
class GtkFolderPicker final : public FolderPicker {
 public:
  explicit GtkFolderPicker(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  GtkFolderPicker(const GtkFolderPicker&) = delete;
  GtkFolderPicker& operator=(const GtkFolderPicker&) = delete;
  ~GtkFolderPicker() override { close(); }

  core::Result<std::optional<ChosenLocation>> choose_folder(const FolderPickerOptions& options) override {
    if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
      return core::fail(core::ZepError(core::ErrorKind::Internal, "picker_unavailable",
                                       "The folder picker can't be shown from the main thread."));
    }
    auto request = std::make_shared<Request>();
    std::future<std::optional<ChosenLocation>> chosen = request->promise.get_future();
    {
      // Answered at once once the picker is closed: the main loop may never run the job.
      std::lock_guard lock(mutex_);
      if (closed_) return std::optional<ChosenLocation>{};
      waiting_.push_back(request);
    }
    post_to_main([this, title = options.title, request] { show(title, request); });
    return chosen.get();
  }

  // On the main thread, when the window is gone or the application ends: the open dialog is
  // dismissed, its request answered with nothing, and every later request answered so at once.
  void close() {
    finish(std::nullopt);
    abandon();
  }

  // As close, for when the display is gone: no dialog is touched any more.
  void abandon() {
    if (dialog_ != nullptr) {
      dialog_ = nullptr;
      if (pending_) answer(*std::exchange(pending_, nullptr), std::nullopt);
    }
    std::vector<std::shared_ptr<Request>> waiting;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiting.swap(waiting_);
    }
    for (const auto& request : waiting) answer(*request, std::nullopt);
  }

 private:
  // One call's answer, given once (by the dialog or by the close, whichever comes first).
  struct Request {
    std::promise<std::optional<ChosenLocation>> promise;
    bool answered = false;
  };
  using Answer = std::shared_ptr<Request>;

  void answer(Request& request, std::optional<ChosenLocation> chosen) {
    {
      std::lock_guard lock(mutex_);
      if (request.answered) return;
      request.answered = true;
      std::erase_if(waiting_, [&](const Answer& held) { return held.get() == &request; });
    }
    request.promise.set_value(std::move(chosen));
  }

  void show(const std::string& title, const Answer& request) {
    {
      std::lock_guard lock(mutex_);
      if (request->answered) return;
    }
    GtkWindow* parent = parent_();
    // No window (any more), or a dialog already open (a second click): the request is answered
    // with nothing and the open dialog keeps its own request.
    if (parent == nullptr || dialog_ != nullptr) {
      answer(*request, std::nullopt);
      return;
    }
    dialog_ = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open",
                                          "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog_), TRUE);
    pending_ = request;
    g_signal_connect(dialog_, "response", G_CALLBACK(&GtkFolderPicker::on_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_));
  }

  static void on_response(GtkNativeDialog* native, gint response, gpointer self_ptr) {
    auto* self = static_cast<GtkFolderPicker*>(self_ptr);
    std::optional<ChosenLocation> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native)); file != nullptr) {
        if (char* path = g_file_get_path(file); path != nullptr) {
          chosen = ChosenLocation{ChosenLocation::Form::Path, path};
          g_free(path);
        } else {
          char* uri = g_file_get_uri(file);
          chosen = ChosenLocation{ChosenLocation::Form::Url, uri == nullptr ? "" : uri};
          g_free(uri);
        }
        g_object_unref(file);
      }
    }
    self->finish(std::move(chosen));
  }

  // Answers the open request and lets the dialog go. The dialog is released from the main loop
  // later, never inside its own signal: the event that ended it (a click, a key, a double-click on
  // a folder) is still being delivered to its widgets.
  void finish(std::optional<ChosenLocation> chosen) {
    if (dialog_ == nullptr) return;
    GtkFileChooserNative* dialog = std::exchange(dialog_, nullptr);
    Answer request = std::exchange(pending_, nullptr);
    g_signal_handlers_disconnect_by_data(dialog, this);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer data) -> gboolean {
          auto* native = static_cast<GtkNativeDialog*>(data);
          gtk_native_dialog_destroy(native);
          g_object_unref(native);
          return G_SOURCE_REMOVE;
        },
        dialog, nullptr);
    if (request) answer(*request, std::move(chosen));
  }

  std::function<GtkWindow*()> parent_;
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Answer> waiting_;  // asked and not yet answered
  // Main thread only: the open dialog and the request it answers.
  GtkFileChooserNative* dialog_ = nullptr;
  Answer pending_;
};

class Host final : public WindowControl {
 public:
  Host(const AssetTable& assets, std::vector<std::string> removed_env, HostExtras extras)
      : key_(new_invoke_key()),
        assets_(assets),
        removed_env_(std::move(removed_env)),
        extras_(std::move(extras)),
        channels_([this] { schedule_drain(); }),
        picker_([this] { return window_ == nullptr ? nullptr : GTK_WINDOW(window_); }) {}

  int run() {
    GtkApplication* app = gtk_application_new(std::string(kAppIdentifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    app_ = app;
    g_signal_connect(app, "activate",
                     G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<Host*>(self)->on_activate(); }),
                     this);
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
  void end_without_display() {
    window_ = nullptr;
    view_ = nullptr;
    picker_.abandon();
    on_exit();
  }

  core::Status show() override {
    if (window_ == nullptr) return core::fail(window_gone());
    gtk_widget_show(window_);
    step("window_shown");
    return {};
  }

  core::Status focus() override {
    if (window_ == nullptr) return core::fail(window_gone());
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return {};
  }

  core::Status unminimise() override {
    if (window_ == nullptr) return core::fail(window_gone());
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }

  core::Result<bool> visible() override {
    if (window_ == nullptr) return core::fail(window_gone());
    return gtk_widget_get_visible(window_) != FALSE;
  }

  void set_theme(std::optional<bool> dark) override {
    // GTK 3 has one theme setting for the process; the page's colour scheme follows it. "System"
    // follows the desktop's colour-scheme preference (the settings portal), live.
    follow_system_ = !dark.has_value();
    apply_dark(dark.value_or(system_prefers_dark()));
  }

 private:
  void step(std::string_view name) {
    if (!extras_.on_step) return;
    // What was asked of the display server has been done by the time anyone hears of the step.
    gdk_display_sync(gdk_display_get_default());
    extras_.on_step(name);
  }

  void on_activate() {
    if (window_ != nullptr) {
      // A later launch handed over to this instance.
      step("second_instance");
      on_second_instance(*this);
      return;
    }
    create_window();
    run_setup();
    if (extras_.window_fallback) start_window_fallback();
    webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + std::string(kMainWindow.page)).c_str());
  }

  void run_setup() {
    // Nothing of the page can run before this returns: the page is loaded afterwards on this
    // same thread, so every service is in place before the first call.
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
  void start_window_fallback() {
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

  void on_exit() {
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

  void create_window() {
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
    g_signal_connect(content, "script-message-with-reply-received::zephalt", G_CALLBACK(&Host::on_script_message),
                     this);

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

  // ---- the application's scheme

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Host*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(self->assets_, path == nullptr ? "" : path);
    if (!served) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (served->content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- navigation

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool new_window =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    switch (navigation_verdict(uri == nullptr ? "" : uri, new_window,
                               webkit_navigation_action_is_user_gesture(action) != FALSE)) {
      case NavigationVerdict::Load:
        webkit_policy_decision_use(decision);
        return TRUE;
      case NavigationVerdict::OpenExternally:
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        break;
      case NavigationVerdict::Refuse:
        break;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<Host*>(self_ptr);
    if (event == WEBKIT_LOAD_STARTED) {
      self->channels_.page_load_started();
      self->events_.page_load_started();
      on_page_load(self->state_, self->views_, self->services_.threads.get(), kMainWindow.label,
                   PageLoadEvent::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      on_page_load(self->state_, self->views_, self->services_.threads.get(), kMainWindow.label,
                   PageLoadEvent::Finished);
    }
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self_ptr) {
    auto* self = static_cast<Host*>(self_ptr);
    self->channels_.page_load_started();
    self->events_.page_load_started();
    on_page_load(self->state_, self->views_, self->services_.threads.get(), kMainWindow.label, PageLoadEvent::Started);
    webkit_web_view_reload(view);
  }

  // ---- automation (test host only)

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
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

  // ---- commands

  // The page's promise for one call: answered once, from any thread; the reply object itself is
  // only touched on the main loop.
  class PendingReply {
   public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    // The last holder may be a pool thread: the page's objects are released on the main loop.
    ~PendingReply() {
      WebKitScriptMessageReply* reply = reply_;
      JSCContext* context = context_;
      auto release = [reply, context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      };
      if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
        release();
      } else {
        post_to_main(release);
      }
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    static void answer(const std::shared_ptr<PendingReply>& self, const CommandResult& result) {
      std::string text = reply_text(result);
      if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
        self->send(text);
        return;
      }
      post_to_main([self, text = std::move(text)] { self->send(text); });
    }

   private:
    void send(const std::string& text) {
      if (sent_) return;
      sent_ = true;
      JSCValue* value = jsc_value_new_string(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool sent_ = false;
  };

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self_ptr) {
    auto* self = static_cast<Host*>(self_ptr);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    self->handle_call(value, [pending](const CommandResult& result) { PendingReply::answer(pending, result); });
    return TRUE;
  }

  void handle_call(JSCValue* value, const std::function<void(const CommandResult&)>& respond) {
    auto answer = [&](CommandResult result) { respond(result); };
    // The call message carries the invoke key: it is never logged, whole or in part.
    if (!jsc_value_is_string(value)) return answer(refused("invalid command call"));
    char* raw = jsc_value_to_string(value);
    std::optional<CallMessage> message = read_call_message(raw);
    g_free(raw);
    if (!message) return answer(refused("invalid command call"));
    const std::string& name = message->name;
    if (!message->key || !invoke_key_matches(key_, *message->key)) {
      return answer(refused("Command " + core::shown_value(name) + " not allowed: the call carries no valid invoke key"));
    }
    const char* uri = view_ == nullptr ? nullptr : webkit_web_view_get_uri(view_);
    const CallOrigin origin{kMainWindow.label, kMainWindow.label, uri == nullptr ? "" : uri};
    if (auto refusal = refuse_call(name, origin, extras_.granted)) return answer(refused(std::move(*refusal)));

    if (!message->page) return answer(refused("invalid command call"));
    auto call_channels = std::make_shared<CallChannels>(channels_, *message->page);
    CommandCall call = command_call(*message, std::string(kMainWindow.label));
    call.channels = call_channels.get();
    if (extras_.commands) {
      if (auto answered = extras_.commands(name, call)) return answer(std::move(*answered));
    }
    if (name == "plugin:window|set_theme") return answer(set_theme_command(call));
    if (auto answered = events_.call(name, call)) return answer(std::move(*answered));
    if (dispatcher_ && dispatcher_->invoke(name, std::move(call), std::move(call_channels), respond)) return;
    answer(std::unexpected(command_not_found(name)));
  }

  // The window facility's theme call: "value" "dark", "light" or null (follow the system).
  CommandResult set_theme_command(const CommandCall& call) {
    constexpr std::string_view kName = "plugin:window|set_theme";
    auto value = command_arg_value<std::optional<std::string>>(call, kName, "value");
    if (!value) return std::unexpected(std::move(value).error());
    if (!*value) {
      set_theme(std::nullopt);
    } else if (**value == "dark" || **value == "light") {
      set_theme(**value == "dark");
    } else {
      return std::unexpected(CommandError::invalid_args(invalid_args_text(
          "value", kName, "unknown variant `" + core::shown_value(**value) + "`, expected `light` or `dark`")));
    }
    return nlohmann::ordered_json(nullptr);
  }

  // ---- channels

  void schedule_drain() {
    // From any thread: the drain runs on the main loop, in the order of scheduling.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Host::drain, this, nullptr);
  }

  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<Host*>(self_ptr);
    if (self->view_ == nullptr) return G_SOURCE_REMOVE;
    for (DeliveryScript& delivery : self->channels_.take_scripts()) {
      auto* pending = new Delivery{self, std::move(delivery.page_token)};
      webkit_web_view_evaluate_javascript(self->view_, delivery.script.data(),
                                          static_cast<gssize>(delivery.script.size()), nullptr, nullptr, nullptr,
                                          &Host::on_delivered, pending);
    }
    return G_SOURCE_REMOVE;
  }

  struct Delivery {
    Host* host;
    std::string page_token;
  };

  // A page that no longer holds the token it was sent to (it was replaced) answers false: its
  // channels close, so their senders learn that nobody receives.
  static void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      g_clear_error(&error);
      return;
    }
    if (jsc_value_is_boolean(value) && jsc_value_to_boolean(value) == FALSE) {
      delivery->host->channels_.close_page(delivery->page_token);
    }
    g_object_unref(value);
  }

  static void apply_dark(bool dark) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }

  // The desktop's preference: "color-scheme" 1 is dark; no portal or no preference is light.
  bool system_prefers_dark() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (bus == nullptr) return false;
    if (portal_subscription_ == 0) {
      portal_subscription_ = g_dbus_connection_signal_subscribe(
          bus, kPortalName, kPortalSettings, "SettingChanged", kPortalPath, "org.freedesktop.appearance",
          G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE, &Host::on_portal_setting, this, nullptr);
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, kPortalSettings, "Read",
                                    g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (reply == nullptr) return false;
    GVariant* outer = nullptr;
    g_variant_get(reply, "(v)", &outer);
    // Read answers the value wrapped once more in a variant.
    GVariant* value =
        g_variant_is_of_type(outer, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(outer) : g_variant_ref(outer);
    const bool dark = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1;
    g_variant_unref(value);
    g_variant_unref(outer);
    g_variant_unref(reply);
    return dark;
  }

  static void on_portal_setting(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant* parameters, gpointer self_ptr) {
    auto* self = static_cast<Host*>(self_ptr);
    const char* name_space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    if (self->follow_system_ && g_strcmp0(key, "color-scheme") == 0) {
      apply_dark(g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == 1);
    }
    g_variant_unref(value);
  }

  static constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";

  bool follow_system_ = true;
  guint portal_subscription_ = 0;
  std::string key_;
  const AssetTable& assets_;
  std::vector<std::string> removed_env_;
  HostExtras extras_;
  AppState state_;
  TerminalViews views_;
  SetupServices services_;
  std::unique_ptr<TaskPool> workers_;
  std::unique_ptr<TaskPool> blocking_;
  std::unique_ptr<Dispatcher> dispatcher_;
  bool exited_ = false;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  PageChannels channels_;
  HostEvents events_;
  GtkFolderPicker picker_;
};

}  // namespace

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
