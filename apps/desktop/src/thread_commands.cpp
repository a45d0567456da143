/*
 * Answers the page's commands for agent threads: creating and steering them, reading their history
 * and streaming their events. A handler reads its arguments, obtains the running thread runtime
 * from the shared slot, calls one operation and returns the result as JSON. Creating, resuming and
 * listing options first make sure that provider detection has run. Streams are registered under
 * the webview's label, and the same label is used to drop them again. Argument mistakes are
 * reported before a missing runtime.
 */
#include "zephalt/desktop/thread_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/provider_sync.hpp"

namespace zephalt::desktop {

namespace {

using nlohmann::ordered_json;

// The running thread runtime, or "threads_unavailable" (answered without a log record).
std::expected<std::shared_ptr<threads::ThreadRuntime>, CommandError> require_runtime(
    const threads::ThreadCommandState& slot) {
  // The slot can lack the holder, or the holder can be without a runtime, and both give the same
  // error. The shared pointer handed out keeps the runtime alive while the command uses it, even
  // if the holder lets go of it meanwhile.
  if (!slot.runtime || !slot.runtime->runtime()) return std::unexpected(unlogged(core::threads_unavailable_error()));
  return slot.runtime->runtime();
}

// Detection runs once per process before the first provider lookup; it never fails the command.
void detect_providers_once(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot) {
  // Without detection state there is nothing to run and the command carries on. The core pointer
  // passed below is null when the core did not start.
  if (!slot.providers) return;
  threads::ensure_providers_detected(registry, state.runtime.get(), *slot.providers);
}

// A command whose one argument is the thread id and whose answer is the thread's view.
CommandResult thread_view_command(threads::ThreadCommandState& slot, const CommandCall& call, std::string_view name,
                                  core::Result<threads::ThreadView> (*operation)(threads::ThreadRuntime&,
                                                                                 std::string_view)) {
  // The name serves both the argument errors and the log record, so it has to match the command
  // the page called. The operation is a plain function pointer, so only functions with exactly
  // this signature can be passed.
  const std::string thread_id = ZEP_TRY(string_command_arg(call, name, "threadId"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return ZEP_TRY(logged(name, operation(*runtime, thread_id))).to_json();
}

// The JSON of each value, in order.
template <typename T>
ordered_json json_array(const std::vector<T>& values) {
  // An explicit array, so that no values give [] and not null.
  ordered_json out = ordered_json::array();
  for (const auto& value : values) out.push_back(value.to_json());
  return out;
}

}  // namespace

// ---- creation and control ----

CommandResult thread_create(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot,
                            const CommandCall& call) {
  constexpr std::string_view kName = "thread_create";
  // The fields are filled in order and the first bad argument ends the command, before detection
  // or the runtime is touched. The model and the name may be left empty, but the permission mode
  // has no default here and must be given.
  threads::CreateThreadRequest request;
  request.provider_id = ZEP_TRY(string_command_arg(call, kName, "providerId"));
  request.workspace_id = ZEP_TRY(string_command_arg(call, kName, "workspaceId"));
  request.model = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "model"));
  request.permission_mode = ZEP_TRY(command_arg_value<core::PermissionMode>(call, kName, "permissionMode"));
  request.prompt = ZEP_TRY(string_command_arg(call, kName, "prompt"));
  request.name = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "name"));
  // Has to come before create_thread, which is given a provider id to work with. It runs before
  // the runtime check, so detection can take place even when the command then fails with
  // threads_unavailable.
  detect_providers_once(state, registry, slot);
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return ZEP_TRY(logged(kName, threads::create_thread(*runtime, request))).to_json();
}

CommandResult thread_send(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_send";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  // Read as optional so that a null text gets the friendly message below and not an argument
  // error. Only null is caught here; an empty string goes on to send_message.
  const auto text = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "text"));
  if (!text) {
    return std::unexpected(
        unlogged(core::ZepError(core::ErrorKind::Validation, "invalid_prompt", "Write a message first.")));
  }
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return ZEP_TRY(logged(kName, threads::send_message(*runtime, thread_id, *text))).to_json();
}

CommandResult thread_resume(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot,
                            const CommandCall& call) {
  constexpr std::string_view kName = "thread_resume";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  // Unlike in thread_send, a missing text is accepted and passed on as an empty optional, so a
  // thread can be resumed without a new message.
  const auto text = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "text"));
  detect_providers_once(state, registry, slot);
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return ZEP_TRY(logged(kName, threads::resume_thread(*runtime, thread_id, text))).to_json();
}

CommandResult thread_interrupt(threads::ThreadCommandState& slot, const CommandCall& call) {
  return thread_view_command(slot, call, "thread_interrupt", threads::interrupt_thread);
}

