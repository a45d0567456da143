#pragma once
// Which page owns which terminal attachment, with each attachment's flow-control counters.
// Registered once by the host at start and handed to the attachment commands and the page-load hook.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zephalt::desktop {

// Most unacknowledged bytes an attachment may have; a chunk that would pass it is not sent.
inline constexpr std::uint64_t kMaxUnacknowledgedBytes = 4'194'304;
// Older attachments of one page to one terminal that survive a new attachment.
inline constexpr std::size_t kSurvivingAttachments = 3;

struct ViewAttachment {
  std::string webview_label;
  std::string terminal_id;
  // Bytes sent on the channel and not yet acknowledged, the snapshot included. Shared with the
  // attachment's output subscriber.
  std::shared_ptr<std::atomic<std::uint64_t>> unacknowledged;
  // Set when the counter would pass the limit; the attachment then receives nothing more.
  std::shared_ptr<std::atomic<bool>> overflowed;
};

// True when both the web view label and the terminal id are equal.
[[nodiscard]] inline bool attachment_matches(std::string_view webview_label, std::string_view terminal_id,
                                             const ViewAttachment& attachment) noexcept {
  return attachment.webview_label == webview_label && attachment.terminal_id == terminal_id;
}

// The locked map from attachment id to ViewAttachment. The lock is taken only for map operations
// and never together with any other lock.
struct TerminalViews {
  std::mutex mutex;
  std::map<std::uint64_t, ViewAttachment> attachments;
};

}  // namespace zephalt::desktop
