#include "zephalt/desktop/thread_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zephalt/core/thread_runtime.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/provider_sync.hpp"

namespace zephalt::desktop {

namespace {

using nlohmann::ordered_json;

// The running thread runtime, or "threads_unavailable" (answered without a log record).
std::expected<std::shared_ptr<threads::ThreadRuntime>, CommandError> require_runtime(
    const threads::ThreadCommandState& slot) {
  if (!slot.runtime || !slot.runtime->runtime()) return std::unexpected(unlogged(core::threads_unavailable_error()));
  return slot.runtime->runtime();
}

// Detection runs once per process before the first provider lookup; it never fails the command.
void detect_providers_once(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot) {
  if (!slot.providers) return;
  threads::ensure_providers_detected(registry, state.runtime.get(), *slot.providers);
}

CommandResult view_answer(std::string_view command, core::Result<threads::ThreadView> view) {
  if (!view) return std::unexpected(log_command_failure(command, std::move(view).error()));
  return view->to_json();
}

ordered_json message_json(const threads::MessageRecord& message) {
  ordered_json out = ordered_json::object();
  out["id"] = message.id;
  out["threadId"] = message.thread_id;
  out["role"] = core::enum_name(message.role);
  out["content"] = message.content;
  out["createdAt"] = message.created_at;
  return out;
}

ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json tool_call_json(const threads::ToolCallRecord& call) {
  ordered_json out = ordered_json::object();
  out["id"] = call.id;
  out["threadId"] = call.thread_id;
  out["tool"] = call.tool;
  out["summary"] = call.summary;
  out["status"] = core::enum_name(call.status);
  out["resultSummary"] = optional_json(call.result_summary);
  out["requestedAt"] = call.requested_at;
  out["startedAt"] = optional_json(call.started_at);
  out["completedAt"] = optional_json(call.completed_at);
  return out;
}

ordered_json options_json(const threads::ThreadOptions& options) {
  ordered_json providers = ordered_json::array();
  for (const auto& provider : options.providers) {
    const auto& capabilities = provider.capabilities;
    ordered_json models = ordered_json::array();
    for (const auto& model : capabilities.models) models.push_back(model.to_json_value());
    ordered_json mappings = ordered_json::array();
    for (const auto& mapping : capabilities.permission_mappings) mappings.push_back(mapping.to_json_value());
    ordered_json out = ordered_json::object();
    out["id"] = provider.id;
    out["displayName"] = provider.display_name;
    out["accountLabel"] = optional_json(provider.account_label);
    out["models"] = std::move(models);
    out["supportsResume"] = capabilities.resume;
    out["supportsInterrupt"] = capabilities.interrupt;
    out["hostApprovals"] = capabilities.host_approvals;
    out["permissionMappings"] = std::move(mappings);
    providers.push_back(std::move(out));
  }
  ordered_json workspaces = ordered_json::array();
  for (const auto& workspace : options.workspaces)
    workspaces.push_back({{"id", workspace.id}, {"name", workspace.name}});
  ordered_json out = ordered_json::object();
  out["providers"] = std::move(providers);
  out["workspaces"] = std::move(workspaces);
  out["permissionModes"] = ordered_json::array({"plan", "approve", "auto"});
  out["defaultPermissionMode"] = core::enum_name(options.default_mode);
  return out;
}

}  // namespace

// ---- creation and control ----

CommandResult thread_create(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot,
                            const CommandCall& call) {
  constexpr std::string_view kName = "thread_create";
  threads::CreateThreadRequest request;
  request.provider_id = ZEP_TRY(string_command_arg(call, kName, "providerId"));
  request.workspace_id = ZEP_TRY(string_command_arg(call, kName, "workspaceId"));
  request.model = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "model"));
  request.permission_mode = ZEP_TRY(command_arg_value<core::PermissionMode>(call, kName, "permissionMode"));
  request.prompt = ZEP_TRY(string_command_arg(call, kName, "prompt"));
  request.name = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "name"));
  detect_providers_once(state, registry, slot);
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, threads::create_thread(*runtime, request));
}

CommandResult thread_send(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_send";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto text = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "text"));
  if (!text) {
    return std::unexpected(
        unlogged(core::ZepError(core::ErrorKind::Validation, "invalid_prompt", "Write a message first.")));
  }
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, runtime->send_checked(thread_id, *text));
}

