#pragma once
// The command dispatcher: the one way from a page's call to a command. It matches the name
// against the application's commands, runs the command where its row says (inline on the main
// thread, or as a task of the worker or blocking pool) with the shared services it names, and
// answers through the call's responder exactly once.
//
// Adding a command is one row of the table in dispatcher.cpp.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/folder_picker.hpp"
#include "zephalt/desktop/task_pool.hpp"
#include "zephalt/desktop/terminal_views.hpp"
#include "zephalt/desktop/window_control.hpp"

namespace zephalt::providers {
class ProviderRegistry;
}
namespace zephalt::threads {
struct ThreadCommandState;
}

namespace zephalt::desktop {

// The shared services registered at set-up; a null one is not registered.
struct Services {
  AppState* app = nullptr;
  providers::ProviderRegistry* providers = nullptr;
  threads::ThreadCommandState* threads = nullptr;
  TerminalViews* views = nullptr;
  // Main thread only: the window of the call.
  WindowControl* window = nullptr;
  // Shows the picker on the main thread; callable from a pool thread, which waits for the answer.
  FolderPicker* picker = nullptr;
};

// Where a command runs. Main: inline, before invoke returns. Worker: a task of the worker pool.
// Blocking: a task of the blocking pool, for a command whose work waits on the user, a program or
// a child process (the folder picker, provider detection, closing a shell).
enum class Runs { Main, Worker, Blocking };

using CommandBody = CommandResult (*)(Services& services, const CommandCall& call);

struct CommandRow {
  std::string_view name;
  Runs runs = Runs::Worker;
  // Null: the command is not part of this build; the call answers the host's not-found text.
  CommandBody body = nullptr;
};

// Every command of the application, in the order of its reference table.
[[nodiscard]] std::span<const CommandRow> command_table();
// The row of a name (exact, case-sensitive); null for none.
[[nodiscard]] const CommandRow* find_command(std::string_view name) noexcept;

// Receives the one answer of a call; may be called from any thread.
using Responder = std::function<void(CommandResult)>;

// The host's text for a service a command needs and that is not registered.
[[nodiscard]] CommandError missing_service(std::string_view service, std::string_view command);

class Dispatcher {
 public:
  Dispatcher(Services services, TaskPool& workers, TaskPool& blocking)
      : services_(services), workers_(workers), blocking_(blocking) {}

  // Runs the named command for the call. False when no command has that name (nothing answered;
  // the host rejects the call with its own text). `channels` resolves the call's channel
  // references and is kept alive until the command ends; the call's own resolver is ignored.
  bool invoke(std::string_view name, CommandCall call, std::shared_ptr<ChannelResolver> channels, Responder respond);

 private:
  Services services_;
  TaskPool& workers_;
  TaskPool& blocking_;
};

}  // namespace zephalt::desktop
