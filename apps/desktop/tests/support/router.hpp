#pragma once
// Routes a command by name to its function, as the host's dispatcher will.

#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/diagnostics_commands.hpp"
#include "zephalt/desktop/event_commands.hpp"
#include "zephalt/desktop/folder_picker.hpp"
#include "zephalt/desktop/permission_commands.hpp"
#include "zephalt/desktop/secure_store.hpp"
#include "zephalt/desktop/settings_commands.hpp"
#include "zephalt/desktop/terminal_attachments.hpp"
#include "zephalt/desktop/terminal_commands.hpp"
#include "zephalt/desktop/terminal_views.hpp"
#include "zephalt/desktop/workspace_commands.hpp"

namespace zephalt::testing {

struct SharedStates {
  desktop::AppState& app;
  desktop::TerminalViews& views;
  desktop::ThreadRuntimeState& threads;
  desktop::FolderPicker& picker;
};

inline desktop::CommandResult route(std::string_view name, SharedStates s, const desktop::CommandCall& call) {
  using namespace zephalt::desktop;
  if (name == "settings_get") return settings_get(s.app, call);
  if (name == "settings_update") return settings_update(s.app, call);
  if (name == "events_recent") return events_recent(s.app, call);
  if (name == "events_subscribe") return events_subscribe(s.app, call);
  if (name == "events_unsubscribe") return events_unsubscribe(s.app, call);
  if (name == "workspace_list") return workspace_list(s.app, call);
  if (name == "workspace_active") return workspace_active(s.app, call);
  if (name == "workspace_activate") return workspace_activate(s.app, call);
  if (name == "workspace_open_dialog") return workspace_open_dialog(s.app, s.picker, call);
  if (name == "workspace_remove") return workspace_remove(s.app, s.threads, call);
  if (name == "shells_list") return shells_list(s.app, call);
  if (name == "terminal_list") return terminal_list(s.app, call);
  if (name == "terminals_running") return terminals_running(s.app, call);
  if (name == "terminal_set_active") return terminal_set_active(s.app, call);
  if (name == "terminal_create") return terminal_create(s.app, call);
  if (name == "terminal_close") return terminal_close(s.app, call);
  if (name == "terminal_restart") return terminal_restart(s.app, call);
  if (name == "terminal_attach") return terminal_attach(s.app, s.views, call);
  if (name == "terminal_detach") return terminal_detach(s.app, s.views, call);
  if (name == "terminal_ack") return terminal_ack(s.views, call);
  if (name == "terminal_write") return terminal_write(s.app, call);
  if (name == "terminal_resize") return terminal_resize(s.app, call);
  if (name == "permission_profiles_list") return permission_profiles_list(s.app, call);
  if (name == "secure_store_check") return secure_store_check(s.app, call);
  if (name == "diagnostics_get") return diagnostics_get(s.app, call);
  return std::unexpected(CommandError::invalid_args("unknown command"));
}

}  // namespace zephalt::testing
