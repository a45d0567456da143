// Revealing a folder: the desktop's file manager through org.freedesktop.FileManager1.ShowItems on
// the session bus (the folder selected in its parent), else the default handler of the parent
// folder. Both are waited for, so a refusal is reported, never success before the attempt.

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>

#include "zephalt/base/utf8.hpp"
#include "zephalt/desktop/folder_opener.hpp"

namespace zephalt::desktop {

namespace {

constexpr int kFileManagerTimeoutMs = 5000;

std::string take_message(GError* error) {
  std::string text =
      core::to_valid_utf8(error != nullptr && error->message != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return text;
}

std::optional<std::string> file_uri(const std::filesystem::path& path, std::string& failure) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    failure = take_message(error);
    return std::nullopt;
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

// ShowItems([uri], "") on the session bus; the error text when the file manager did not accept it.
std::optional<std::string> show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return take_message(error);
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) return take_message(error);
  g_variant_unref(reply);
  return std::nullopt;
}

class SystemFolderOpener final : public FolderOpener {
 public:
  std::expected<void, std::string> reveal(const std::filesystem::path& folder) override {
    if (folder.empty()) return std::unexpected("the path is empty");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec).lexically_normal();
    if (ec) return std::unexpected(ec.message());
    std::string failure;
    const auto uri = file_uri(absolute, failure);
    if (!uri) return std::unexpected(failure);
    const auto shown = show_in_file_manager(*uri);
    if (!shown) return {};
    // No file manager answered: open the parent folder with its default handler.
    std::filesystem::path parent = absolute;
    if (!parent.has_filename()) parent = parent.parent_path();
    const auto parent_uri = file_uri(parent.parent_path(), failure);
    if (!parent_uri) return std::unexpected(failure);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(parent_uri->c_str(), nullptr, &error)) {
      return std::unexpected(*shown + "; " + take_message(error));
    }
    return {};
  }
};

}  // namespace

FolderOpener& system_folder_opener() {
  static SystemFolderOpener opener;
  return opener;
}

}  // namespace zephalt::desktop
