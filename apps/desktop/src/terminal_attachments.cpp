/*
 * Carries terminal output to the page and limits how much may be on its way unacknowledged.
 * Attaching creates a byte counter and an overflow flag, shared by the two output callbacks and
 * the entry in views.attachments. The callbacks raise the counter, terminal_ack lowers it, and
 * crossing the window sets the flag and makes the callback return false. The table is guarded by
 * views.mutex, which is released before any call into the terminal registry. Input and resizing go
 * straight to the core and do not use the table.
 */
#include "zephalt/desktop/terminal_attachments.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "zephalt/base/ids.hpp"
#include "zephalt/core/runtime.hpp"
#include "zephalt/core/terminals/tabs.hpp"
#include "zephalt/desktop/terminal_commands.hpp"

namespace zephalt::desktop {

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// Counts `length` more unacknowledged bytes; true when the total stays within the window,
// otherwise sets the flag.
bool admit(const Counter& unacknowledged, const Flag& overflowed, std::size_t length) {
  // fetch_add returns the old value, so the length is added again to get the new total: 100
  // waiting and a chunk of 50 give 150. A refused chunk stays counted.
  const std::uint64_t total = unacknowledged->fetch_add(length) + length;
  if (total <= kMaxUnacknowledgedBytes) return true;
  overflowed->store(true);
  return false;
}

// Lowers the counter by `bytes`, never below 0.
void acknowledge(std::atomic<std::uint64_t>& counter, std::uint64_t bytes) {
  std::uint64_t current = counter.load();
  // A failed exchange reloads current, so the new value is worked out again from what another
  // thread stored. Acknowledging 200 of 500 leaves 300, and acknowledging 500 of 300 leaves 0; a
  // plain subtraction would wrap to a huge number and trip the window at the next chunk.
  while (!counter.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
  }
}

}  // namespace

// Bytes are counted before they are sent. Counted afterwards, a quick acknowledgement could find
// the counter still at 0 and be lost, leaving the total too high.
pty::PtyOutputCallback attachment_output_callback(Counter unacknowledged, Flag overflowed, ChannelHandle channel) {
  return [unacknowledged = std::move(unacknowledged), overflowed = std::move(overflowed),
          channel = std::move(channel)](std::string_view chunk) -> bool {
    if (!admit(unacknowledged, overflowed, chunk.size())) return false;
    return channel->send_stream(chunk);
  };
}

// The scrollback draws on the same counter as the live output, so a large snapshot leaves less of
// the window for the chunks that follow.
pty::PtySnapshotStep attachment_snapshot_step(Counter unacknowledged, Flag overflowed, ChannelHandle channel) {
  return [unacknowledged = std::move(unacknowledged), overflowed = std::move(overflowed),
          channel = std::move(channel)](std::string_view scrollback) -> bool {
    if (!admit(unacknowledged, overflowed, scrollback.size())) return false;
    return channel->send_bytes(scrollback);
  };
}

// Returns an empty optional when the registry gives no attachment id; the table then gets no new
// entry, though older attachments may already have been pruned.
std::expected<std::optional<std::uint64_t>, core::IpcError> terminal_attach_body(std::string_view webview_label,
                                                                                 AppState& state, TerminalViews& views,
                                                                                 std::string_view terminal_id,
                                                                                 ChannelHandle channel) {
  const auto core = ZEP_TRY(state.core());
  if (auto valid = core::require_valid_id(terminal_id); !valid) return std::unexpected(unlogged(valid.error()));
  core::TerminalRegistry& registry = core->terminals();

  // Keep the three newest attachments of this page to this terminal; the new one makes four.
  std::vector<std::uint64_t> pruned;
  {
    std::lock_guard lock(views.mutex);
    std::vector<std::uint64_t> matching;
    for (const auto& [id, attachment] : views.attachments) {
      if (attachment_matches(webview_label, terminal_id, attachment)) matching.push_back(id);
    }
    std::sort(matching.begin(), matching.end());
    // The check also protects the iterator arithmetic, which would step before begin() on a
    // shorter list. With sorted ids 2, 5, 7 and 9 and three to keep, only 2 is pruned.
    if (matching.size() > kSurvivingAttachments) {
      pruned.assign(matching.begin(), matching.end() - kSurvivingAttachments);
      for (auto id : pruned) views.attachments.erase(id);
    }
  }
  for (auto id : pruned) (void)registry.detach(id);

  // Fresh for each attachment, so a slow view of a terminal does not use up the window of another
  // view.
  auto unacknowledged = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto overflowed = std::make_shared<std::atomic<bool>>(false);
  const std::optional<std::uint64_t> attachment_id = core::attach_terminal_output(
      registry, terminal_id, attachment_output_callback(unacknowledged, overflowed, channel),
      attachment_snapshot_step(unacknowledged, overflowed, channel));
  if (!attachment_id) return attachment_id;
  {
    // The page learns the id from this call's answer, by which time the entry exists and
    // acknowledgements can find it.
    std::lock_guard lock(views.mutex);
    views.attachments.insert_or_assign(
        *attachment_id,
        ViewAttachment{std::string(webview_label), std::string(terminal_id), unacknowledged, overflowed});
  }
  return attachment_id;
}