CommandResult thread_stop(threads::ThreadCommandState& slot, const CommandCall& call) {
  return thread_view_command(slot, call, "thread_stop", threads::stop_thread);
}

CommandResult thread_rename(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_rename";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto name = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "name"));
  // Null is turned into a validation error with its own wording, while an empty string is left for
  // rename_thread to judge.
  if (!name) {
    return std::unexpected(
        unlogged(core::ZepError(core::ErrorKind::Validation, "invalid_name", "Give the thread a name.")));
  }
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return ZEP_TRY(logged(kName, threads::rename_thread(*runtime, thread_id, *name))).to_json();
}

CommandResult thread_archive(threads::ThreadCommandState& slot, const CommandCall& call) {
  return thread_view_command(slot, call, "thread_archive", threads::archive_thread);
}

// ---- reading ----

CommandResult thread_get(threads::ThreadCommandState& slot, const CommandCall& call) {
  return thread_view_command(slot, call, "thread_get", threads::get_thread);
}

CommandResult thread_list(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_list";
  const auto workspace_id = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "workspaceId"));
  const auto include_archived = ZEP_TRY(command_arg_value<std::optional<bool>>(call, kName, "includeArchived"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  // The view points into the local workspace_id, which lives until the function returns and so
  // outlasts the call. No workspace is passed on as nullopt, and archived threads are left out
  // unless the page asks for them.
  return json_array(
      ZEP_TRY(logged(kName, threads::list_threads(
                                *runtime, workspace_id ? std::optional<std::string_view>(*workspace_id) : std::nullopt,
                                include_archived.value_or(false)))));
}

CommandResult thread_messages(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_messages";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  // The limit is required and is passed on unchanged; this command neither caps it nor supplies a
  // default.
  const auto limit = ZEP_TRY(command_arg_value<std::uint32_t>(call, kName, "limit"));
  // Optional position for paging: null is passed on as nullopt, otherwise read_messages receives
  // the given text as a view into this local string.
  const auto before = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "before"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return json_array(
      ZEP_TRY(logged(kName, threads::read_messages(*runtime, thread_id, limit,
                                                   before ? std::optional<std::string_view>(*before) : std::nullopt))));
}

// Takes the same paging arguments as thread_messages, so a change to how the limit or the position
// is read belongs in both.
CommandResult thread_tool_calls(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_tool_calls";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto limit = ZEP_TRY(command_arg_value<std::uint32_t>(call, kName, "limit"));
  const auto before = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "before"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return json_array(ZEP_TRY(
      logged(kName, threads::read_tool_calls(*runtime, thread_id, limit,
                                             before ? std::optional<std::string_view>(*before) : std::nullopt))));
}

// ---- the thread stream ----

threads::StreamSubscriber thread_stream_callback(ChannelHandle channel) {
  return [channel = std::move(channel)](const providers::ThreadEvent& event) -> bool {
    std::string text;
    // An event that cannot be turned into text gives the subscriber's caller false, the same
    // answer as a failed send, and the exception does not reach the code that publishes events.
    try {
      text = event.to_json();
    } catch (...) {
      return false;
    }
    return channel->send_text(text);
  };
}

CommandResult thread_stream(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_stream";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  ChannelHandle channel = ZEP_TRY(command_arg_value<ChannelHandle>(call, kName, "onEvent"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  // The subscription is filed in the slot under the calling webview's label, which is how
  // drop_webview_thread_stream finds it later. The channel is moved into the callback, so the
  // local handle must not be used after this call.
  return ordered_json(
      ZEP_TRY(logged(kName, threads::subscribe_thread_stream(*runtime, slot, call.webview_label, thread_id,
                                                             thread_stream_callback(std::move(channel))))));
}

// Cleanup with nobody to answer: without a runtime it returns quietly, and the error from
// require_runtime is discarded. The double star below first opens the expected value and then the
// shared pointer inside it.
void drop_webview_thread_stream(threads::ThreadCommandState& slot, std::string_view webview_label) {
  auto runtime = require_runtime(slot);
  if (!runtime) return;
  threads::drop_thread_stream(**runtime, slot, webview_label);
}

// ---- options ----

CommandResult thread_options(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot,
                             const CommandCall& /*call*/) {
  constexpr std::string_view kName = "thread_options";
  // Detection goes first, so the options are gathered after the providers have been looked for.
  detect_providers_once(state, registry, slot);
  const auto runtime = ZEP_TRY(require_runtime(slot));
  // The permission service is passed as a plain pointer, which is null when the slot holds none.
  return ZEP_TRY(logged(kName, threads::thread_options(*runtime, slot.permissions.get()))).to_json();
}

}  // namespace zephalt::desktop
