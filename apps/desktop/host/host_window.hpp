#pragma once
// The host's one object: the application, its window and web view, and what the page reaches
// through them. Its members are defined by job: host.cpp (application and window), bridge.cpp
// (the scheme, navigation, command calls and channels), theme.cpp (the colour scheme).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "folder_dialog.hpp"
#include "host.hpp"
#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/dispatcher.hpp"
#include "zephalt/desktop/host_events.hpp"
#include "zephalt/desktop/invoke_key.hpp"
#include "zephalt/desktop/page_channels.hpp"
#include "zephalt/desktop/setup.hpp"
#include "zephalt/desktop/task_pool.hpp"
#include "zephalt/desktop/terminal_views.hpp"
#include "zephalt/desktop/window_control.hpp"

namespace zephalt::desktop::host {

// Runs `job` on the main loop, in the order of posting.
void post_to_main(std::function<void()> job);

class Host final : public WindowControl {
 public:
  Host(const AssetTable& assets, std::vector<std::string> removed_env, HostExtras extras)
      : key_(new_invoke_key()),
        assets_(assets),
        removed_env_(std::move(removed_env)),
        extras_(std::move(extras)),
        channels_([this] { schedule_drain(); }),
        picker_([this] { return window_ == nullptr ? nullptr : GTK_WINDOW(window_); }) {}

  int run();
  // The display is gone: the exit steps run as for a request to terminate.
  void end_without_display();

  // The window facility.
  core::Status show() override;
  core::Status focus() override;
  core::Status unminimise() override;
  core::Result<bool> visible() override;
  void set_theme(std::optional<bool> dark) override;

 private:
  void step(std::string_view name);
  void on_activate();
  void run_setup();
  void start_window_fallback();
  void start_record_watch();
  void on_exit();
  void create_window();

  // ---- the application's scheme

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr);

  // ---- navigation

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self_ptr);

  // ---- automation (test host only)

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr);

  // ---- commands

  class PendingReply;

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self_ptr);
  void handle_call(JSCValue* value, const std::function<void(const CommandResult&)>& respond);
  CommandResult set_theme_command(const CommandCall& call);

  // ---- channels

  struct Delivery;

  // Delivery scripts the page has been handed and not finished yet: one runs while the next waits,
  // and no more than that, so what arrives meanwhile joins the script after them.
  static constexpr int kMaxDeliveriesInFlight = 2;

  void schedule_drain();
  static gboolean drain(gpointer self_ptr);
  static void on_delivered(GObject* source, GAsyncResult* result, gpointer data);

  // ---- theme

  static void apply_dark(bool dark);
  bool system_prefers_dark();
  static void on_portal_setting(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant* parameters, gpointer self_ptr);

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
  // What the record watch last told the page.
  bool record_stopped_ = false;
  std::uint64_t unsaved_seen_ = 0;
  std::uint64_t terminal_ends_seen_ = 0;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  PageChannels channels_;
  int deliveries_in_flight_ = 0;
  bool drain_waiting_ = false;  // a drain found every delivery slot taken
  HostEvents events_;
  GtkFolderPicker picker_;
};

}  // namespace zephalt::desktop::host
