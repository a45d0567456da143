#include "zephalt/desktop/terminal_attachments.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core_access.hpp"
#include "zephalt/core/ids.hpp"
#include "zephalt/desktop/terminal_commands.hpp"

namespace zephalt::desktop {

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Counts `length` more unacknowledged bytes; true when the total stays within the window,
// otherwise sets the flag.
bool admit(const Counter& unacknowledged, const Flag& overflowed, std::size_t length) {
  const std::uint64_t total = unacknowledged->fetch_add(length) + length;
  if (total <= kMaxUnacknowledgedBytes) return true;
  overflowed->store(true);
  return false;
}

// Lowers the counter by `bytes`, never below 0.
void acknowledge(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
  std::uint64_t current = counter.load();
  while (!counter.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
  }
}

}  // namespace

pty::PtyOutputCallback attachment_output_callback(Counter unacknowledged, Flag overflowed, ChannelHandle channel) {
  return [unacknowledged = std::move(unacknowledged), overflowed = std::move(overflowed),
          channel = std::move(channel)](std::string_view chunk) -> bool {
    if (!admit(unacknowledged, overflowed, chunk.size())) return false;
    return channel->send_bytes(chunk);
  };
}

pty::PtySnapshotStep attachment_snapshot_step(Counter unacknowledged, Flag overflowed, ChannelHandle channel) {
  return [unacknowledged = std::move(unacknowledged), overflowed = std::move(overflowed),
          channel = std::move(channel)](std::string_view scrollback) -> bool {
    if (!admit(unacknowledged, overflowed, scrollback.size())) return false;
    return channel->send_bytes(scrollback);
  };
}

std::expected<std::optional<std::uint64_t>, core::IpcError> terminal_attach_body(std::string_view webview_label,
                                                                                  AppState& state,
                                                                                  TerminalViews& views,
                                                                                  std::string_view terminal_id,
                                                                                  ChannelHandle channel) {
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  if (auto valid = core::require_valid_id(terminal_id); !valid) return std::unexpected(unlogged(valid.error()));
  auto& registry = terminal_registry(**core);

  // Keep the three newest attachments of this page to this terminal; the new one makes four.
  std::vector<std::uint64_t> pruned;
  {
    std::lock_guard lock(views.mutex);
    std::vector<std::uint64_t> matching;
    for (const auto& [id, attachment] : views.attachments) {
      if (attachment_matches(webview_label, terminal_id, attachment)) matching.push_back(id);
    }
    std::sort(matching.begin(), matching.end());
    if (matching.size() > kSurvivingAttachments) {
      pruned.assign(matching.begin(), matching.end() - kSurvivingAttachments);
      for (auto id : pruned) views.attachments.erase(id);
    }
  }
  for (auto id : pruned) (void)registry.detach(id);

  auto unacknowledged = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto overflowed = std::make_shared<std::atomic<bool>>(false);
  auto session = registry.get(terminal_id);
  if (!session) return std::optional<std::uint64_t>();

  const std::uint64_t attachment_id = registry.next_attachment_id();
  const std::uint64_t subscriber_id =
      session->subscribe(attachment_output_callback(unacknowledged, overflowed, channel),
                         attachment_snapshot_step(unacknowledged, overflowed, channel));
  registry.add_attachment(attachment_id, core::TerminalAttachment{std::string(terminal_id), session, subscriber_id});
  {
    std::lock_guard lock(views.mutex);
    views.attachments.insert_or_assign(
        attachment_id, ViewAttachment{std::string(webview_label), std::string(terminal_id), unacknowledged, overflowed});
  }
  return std::optional<std::uint64_t>(attachment_id);
}

CommandResult terminal_attach(AppState& state, TerminalViews& views, const CommandCall& call) {
  auto terminal_id = string_command_arg(call, "terminal_attach", "terminalId");
  if (!terminal_id) return std::unexpected(std::move(terminal_id).error());
  auto channel = command_arg_value<ChannelHandle>(call, "terminal_attach", "onOutput");
  if (!channel) return std::unexpected(std::move(channel).error());
  auto id = terminal_attach_body(call.webview_label, state, views, *terminal_id, std::move(channel).value());
  if (!id) return std::unexpected(std::move(id).error());
  return *id ? nlohmann::ordered_json(**id) : nlohmann::ordered_json(nullptr);
}

