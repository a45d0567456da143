#include <gio/gio.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "host_window.hpp"
#include "zephalt/base/text.hpp"
#include "zephalt/desktop/command.hpp"

namespace zephalt::desktop::host {

void Host::set_theme(std::optional<bool> dark) {
  // GTK 3 has one theme setting for the process; the page's colour scheme follows it. "System"
  // follows the desktop's colour-scheme preference (the settings portal), live.
  follow_system_ = !dark.has_value();
  apply_dark(dark.value_or(system_prefers_dark()));
}

// The window facility's theme call: "value" "dark", "light" or null (follow the system).
CommandResult Host::set_theme_command(const CommandCall& call) {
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

void Host::apply_dark(bool dark) {
  // Setting the value it already has still reloads the whole theme, tens of milliseconds on the
  // main loop, which the page's start-up (it sets the theme while it boots) waits behind.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if ((current != FALSE) == dark) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The desktop's preference: "color-scheme" 1 is dark; no portal or no preference is light.
bool Host::system_prefers_dark() {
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

void Host::on_portal_setting(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                             gpointer self_ptr) {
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

}  // namespace zephalt::desktop::host
