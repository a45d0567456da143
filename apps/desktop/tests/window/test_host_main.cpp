// The host with the probe page (or, with --app-page, the application's page) and two test
// commands, for the real-window tests. It prints what it
// is told on standard output, one line each: "REPORT <json>" and "STEP <name>". With
// --pick-folder=<path> the folder picker answers that path at once instead of showing a dialog.
// With --drive-picker the system's folder picker is shown and the command "test_picker" works its
// dialog with input events as a user would. The exit status is printed last: "EXIT <status>".
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/host.hpp"
#include "scripted_approvals.hpp"
#include "test_page_assets.hpp"
#include "zephalt/desktop/env_scrub.hpp"
#include "zephalt/desktop/setup.hpp"
#include "zephalt/providers/registry.hpp"

// Last: the X headers define names (Status, None) that ours use.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace {

using namespace zephalt::desktop;

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The folder picker of a test: always the same folder, no dialog.
class FixedFolderPicker final : public FolderPicker {
 public:
  explicit FixedFolderPicker(std::string path) : path_(std::move(path)) {}
  zephalt::core::Result<std::optional<ChosenLocation>> choose_folder(const FolderPickerOptions& /*options*/) override {
    return ChosenLocation{ChosenLocation::Form::Path, path_};
  }

 private:
  std::string path_;
};

// The folder picker's dialogs on screen.
std::vector<GtkWidget*> picker_dialogs() {
  std::vector<GtkWidget*> shown;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* at = toplevels; at != nullptr; at = at->next) {
    auto* widget = static_cast<GtkWidget*>(at->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget) != FALSE) shown.push_back(widget);
  }
  g_list_free(toplevels);
  return shown;
}

// Presses and releases the first mouse button over the middle of `target`, as real input through
// the display server (the pointer moves there first).
bool click(GtkWidget* dialog, GtkWidget* target) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  int x = 0;
  int y = 0;
  if (window == nullptr || target == nullptr || !GDK_IS_X11_WINDOW(window) ||
      gtk_widget_translate_coordinates(target, dialog, gtk_widget_get_allocated_width(target) / 2,
                                       gtk_widget_get_allocated_height(target) / 2, &x, &y) == FALSE) {
    return false;
  }
  // With no window manager on the test display nothing keeps the dialog above its window, which
  // a reloaded page raises again when it asks to be shown.
  gdk_window_raise(window);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XSync(display, False);
  const bool done = XTestFakeMotionEvent(display, -1, origin_x + x, origin_y + y, CurrentTime) != 0 &&
                    XTestFakeButtonEvent(display, 1, True, CurrentTime) != 0 &&
                    XTestFakeButtonEvent(display, 1, False, CurrentTime) != 0;
  XFlush(display);
  return done;
}

// "test_picker" on the main thread: {"action": "count"} answers how many picker dialogs are shown;
// "cancel" clicks the first one's Cancel button, "open" (with "folder") goes to that folder and
// clicks Open, each answering whether there was a dialog to click; "close_window" destroys the
// application's window.
CommandResult drive_picker(const CommandCall& call) {
  const auto& args = std::get<nlohmann::json>(call.payload);
  const std::string action = args.value("action", "");
  if (action == "count") return nlohmann::ordered_json(picker_dialogs().size());
  if (action == "close_window") {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* at = toplevels; at != nullptr; at = at->next) {
      if (GTK_IS_APPLICATION_WINDOW(at->data)) gtk_widget_destroy(GTK_WIDGET(at->data));
    }
    g_list_free(toplevels);
    return nlohmann::ordered_json(nullptr);
  }
  const auto dialogs = picker_dialogs();
  if (dialogs.empty()) return nlohmann::ordered_json(false);
  GtkWidget* dialog = dialogs.front();
  if (action == "open") {
    const std::string folder = args.value("folder", "");
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str());
  }
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog),
                                                         action == "open" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  return nlohmann::ordered_json(click(dialog, button));
}

}  // namespace