CommandResult terminal_detach(AppState& state, TerminalViews& views, const CommandCall& call) {
  auto attachment_id = command_arg_value<std::uint64_t>(call, "terminal_detach", "attachmentId");
  if (!attachment_id) return std::unexpected(std::move(attachment_id).error());
  {
    std::lock_guard lock(views.mutex);
    auto entry = views.attachments.find(*attachment_id);
    if (entry == views.attachments.end() || entry->second.webview_label != call.webview_label) {
      return nlohmann::ordered_json(false);
    }
    views.attachments.erase(entry);
  }
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  return nlohmann::ordered_json(terminal_registry(**core).detach(*attachment_id));
}

CommandResult terminal_ack(TerminalViews& views, const CommandCall& call) {
  auto attachment_id = command_arg_value<std::uint64_t>(call, "terminal_ack", "attachmentId");
  if (!attachment_id) return std::unexpected(std::move(attachment_id).error());
  auto bytes = command_arg_value<std::uint32_t>(call, "terminal_ack", "bytes");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  std::lock_guard lock(views.mutex);
  auto entry = views.attachments.find(*attachment_id);
  if (entry == views.attachments.end() || entry->second.webview_label != call.webview_label) {
    return nlohmann::ordered_json(false);
  }
  acknowledge(*entry->second.unacknowledged, *bytes);
  return nlohmann::ordered_json(!entry->second.overflowed->load());
}

CommandResult terminal_write(AppState& state, const CommandCall& call) {
  auto terminal_id = string_command_arg(call, "terminal_write", "terminalId");
  if (!terminal_id) return std::unexpected(std::move(terminal_id).error());
  auto data = string_command_arg(call, "terminal_write", "data");
  if (!data) return std::unexpected(std::move(data).error());
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  // JSON texts arrive as UTF-8, so the text's bytes are the input's bytes.
  if (auto written = write_terminal_input(terminal_registry(**core), *terminal_id, *data); !written) {
    return std::unexpected(unlogged(written.error()));
  }
  return nlohmann::ordered_json(nullptr);
}

std::expected<void, core::IpcError> terminal_resize_body(AppState& state, std::string_view terminal_id,
                                                         std::uint16_t cols, std::uint16_t rows) {
  if (auto size = check_terminal_size(cols, rows); !size) return std::unexpected(std::move(size).error());
  auto core = state.core();
  if (!core) return std::unexpected(std::move(core).error());
  if (auto valid = core::require_valid_id(terminal_id); !valid) {
    return std::unexpected(log_command_failure("terminal_resize", std::move(valid).error()));
  }
  auto session = terminal_registry(**core).get(terminal_id);
  if (!session) return {};
  if (auto resized = session->resize(cols, rows); !resized) {
    auto error = core::ZepError(core::ErrorKind::Terminal, "terminal_resize_failed", "The terminal couldn't be resized.")
                     .with_cause(std::move(resized).error());
    return std::unexpected(log_command_failure("terminal_resize", std::move(error)));
  }
  return {};
}

CommandResult terminal_resize(AppState& state, const CommandCall& call) {
  auto terminal_id = string_command_arg(call, "terminal_resize", "terminalId");
  if (!terminal_id) return std::unexpected(std::move(terminal_id).error());
  auto cols = command_arg_value<std::uint16_t>(call, "terminal_resize", "cols");
  if (!cols) return std::unexpected(std::move(cols).error());
  auto rows = command_arg_value<std::uint16_t>(call, "terminal_resize", "rows");
  if (!rows) return std::unexpected(std::move(rows).error());
  if (auto resized = terminal_resize_body(state, *terminal_id, *cols, *rows); !resized) {
    return std::unexpected(std::move(resized).error());
  }
  return nlohmann::ordered_json(nullptr);
}

void detach_webview_attachments(AppState& state, TerminalViews& views, std::string_view webview_label) {
  std::vector<std::uint64_t> removed;
  {
    std::lock_guard lock(views.mutex);
    for (auto it = views.attachments.begin(); it != views.attachments.end();) {
      if (it->second.webview_label == webview_label) {
        removed.push_back(it->first);
        it = views.attachments.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto core = state.core();
  if (!core) return;
  auto& registry = terminal_registry(**core);
  for (auto id : removed) (void)registry.detach(id);
}

}  // namespace zephalt::desktop