// The answer is the attachment id as a number, or null when nothing was attached.
CommandResult terminal_attach(AppState& state, TerminalViews& views, const CommandCall& call) {
  constexpr std::string_view kName = "terminal_attach";
  const auto terminal_id = ZEP_TRY(string_command_arg(call, kName, "terminalId"));
  auto channel = ZEP_TRY(command_arg_value<ChannelHandle>(call, kName, "onOutput"));
  const auto id = ZEP_TRY(terminal_attach_body(call.webview_label, state, views, terminal_id, std::move(channel)));
  return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
}

CommandResult terminal_detach(AppState& state, TerminalViews& views, const CommandCall& call) {
  const auto attachment_id = ZEP_TRY(command_arg_value<std::uint64_t>(call, "terminal_detach", "attachmentId"));
  {
    std::lock_guard lock(views.mutex);
    auto entry = views.attachments.find(attachment_id);
    // An id that belongs to another webview is answered like an unknown one, so a page can detach
    // only its own attachments.
    if (entry == views.attachments.end() || entry->second.webview_label != call.webview_label) {
      return nlohmann::ordered_json(false);
    }
    // The entry goes first, so a repeated detach of the same id answers false without reaching the
    // registry.
    views.attachments.erase(entry);
  }
  // Detaching writes nothing, so it works on a damaged database too.
  if (!state.runtime) return std::unexpected(core_unavailable_error());
  return nlohmann::ordered_json(state.runtime->terminals().detach(attachment_id));
}

// False means that the attachment is unknown, belongs to another webview or has overflowed. True
// means that it is still within its window.
CommandResult terminal_ack(TerminalViews& views, const CommandCall& call) {
  const auto attachment_id = ZEP_TRY(command_arg_value<std::uint64_t>(call, "terminal_ack", "attachmentId"));
  const auto bytes = ZEP_TRY(command_arg_value<std::uint32_t>(call, "terminal_ack", "bytes"));
  std::lock_guard lock(views.mutex);
  auto entry = views.attachments.find(attachment_id);
  if (entry == views.attachments.end() || entry->second.webview_label != call.webview_label) {
    return nlohmann::ordered_json(false);
  }
  acknowledge(*entry->second.unacknowledged, bytes);
  // admit sets the flag and nothing here clears it, so an overflowed attachment keeps answering
  // false even after its counter has dropped to 0.
  return nlohmann::ordered_json(!entry->second.overflowed->load());
}

CommandResult terminal_write(AppState& state, const CommandCall& call) {
  const auto terminal_id = ZEP_TRY(string_command_arg(call, "terminal_write", "terminalId"));
  const auto data = ZEP_TRY(string_command_arg(call, "terminal_write", "data"));
  const auto core = ZEP_TRY(state.core());
  // JSON texts arrive as UTF-8, so the text's bytes are the input's bytes.
  ZEP_TRY(unlogged(core::write_terminal_input(core->terminals(), terminal_id, data)));
  return nlohmann::ordered_json(nullptr);
}

std::expected<void, core::IpcError> terminal_resize_body(AppState& state, std::string_view terminal_id,
                                                         std::uint16_t cols, std::uint16_t rows) {
  // The size is checked before the core is asked for, so a bad size is reported as invalid_size
  // even when the core is unavailable.
  ZEP_TRY(check_terminal_size(cols, rows));
  const auto core = ZEP_TRY(state.core());
  if (auto resized = core::resize_terminal(core->terminals(), terminal_id, cols, rows); !resized) {
    return std::unexpected(log_command_failure("terminal_resize", std::move(resized).error()));
  }
  return {};
}

CommandResult terminal_resize(AppState& state, const CommandCall& call) {
  constexpr std::string_view kName = "terminal_resize";
  const auto terminal_id = ZEP_TRY(string_command_arg(call, kName, "terminalId"));
  const auto cols = ZEP_TRY(command_arg_value<std::uint16_t>(call, kName, "cols"));
  const auto rows = ZEP_TRY(command_arg_value<std::uint16_t>(call, kName, "rows"));
  ZEP_TRY(terminal_resize_body(state, terminal_id, cols, rows));
  return nlohmann::ordered_json(nullptr);
}

void detach_webview_attachments(AppState& state, TerminalViews& views, std::string_view webview_label) {
  std::vector<std::uint64_t> removed;
  {
    std::lock_guard lock(views.mutex);
    for (auto it = views.attachments.begin(); it != views.attachments.end();) {
      if (it->second.webview_label == webview_label) {
        removed.push_back(it->first);
        // erase returns the next entry, which is why only the other branch advances the iterator;
        // the erased one may no longer be used.
        it = views.attachments.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Teardown, not a command: it runs whatever the database's state (state.core() refuses once the
  // database is damaged, and the attachments must still go).
  if (!state.runtime) return;
  for (auto id : removed) (void)state.runtime->terminals().detach(id);
}

}  // namespace zephalt::desktop