int main(int argc, char** argv) {
  // --scripted-approvals-in=<path>: Claude Code sessions in that folder are the scripted agent of
  // scripted_approvals.hpp, and the agent programs' checks get two minutes (their first start on a
  // loaded machine).
  std::string scripted_approvals_folder;
  bool automation = false;
  bool stay_hidden = false;  // "window_ready" answers without showing the window
  bool app_page = false;     // serve the application's own page instead of the probe page
  bool no_fallback = false;  // never show the window unasked
  bool drive_picker_dialog = false;
  std::optional<std::string> pick_folder;
  unsigned fallback_seconds = kWindowFallbackSeconds;  // --fallback-seconds=N
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kFallbackSeconds = "--fallback-seconds=";
    if (std::string_view(argv[i]).starts_with(kFallbackSeconds)) {
      fallback_seconds = static_cast<unsigned>(std::strtoul(argv[i] + kFallbackSeconds.size(), nullptr, 10));
    }
    constexpr std::string_view kPickFolder = "--pick-folder=";
    if (std::string_view(argv[i]).starts_with(kPickFolder)) pick_folder = std::string(argv[i] + kPickFolder.size());
    automation = automation || std::string_view(argv[i]) == "--automation";
    app_page = app_page || std::string_view(argv[i]) == "--app-page";
    stay_hidden = stay_hidden || std::string_view(argv[i]) == "--stay-hidden";
    no_fallback = no_fallback || std::string_view(argv[i]) == "--no-fallback";
    drive_picker_dialog = drive_picker_dialog || std::string_view(argv[i]) == "--drive-picker";
    constexpr std::string_view kScriptedApprovals = "--scripted-approvals-in=";
    if (std::string_view(argv[i]).starts_with(kScriptedApprovals)) {
      scripted_approvals_folder = std::string(argv[i] + kScriptedApprovals.size());
    }
  }
  std::vector<std::string> removed = scrub_environment({.keep_inspector_server = automation});

  std::vector<std::jthread> senders;
  HostExtras extras;
  extras.automation = automation;
  extras.window_fallback = !no_fallback;
  extras.window_fallback_seconds = fallback_seconds;
  if (pick_folder) extras.picker = std::make_shared<FixedFolderPicker>(*pick_folder);
  extras.granted = {"test_report", "test_channel", "test_picker"};
  extras.on_step = [](std::string_view step) { print_line("STEP " + std::string(step)); };
  extras.commands = [&senders, stay_hidden, drive_picker_dialog](
                        std::string_view name, const CommandCall& call) -> std::optional<CommandResult> {
    if (name == "window_ready" && stay_hidden) return nlohmann::ordered_json(nullptr);
    if (name == "test_picker" && drive_picker_dialog) return drive_picker(call);
    if (name == "test_report") {
      print_line("REPORT " + std::get<nlohmann::json>(call.payload).dump());
      return nlohmann::ordered_json(nullptr);
    }
    if (name == "test_channel") {
      auto channel = command_arg_value<ChannelHandle>(call, name, "channel");
      auto count = command_arg_value<std::uint32_t>(call, name, "count");
      if (!channel) return std::unexpected(channel.error());
      if (!count) return std::unexpected(count.error());
      const auto& args = std::get<nlohmann::json>(call.payload);
      const bool bytes = args.value("bytes", false);
      // Sent from another thread, as the core's senders do. As bytes, message n is n bytes long,
      // byte i of it (i * 31 + n) % 256.
      senders.emplace_back([channel = *channel, count = *count, bytes] {
        for (std::uint32_t n = 0; n < count; ++n) {
          if (bytes) {
            std::string message(n, '\0');
            for (std::uint32_t i = 0; i < n; ++i) message[i] = static_cast<char>((i * 31 + n) % 256);
            if (!channel->send_bytes(message)) return;
          } else if (!channel->send_text(nlohmann::json{{"n", n}}.dump())) {
            return;
          }
        }
      });
      return nlohmann::ordered_json(nullptr);
    }
    return std::nullopt;
  };
  if (!scripted_approvals_folder.empty()) {
    extras.adjust_setup = [folder = scripted_approvals_folder](SetupOptions& options) {
      options.provider_registry = [folder] {
        zephalt::providers::EnvSnapshot env = zephalt::providers::EnvSnapshot::capture();
        env.check_timeout = std::chrono::minutes(2);
        auto adapters = zephalt::testing::adapters_with_scripted_approvals(env, folder);
        return std::make_shared<zephalt::providers::ProviderRegistry>(std::move(env), std::move(adapters));
      };
    };
  }
  const int status = run_host(app_page ? embedded_assets() : test_page_assets(), std::move(removed), std::move(extras));
  for (auto& sender : senders) sender.join();
  print_line("EXIT " + std::to_string(status));
  std::fflush(nullptr);
  std::_Exit(status);
}