CommandResult thread_resume(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot,
                            const CommandCall& call) {
  constexpr std::string_view kName = "thread_resume";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto text = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "text"));
  detect_providers_once(state, registry, slot);
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, threads::resume_thread(*runtime, thread_id, text));
}

CommandResult thread_interrupt(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_interrupt";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, threads::interrupt_thread(*runtime, thread_id));
}

CommandResult thread_stop(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_stop";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, threads::stop_thread(*runtime, thread_id));
}

CommandResult thread_rename(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_rename";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto name = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "name"));
  if (!name) {
    return std::unexpected(
        unlogged(core::ZepError(core::ErrorKind::Validation, "invalid_name", "Give the thread a name.")));
  }
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, runtime->rename(thread_id, *name));
}

CommandResult thread_archive(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_archive";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, threads::archive_thread(*runtime, thread_id));
}

// ---- reading ----

CommandResult thread_get(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_get";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  return view_answer(kName, runtime->get(thread_id));
}

CommandResult thread_list(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_list";
  const auto workspace_id = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "workspaceId"));
  const auto include_archived = ZEP_TRY(command_arg_value<std::optional<bool>>(call, kName, "includeArchived"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  auto views = runtime->list_views(workspace_id ? std::optional<std::string_view>(*workspace_id) : std::nullopt,
                                   include_archived.value_or(false));
  if (!views) return std::unexpected(log_command_failure(kName, std::move(views).error()));
  ordered_json out = ordered_json::array();
  for (const auto& view : *views) out.push_back(view.to_json());
  return out;
}

CommandResult thread_messages(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_messages";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto limit = ZEP_TRY(command_arg_value<std::uint32_t>(call, kName, "limit"));
  const auto before = ZEP_TRY(command_arg_value<std::optional<std::string>>(call, kName, "before"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  auto page = threads::read_messages(*runtime, thread_id, limit,
                                     before ? std::optional<std::string_view>(*before) : std::nullopt);
  if (!page) return std::unexpected(log_command_failure(kName, std::move(page).error()));
  ordered_json out = ordered_json::array();
  for (const auto& message : *page) out.push_back(message_json(message));
  return out;
}

CommandResult thread_tool_calls(threads::ThreadCommandState& slot, const CommandCall& call) {
  constexpr std::string_view kName = "thread_tool_calls";
  const std::string thread_id = ZEP_TRY(string_command_arg(call, kName, "threadId"));
  const auto limit = ZEP_TRY(command_arg_value<std::uint32_t>(call, kName, "limit"));
  const auto runtime = ZEP_TRY(require_runtime(slot));
  auto page = runtime->tool_calls(thread_id, limit);
  if (!page) return std::unexpected(log_command_failure(kName, std::move(page).error()));
  ordered_json out = ordered_json::array();
  for (const auto& tool_call : *page) out.push_back(tool_call_json(tool_call));
  return out;
}

// ---- the thread stream ----

threads::StreamSubscriber thread_stream_callback(ChannelHandle channel) {
  return [channel = std::move(channel)](const providers::ThreadEvent& event) -> bool {
    std::string text;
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
  auto id = threads::subscribe_thread_stream(*runtime, slot, call.webview_label, thread_id,
                                             thread_stream_callback(std::move(channel)));
  if (!id) return std::unexpected(log_command_failure(kName, std::move(id).error()));
  return ordered_json(*id);
}

void drop_webview_thread_stream(threads::ThreadCommandState& slot, std::string_view webview_label) {
  auto runtime = require_runtime(slot);
  if (!runtime) return;
  threads::drop_thread_stream(**runtime, slot, webview_label);
}

// ---- options ----

CommandResult thread_options(AppState& state, providers::ProviderRegistry& registry, threads::ThreadCommandState& slot,
                             const CommandCall& /*call*/) {
  constexpr std::string_view kName = "thread_options";
  detect_providers_once(state, registry, slot);
  const auto runtime = ZEP_TRY(require_runtime(slot));
  auto options = threads::thread_options(*runtime, slot.permissions.get());
  if (!options) return std::unexpected(log_command_failure(kName, std::move(options).error()));
  return options_json(*options);
}

}  // namespace zephalt::desktop
