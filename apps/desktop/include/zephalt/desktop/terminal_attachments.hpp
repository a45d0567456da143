#pragma once
// Terminal tabs in the page: attaching to a terminal's output (the scroll-back first, then every
// chunk, with acknowledged flow control), detaching, acknowledging, typing and resizing. All five
// commands complete on the main thread; the output subscribers run on each session's reader thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/channel.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/desktop/terminal_views.hpp"
#include "zephalt/pty/session.hpp"

namespace zephalt::desktop {

// The output subscriber of one attachment. Counts each chunk against the window of unacknowledged
// bytes; sends it as stream bytes (joined with the chunks before it that the page has not yet been
// given) while the total stays within the window (true when the send succeeded), otherwise
// sets the overflow flag and answers false without sending (the length stays counted).
[[nodiscard]] pty::PtyOutputCallback attachment_output_callback(
    std::shared_ptr<std::atomic<std::uint64_t>> unacknowledged, std::shared_ptr<std::atomic<bool>> overflowed,
    ChannelHandle channel);
// The snapshot step of an attachment, run under the session's output lock: counts the scroll-back,
// sends it as the first message when it fits the window, and answers whether the subscriber is to
// be registered.
[[nodiscard]] pty::PtySnapshotStep attachment_snapshot_step(std::shared_ptr<std::atomic<std::uint64_t>> unacknowledged,
                                                            std::shared_ptr<std::atomic<bool>> overflowed,
                                                            ChannelHandle channel);

// The attachment id, or none when the terminal has no session; the page error otherwise (unlogged).
[[nodiscard]] std::expected<std::optional<std::uint64_t>, core::IpcError> terminal_attach_body(
    std::string_view webview_label, AppState& state, TerminalViews& views, std::string_view terminal_id,
    ChannelHandle channel);
// Nothing, or the page error ("invalid_size" and the core's error unlogged; the rest logged).
[[nodiscard]] std::expected<void, core::IpcError> terminal_resize_body(AppState& state, std::string_view terminal_id,
                                                                       std::uint16_t cols, std::uint16_t rows);

// "terminalId", "onOutput": the attachment id, or null when the terminal has no session.
[[nodiscard]] CommandResult terminal_attach(AppState& state, TerminalViews& views, const CommandCall& call);
// "attachmentId": true when the caller's attachment was still registered with the core.
[[nodiscard]] CommandResult terminal_detach(AppState& state, TerminalViews& views, const CommandCall& call);
// "attachmentId", "bytes": lowers the attachment's unacknowledged count (not below 0); false when
// the attachment is not the caller's or overflowed.
[[nodiscard]] CommandResult terminal_ack(TerminalViews& views, const CommandCall& call);
// "terminalId", "data": queues the UTF-8 bytes of the text as input; null.
[[nodiscard]] CommandResult terminal_write(AppState& state, const CommandCall& call);
// "terminalId", "cols", "rows": null.
[[nodiscard]] CommandResult terminal_resize(AppState& state, const CommandCall& call);

// Drops every attachment of a web view (its page is loading anew); the shells keep running.
void detach_webview_attachments(AppState& state, TerminalViews& views, std::string_view webview_label);

}  // namespace zephalt::desktop
