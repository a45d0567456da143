#pragma once
// Claude Code writes one JSON object per line on its standard output. The normaliser turns each
// line into thread events, keeps the little state that translation needs, and passes the tool's
// session id, its interrupt receipts and its capabilities on to the session. It runs on the
// session's reader thread only, one line at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/core/vocabulary.hpp"
#include "zephalt/providers/events.hpp"

namespace zephalt::providers::claude {

inline constexpr std::string_view kProviderId = "claude-code";
inline constexpr std::string_view kNormalizeLogTarget = "zephalt_providers::claude::normalize";
inline constexpr std::string_view kSessionLogTarget = "zephalt_providers::claude::session";
inline constexpr std::string_view kInterruptReceiptCapability = "interrupt_receipt_v1";

// What the normaliser reaches of its session. The session implements it; no call blocks on the
// reader thread for longer than a lock swap.
class NormalizerHost {
 public:
  virtual ~NormalizerHost() = default;
  // The session's event sink.
  virtual void emit(ThreadEvent event) = 0;
  // The tool reported this session id; the session keeps it when it differs from its own.
  virtual void adopt_session_id(const std::string& session_id) = 0;
  // The tool confirms interrupts; stays set for the rest of the session.
  virtual void set_interrupt_receipt() = 0;
  // The tool answered a control request; a waiting interrupt with this id gets the outcome.
  virtual void complete_interrupt(const std::string& request_id, bool success) = 0;
  // The tool asked for a decision this side can't give: mark the session stopping and end its
  // process tree. Nothing is written back to the tool.
  virtual void stop_for_host_request() = 0;
};

struct PendingTool {
  std::string name;
  nlohmann::json input;  // null when the tool use had none
};

// The per-session translation state, owned by the reader thread.
struct NormalizerState {
  std::vector<std::string> capabilities;  // from the last system/init
  std::optional<std::string> session_id;  // as the tool last reported it
  std::optional<std::string> current_message_id;
  // The current message has streamed text that no assistant line has completed yet.
  bool streaming_text = false;
  // Something in this turn already went wrong (an abandoned stream): its result can't report success.
  bool turn_failed = false;
  // The tool confirmed an interrupt of this turn: the error its result reports is the user's doing.
  bool turn_interrupted = false;
  std::map<std::string, PendingTool, std::less<>> pending_tools;
  std::set<std::string, std::less<>> denied_tools;
  std::uint32_t unreadable_lines = 0;  // saturating
};

// Why a line was unreadable.
struct StreamParseError {
  enum class Kind : std::uint8_t { NotJson, NotObject, NoType, MissingField, TooDeep };
  Kind kind = Kind::NotJson;
  std::string label;   // MissingField only: the message label ("system/init" ...)
  std::string member;  // MissingField only

  [[nodiscard]] std::string text() const;
  friend bool operator==(const StreamParseError&, const StreamParseError&) = default;
};

// Translates one non-blank output line: emits its events through the host in order and updates
// the state. Never fails; what goes wrong is logged and, for the first five unreadable lines,
// reported as an error event.
void normalize_claude_line(NormalizerHost& host, NormalizerState& state, std::string_view line);

// A line too long to keep, known only by its first and last bytes. When it was the turn's result, the turn
// ends here as failed (its text so far stays with the runtime), since no other result will come.
void normalize_too_long_line(NormalizerHost& host, NormalizerState& state, std::string_view head,
                             std::string_view tail);

// The one-line summary of a tool call and the status shown while it runs.
[[nodiscard]] std::pair<std::string, core::ThreadStatus> tool_summary(std::string_view tool,
                                                                      const nlohmann::json& input);
// A one-line preview of an argument: its first line trimmed, cut at 160 characters, with an
// ellipsis when more follows.
[[nodiscard]] std::string preview(std::string_view text);
// The words for the cause of an API retry.
[[nodiscard]] std::string_view retry_reason(std::string_view error);
// A code fragment: the first 48 characters, ASCII letters lower-cased, digits kept, anything
// else "_".
[[nodiscard]] std::string code_suffix(std::string_view text);

// A model name the tool may be given or may report: 1 to 128 bytes, no leading "-", only ASCII
// letters, digits and ". _ : [ ] -".
[[nodiscard]] bool is_valid_model_name(std::string_view model) noexcept;

}  // namespace zephalt::providers::claude
