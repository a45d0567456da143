#pragma once
// The system folder picker on GTK.

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zephalt/desktop/folder_picker.hpp"

namespace zephalt::desktop::host {

void post_to_main(std::function<void()> job);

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
    dialog_ =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open", "_Cancel");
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

}  // namespace zephalt::desktop::host
