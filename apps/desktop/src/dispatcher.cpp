/*
 * Maps a command name to its function and runs it on the thread its table row asks for.
 * Dispatcher::invoke finds the row, then runs it on the spot or hands it to one of two pools;
 * either way run_guarded calls the body and the result goes to the responder. The bodies are small
 * adapters that take the services a command needs out of Services and answer an error when one is
 * missing. Services holds plain pointers that are copied into pool tasks, so the objects behind
 * them must outlive the tasks.
 */
#include "zephalt/desktop/dispatcher.hpp"

#include <array>
#include <exception>
#include <utility>

#include "zephalt/desktop/crash_log.hpp"
#include "zephalt/desktop/diagnostics_commands.hpp"
#include "zephalt/desktop/event_commands.hpp"
#include "zephalt/desktop/folder_opener.hpp"
#include "zephalt/desktop/host_commands.hpp"
#include "zephalt/desktop/permission_commands.hpp"
#include "zephalt/desktop/provider_commands.hpp"
#include "zephalt/desktop/secure_store.hpp"
#include "zephalt/desktop/settings_commands.hpp"
#include "zephalt/desktop/terminal_attachments.hpp"
#include "zephalt/desktop/terminal_commands.hpp"
#include "zephalt/desktop/thread_commands.hpp"
#include "zephalt/desktop/workspace_commands.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop {
namespace {

// ---- service look-up: a service that is not registered answers the host's text.

template <typename T>
std::expected<T*, CommandError> need(T* service, std::string_view service_name, std::string_view command) {
  if (service == nullptr) return std::unexpected(missing_service(service_name, command));
  return service;
}

// Declares `var` as a reference to the service, or returns the missing-service error from the
// enclosing function. It expands to several statements and reads a variable named `services`, so
// it belongs at the top level of a body that returns CommandResult. Pasting `var` into the
// helper's name lets one body use it several times.
#define ZEP_SERVICE(var, member, label, command)                 \
  auto var##_found = need(services.member, label, command);      \
  if (!var##_found) return std::unexpected(var##_found.error()); \
  auto& var = **var##_found

// A body over AppState only, for the commands whose function takes (AppState&, call).
template <CommandResult (*F)(AppState&, const CommandCall&), const char* Name>
CommandResult with_app(Services& services, const CommandCall& call) {
  // The command function and its name are template arguments, so each use, such as
  // with_app<settings_get, k_settings_get>, is a distinct plain function whose address fits a
  // table row without captured state.
  ZEP_SERVICE(app, app, "AppState", Name);
  return F(app, call);
}

// The command names, for the service texts.
#define ZEP_NAME(id) inline constexpr char k_##id[] = #id
// This declares k_settings_get holding "settings_get". A string literal cannot be a template
// argument, but a named constexpr array can, which is why the templates below and above need
// these. Commands with a hand-written run_ function spell their name there instead.
ZEP_NAME(settings_get);
ZEP_NAME(settings_update);
ZEP_NAME(events_recent);
ZEP_NAME(events_subscribe);
ZEP_NAME(events_unsubscribe);
ZEP_NAME(workspace_list);
ZEP_NAME(workspace_active);
ZEP_NAME(workspace_activate);
ZEP_NAME(shells_list);
ZEP_NAME(terminal_list);
ZEP_NAME(terminal_create);
ZEP_NAME(terminal_restart);
ZEP_NAME(terminal_set_active);
ZEP_NAME(terminals_running);
ZEP_NAME(terminal_write);
ZEP_NAME(terminal_resize);
ZEP_NAME(permission_profiles_list);
ZEP_NAME(permission_settings_get);
ZEP_NAME(permission_settings_update);
ZEP_NAME(thread_set_permission_mode);
ZEP_NAME(approval_list);
ZEP_NAME(approval_decide);
ZEP_NAME(diagnostics_get);
ZEP_NAME(secure_store_check);
ZEP_NAME(thread_send);
ZEP_NAME(thread_interrupt);
ZEP_NAME(thread_stop);
ZEP_NAME(thread_rename);
ZEP_NAME(thread_archive);
ZEP_NAME(thread_get);
ZEP_NAME(thread_list);
ZEP_NAME(thread_messages);
ZEP_NAME(thread_tool_calls);
ZEP_NAME(thread_stream);
ZEP_NAME(thread_create);
ZEP_NAME(thread_resume);
ZEP_NAME(thread_options);
ZEP_NAME(diagnostics_open_data_dir);
ZEP_NAME(diagnostics_open_log_dir);
#undef ZEP_NAME

// A body over the thread commands' state only.
template <CommandResult (*F)(threads::ThreadCommandState&, const CommandCall&), const char* Name>
CommandResult with_threads(Services& services, const CommandCall& call) {
  // AppState is not looked up, so these commands do not fail when it is missing.
  ZEP_SERVICE(threads, threads, "ThreadCommandState", Name);
  return F(threads, call);
}

// A body over the application state, the provider registry and the thread commands' state.
template <CommandResult (*F)(AppState&, providers::ProviderRegistry&, threads::ThreadCommandState&, const CommandCall&),
          const char* Name>
CommandResult with_agents(Services& services, const CommandCall& call) {
  // The look-ups stop at the first missing service, so their order decides which one the error
  // names.
  ZEP_SERVICE(app, app, "AppState", Name);
  ZEP_SERVICE(registry, providers, "ProviderRegistry", Name);
  ZEP_SERVICE(threads, threads, "ThreadCommandState", Name);
  return F(app, registry, threads, call);
}

// A body that opens one of the application's own folders with the system's file manager.
template <CommandResult (*F)(AppState&, FolderOpener&, const CommandCall&), const char* Name>
CommandResult with_opener(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", Name);
  // The system's opener is supplied here; the command functions take it as a parameter and work
  // with whichever FolderOpener they are handed.
  return F(app, system_folder_opener(), call);
}

CommandResult run_boot(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", "boot");
  return boot(app, call);
}

CommandResult run_window_ready(Services& services, const CommandCall& call) {
  // The window pointer is set only for rows that run on the main thread. With another Runs value
  // this command would answer that its window is missing.
  ZEP_SERVICE(window, window, "Window", "window_ready");
  return window_ready(window, call);
}

CommandResult run_workspace_open_dialog(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", "workspace_open_dialog");
  // The picker is a separate member from the window and is not cleared for pool tasks, so this
  // blocking row can use it, although a missing one is reported as "Window".
  ZEP_SERVICE(picker, picker, "Window", "workspace_open_dialog");
  return workspace_open_dialog(app, picker, call);
}

CommandResult run_workspace_remove(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", "workspace_remove");
  ZEP_SERVICE(threads, threads, "ThreadCommandState", "workspace_remove");
  // The thread state is required but its runtime may be null; the removal then still runs, with a
  // null runtime pointer inside ThreadRuntimeState.
  ThreadRuntimeState runtime{threads.runtime ? threads.runtime->runtime() : nullptr};
  return workspace_remove(app, runtime, call);
}

CommandResult run_terminal_close(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", "terminal_close");
  return terminal_close(app, call);
}

CommandResult run_terminal_attach(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", "terminal_attach");
  ZEP_SERVICE(views, views, "TerminalViews", "terminal_attach");
  return terminal_attach(app, views, call);
}

CommandResult run_terminal_detach(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", "terminal_detach");
  ZEP_SERVICE(views, views, "TerminalViews", "terminal_detach");
  return terminal_detach(app, views, call);
}

CommandResult run_terminal_ack(Services& services, const CommandCall& call) {
  // An acknowledgement needs only the views, unlike attach and detach, which need AppState as
  // well.
  ZEP_SERVICE(views, views, "TerminalViews", "terminal_ack");
  return terminal_ack(views, call);
}

CommandResult run_providers_list(Services& services, const CommandCall& call) {
  ZEP_SERVICE(registry, providers, "ProviderRegistry", "providers_list");
  return providers_list(registry, call);
}

CommandResult run_providers_detect(Services& services, const CommandCall& call) {
  ZEP_SERVICE(app, app, "AppState", "providers_detect");
  ZEP_SERVICE(registry, providers, "ProviderRegistry", "providers_detect");
  ZEP_SERVICE(threads, threads, "ThreadCommandState", "providers_detect");
  // The thread state goes in as a pointer, but it is never null here, since the look-up above has
  // already returned in that case.
  return providers_detect(app, registry, &threads, call);
}

#undef ZEP_SERVICE

// Main rows run inside invoke() and hold up its caller until they finish. Worker and Blocking rows
// go to different pools, so a Blocking command that waits long does not take a thread from the
// Worker ones.
constexpr Runs M = Runs::Main;
constexpr Runs W = Runs::Worker;
constexpr Runs B = Runs::Blocking;

// Every command of the application. A row without a body names a command of a later build.
constexpr std::array<CommandRow, 49> kCommands{{
    {"boot", M, &run_boot},
    {"window_ready", M, &run_window_ready},
    {"settings_get", W, &with_app<settings_get, k_settings_get>},
    {"settings_update", W, &with_app<settings_update, k_settings_update>},
    {"events_recent", W, &with_app<events_recent, k_events_recent>},
    {"events_subscribe", M, &with_app<events_subscribe, k_events_subscribe>},
    {"events_unsubscribe", M, &with_app<events_unsubscribe, k_events_unsubscribe>},
    {"workspace_list", W, &with_app<workspace_list, k_workspace_list>},
    {"workspace_active", W, &with_app<workspace_active, k_workspace_active>},
    {"workspace_activate", W, &with_app<workspace_activate, k_workspace_activate>},
    {"workspace_open_dialog", B, &run_workspace_open_dialog},
    {"workspace_remove", W, &run_workspace_remove},
    {"shells_list", M, &with_app<shells_list, k_shells_list>},
    {"terminal_list", W, &with_app<terminal_list, k_terminal_list>},
    {"terminal_create", W, &with_app<terminal_create, k_terminal_create>},
    {"terminal_close", B, &run_terminal_close},
    {"terminal_restart", W, &with_app<terminal_restart, k_terminal_restart>},
    {"terminal_set_active", W, &with_app<terminal_set_active, k_terminal_set_active>},
    {"terminals_running", W, &with_app<terminals_running, k_terminals_running>},
    {"terminal_write", M, &with_app<terminal_write, k_terminal_write>},
    {"terminal_resize", M, &with_app<terminal_resize, k_terminal_resize>},
    {"terminal_attach", M, &run_terminal_attach},
    {"terminal_detach", M, &run_terminal_detach},
    {"terminal_ack", M, &run_terminal_ack},
    {"permission_settings_get", W, &with_app<permission_settings_get, k_permission_settings_get>},
    {"permission_settings_update", W, &with_app<permission_settings_update, k_permission_settings_update>},
    {"permission_profiles_list", W, &with_app<permission_profiles_list, k_permission_profiles_list>},
    {"thread_set_permission_mode", W, &with_app<thread_set_permission_mode, k_thread_set_permission_mode>},
    {"approval_list", W, &with_app<approval_list, k_approval_list>},
    {"approval_decide", W, &with_app<approval_decide, k_approval_decide>},
    {"providers_list", W, &run_providers_list},
    {"providers_detect", B, &run_providers_detect},
    {"thread_create", W, &with_agents<thread_create, k_thread_create>},
    {"thread_options", W, &with_agents<thread_options, k_thread_options>},
    {"thread_list", W, &with_threads<thread_list, k_thread_list>},
    {"thread_get", W, &with_threads<thread_get, k_thread_get>},
    {"thread_messages", W, &with_threads<thread_messages, k_thread_messages>},
    {"thread_tool_calls", W, &with_threads<thread_tool_calls, k_thread_tool_calls>},
    {"thread_send", W, &with_threads<thread_send, k_thread_send>},
    {"thread_resume", W, &with_agents<thread_resume, k_thread_resume>},
    {"thread_interrupt", W, &with_threads<thread_interrupt, k_thread_interrupt>},
    {"thread_stop", W, &with_threads<thread_stop, k_thread_stop>},
    {"thread_rename", W, &with_threads<thread_rename, k_thread_rename>},
    {"thread_archive", W, &with_threads<thread_archive, k_thread_archive>},
    {"thread_stream", W, &with_threads<thread_stream, k_thread_stream>},
    {"diagnostics_get", W, &with_app<diagnostics_get, k_diagnostics_get>},
    {"diagnostics_open_data_dir", B, &with_opener<diagnostics_open_data_dir, k_diagnostics_open_data_dir>},
    {"diagnostics_open_log_dir", B, &with_opener<diagnostics_open_log_dir, k_diagnostics_open_log_dir>},
    {"secure_store_check", W, &with_app<secure_store_check, k_secure_store_check>},
}};

void report_fault_for(std::string_view command, std::string_view message) {
  // An exception carries no source position, so the location is a fixed text and the command's
  // name goes into the message instead.
  report_fault("unknown:0", "command " + std::string(command) + ": " + std::string(message));
}

// Runs a body and turns what it throws into a failed call, the fault written to the crash log.
CommandResult run_guarded(const CommandRow& row, Services& services, const CommandCall& call) {
  // A row without a body is answered as a command that was not found, through the responder,
  // unlike a name with no row at all.
  if (row.body == nullptr) return std::unexpected(command_not_found(row.name));
  try {
    return row.body(services, call);
  } catch (const std::exception& e) {
    // The exception's text goes to the crash report only; the caller gets the general sentence
    // below. report_fault does not mark the final crash line as written, so a later fatal fault
    // can still record its own.
    report_fault_for(row.name, e.what());
  } catch (...) {
    report_fault_for(row.name, "");
  }
  // Reached only after one of the handlers above, since the try block returns on success. As an
  // invalid_args error it goes out as a bare JSON string.
  return std::unexpected(CommandError::invalid_args("command " + std::string(row.name) + " failed unexpectedly"));
}

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

// Returns null for an unknown name. The pointer refers to the constant table, so it stays valid
// for the whole run and a pool task can keep it.
const CommandRow* find_command(std::string_view name) noexcept {
  for (const CommandRow& row : kCommands) {
    if (row.name == name) return &row;  // lengths are compared first
  }
  return nullptr;
}

CommandError missing_service(std::string_view service, std::string_view command) {
  // For example: state not managed for `AppState` on command `boot`.
  return CommandError::invalid_args("state not managed for `" + std::string(service) + "` on command `" +
                                    std::string(command) + "`");
}

// The result says whether the name is known, not whether the command succeeded: it is true even
// when the body fails or the pool refuses the task. On false the responder has not been called,
// and answering is left to the caller.
bool Dispatcher::invoke(std::string_view name, CommandCall call, std::shared_ptr<ChannelResolver> channels,
                        Responder respond) {
  const CommandRow* row = find_command(name);
  if (row == nullptr) return false;
  // The call holds only a raw pointer, so the shared_ptr has to live as long as the call is used.
  // On the main path the parameter does that; on the pool path it is moved into the task, which
  // leaves the address unchanged.
  call.channels = channels.get();
  if (row->runs == Runs::Main) {
    // The responder runs before invoke() returns here, on the calling thread.
    respond(run_guarded(*row, services_, call));
    return true;
  }
  // The window is the main thread's; a pool task never touches it.
  Services pool_services = services_;
  // Cleared in a copy, so services_ keeps its window for later main-thread calls.
  pool_services.window = nullptr;
  TaskPool& pool = row->runs == Runs::Blocking ? blocking_ : workers_;
  // `respond` is copied and not moved because it is needed again below if the pool refuses the
  // task. `name` is left out, as its text may be gone when the task runs; the row has its own. The
  // lambda is mutable because the bodies take Services by non-const reference.
  auto task = [row, pool_services, call = std::move(call), channels = std::move(channels), respond]() mutable {
    respond(run_guarded(*row, pool_services, call));
  };
  // A refused task must still be answered, or the caller would wait for a reply that never comes.
  // `name` can be used here because this runs before invoke() returns.
  if (!pool.spawn(std::move(task))) {
    respond(
        std::unexpected(CommandError::invalid_args("command " + std::string(name) + " refused: Zephalt is closing")));
  }
  return true;
}

}  // namespace zephalt::desktop
