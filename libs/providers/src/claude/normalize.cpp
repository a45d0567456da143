/*
 * Turns the lines Claude Code prints, one JSON object each, into thread events on a host.
 * normalize_claude_line() parses a line and checks its type, then a LineTranslator handles it;
 * whatever must outlast the line, such as the streaming message, pending tools and turn flags,
 * lives in NormalizerState. Lines must arrive in the order they were printed, because a tool
 * result is matched to an earlier request and a result line closes the turn built up before it.
 * Unreadable lines are counted and skipped, and a line too long to parse goes to
 * normalize_too_long_line(), which only looks for the end of a turn.
 */
#include "zephalt/providers/claude/normalize.hpp"
#include "zephalt/base/text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zephalt/base/ids.hpp"
#include "zephalt/base/json_read.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::providers::claude {
namespace {

using core::ThreadStatus;
using nlohmann::json;

constexpr std::string_view kEllipsis = "\u2026";

// Members of another type than asked count as absent.
const std::string* text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // The pointer aims into the JSON value, so it is good only while the message lives and isn't
  // changed. Events copy the strings they take from it.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const json* object_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

const json* array_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

std::optional<bool> bool_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Accepts whole numbers from zero up, in either of the library's integer forms: 5 gives 5, while
// -1, 1.5 and "5" give nothing.
std::optional<std::uint64_t> count_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Messages of a subagent carry the id of the tool call that started it. A null or absent member
// means the main conversation, the only one shown in the thread.
bool belongs_to_other_tool_call(const json& message) { return text_member(message, "parent_tool_use_id") != nullptr; }

// Millionths of a dollar, rounded half away from zero and capped; nothing for a negative or
// non-finite figure.
std::optional<std::uint64_t> cost_micros(const json& message) {
  const auto it = message.find("total_cost_usd");
  if (it == message.end() || !it->is_number()) return std::nullopt;
  const double usd = it->get<double>();
  if (!std::isfinite(usd) || usd < 0) return std::nullopt;
  const double micros = std::round(usd * 1'000'000.0);
  // The bound is 2 to the power 64, the first double that no longer fits; converting it or
  // anything larger would be undefined. An ordinary cost of 0.0123456 dollars becomes 12345.6 and
  // rounds to 12346.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

// What a turn's end clears; returns whether the turn had already failed and whether the user's
// interrupt was confirmed during it.
struct TurnEnd {
  bool failed_earlier = false;
  bool interrupted = false;
};
// Both flags are read and reset in one step, so neither leaks into the next turn. The pending and
// denied tools are left alone; user() removes those as their results arrive.
TurnEnd end_turn(NormalizerState& state) {
  state.current_message_id.reset();
  state.streaming_text = false;
  return TurnEnd{std::exchange(state.turn_failed, false), std::exchange(state.turn_interrupted, false)};
}

ThreadEvent protocol_error(std::string code, std::string message, bool recoverable) {
  return event::Error{std::move(code), std::move(message), recoverable};
}

ThreadEvent status_event(ThreadStatus status, std::optional<std::string> detail = std::nullopt) {
  return event::Status{status, std::move(detail)};
}

// One known error code with the sentence shown for it. The views point at string literals, so the
// table owns no memory.
struct AssistantError {
  std::string_view error;
  std::string_view message;
  bool recoverable;
};

constexpr std::string_view kSignInMessage =
    "Claude Code isn't signed in. Run `claude` in a terminal to sign in, then try again.";

// assistant() searches this table for the exact code. A code that isn't listed gets that
// function's defaults: a general sentence and not recoverable.
constexpr AssistantError kAssistantErrors[] = {
    {"rate_limit", "Claude's usage limit was reached. Try again later.", true},
    {"overloaded", "Claude is overloaded right now. Try again shortly.", true},
    {"server_error", "Claude had a server error.", true},
    {"max_output_tokens", "The reply hit the maximum output length.", true},
    {"billing_error", "Claude reported a billing problem with your account.", false},
    {"account_on_hold", "Your Claude account is on hold.", false},
    {"model_not_found", "The selected model isn't available to your account.", false},
    {"invalid_request", "Claude rejected the request.", false},
    {"authentication_failed", kSignInMessage, false},
    {"oauth_org_not_allowed", kSignInMessage, false},
    {"cloud_credential_error", "Claude Code couldn't load its cloud credentials.", false},
    {"unknown", "Claude reported an error.", true},
};

std::string_view turn_error_message(std::string_view subtype) {
  // This subtype also ends a turn the user interrupted; result() then leaves the message out if
  // the interrupt was confirmed.
  if (subtype == "error_during_execution") return "The turn ended with an error or was interrupted.";
  if (subtype == "error_max_budget_usd") return "The turn stopped at its spending limit.";
  if (subtype == "error_max_turns") return "The turn stopped at its turn limit.";
  return "The turn ended with an error.";
}

// Handles a single parsed line: it is created for that line and keeps only references, so host and
// state must outlive it. Handlers emit events as they go, which means a line reported as missing a
// member may already have changed the state.
class LineTranslator {
 public:
  LineTranslator(NormalizerHost& host, NormalizerState& state) : host_(host), state_(state) {}

  // The translation of one parsed object; an error when a required member is missing.
  std::optional<StreamParseError> translate(const json& message, std::string_view type) {
    if (type == "system") return system(message);
    if (type == "assistant") return assistant(message);
    // user() returns nothing, so the comma supplies the empty result. Its missing members are
    // skipped, not reported.
    if (type == "user") return user(message), std::nullopt;
    if (type == "stream_event") return stream_event(message);
    if (type == "result") return result(message);
    // Types not listed are ignored without an error, so new kinds of message don't count as
    // unreadable lines.
    return std::nullopt;
  }

  // The session is started with permission prompts set to none, so a request for a decision isn't
  // expected. No answer is sent; the session is stopped instead.
  void control_request(const json& message) {
    const json* request = object_member(message, "request");
    const std::string* subtype = request != nullptr ? text_member(*request, "subtype") : nullptr;
    core::log::warn(kSessionLogTarget, "provider.unexpected_control_request",
                    {{"provider_id", kProviderId},
                     {"subtype", subtype != nullptr ? nlohmann::ordered_json(core::to_valid_utf8(*subtype))
                                                    : nlohmann::ordered_json(nullptr)}});
    // The error is emitted before the stop, so the thread has the reason ahead of the session's
    // end.
    host_.emit(protocol_error("unexpected_host_request",
                              "Claude Code asked Zephalt for a decision Zephalt can't make yet, so the session was "
                              "stopped. Nothing was approved.",
                              false));
    host_.stop_for_host_request();
  }

  void control_response(const json& message) {
    const json* response = object_member(message, "response");
    const std::string* request_id = response != nullptr ? text_member(*response, "request_id") : nullptr;
    // The id is looked for inside the response first and then on the message itself. Without one
    // the answer can't be matched to a request and is dropped.
    if (request_id == nullptr) request_id = text_member(message, "request_id");
    if (request_id == nullptr) return;
    const std::string* subtype = response != nullptr ? text_member(*response, "subtype") : nullptr;
    // Only an explicit "error" counts as refusal; a response without a subtype counts as success.
    const bool success = subtype == nullptr || *subtype != "error";
    // Interrupts are the only requests the session sends.
    if (success) state_.turn_interrupted = true;
    host_.complete_interrupt(*request_id, success);
  }

 private:
  // The label and member end up in StreamParseError::text(): "assistant" and "id" read as
  // "assistant message is missing `id`".
  static StreamParseError missing(std::string label, std::string member) {
    return {StreamParseError::Kind::MissingField, std::move(label), std::move(member)};
  }

  std::optional<StreamParseError> system(const json& message) {
    const std::string* subtype = text_member(message, "subtype");
    // A system message without a subtype, or with one not handled below, is skipped without being
    // reported.
    if (subtype == nullptr) return std::nullopt;
    if (*subtype == "init") return init(message);
    if (*subtype == "api_retry") {
      const std::uint64_t attempt = count_member(message, "attempt").value_or(0);
      const std::optional<std::uint64_t> max_retries = count_member(message, "max_retries");
      const std::string* error = text_member(message, "error");
      // With the error "rate_limit", attempt 2 and max_retries 10 this reads "Retrying after a
      // rate limit (attempt 2 of 10)". The last part is left out when the maximum is absent.
      std::string detail = "Retrying after ";
      detail += retry_reason(error != nullptr ? std::string_view(*error) : std::string_view("unknown"));
      detail += " (attempt " + std::to_string(attempt);
      if (max_retries) detail += " of " + std::to_string(*max_retries);
      detail += ")";
      host_.emit(status_event(ThreadStatus::Recovering, std::move(detail)));
      return std::nullopt;
    }
    if (*subtype == "permission_denied") {
      const std::string* tool = text_member(message, "tool_name");
      if (tool == nullptr) return missing("system/permission_denied", "tool_name");
      const std::string* id = text_member(message, "tool_use_id");
      if (id == nullptr) return missing("system/permission_denied", "tool_use_id");
      // Remembered until the tool's result arrives, so that user() can report that result as
      // denied.
      state_.denied_tools.insert(*id);
      host_.emit(protocol_error("permission_denied", *tool + " was denied by this thread's permission mode.", true));
    }
    return std::nullopt;
  }

  std::optional<StreamParseError> init(const json& message) {
    // An id of another form could never be resumed, so it counts as missing.
    const std::string* session_id = text_member(message, "session_id");
    if (session_id == nullptr || !core::is_valid_id(*session_id)) return missing("system/init", "session_id");
    state_.session_id = *session_id;
    // Each init message replaces the earlier list, so capabilities from a previous one don't
    // linger.
    state_.capabilities.clear();
    if (const json* list = array_member(message, "capabilities")) {
      for (const json& item : *list) {
        if (item.is_string()) state_.capabilities.push_back(item.get<std::string>());
      }
    }
    std::optional<std::string> model;
    // A model name that fails the check is left out, and the session still counts as started.
    if (const std::string* reported = text_member(message, "model"); reported && is_valid_model_name(*reported)) {
      model = *reported;
    }
    host_.emit(event::SessionStarted{*session_id, std::move(model)});
    host_.emit(status_event(ThreadStatus::Active));
    return std::nullopt;
  }

  std::optional<StreamParseError> assistant(const json& message) {
    if (belongs_to_other_tool_call(message)) return std::nullopt;
    const json* body = object_member(message, "message");
    if (body == nullptr) return missing("assistant", "message");
    const std::string* id = text_member(*body, "id");
    if (id == nullptr) return missing("assistant", "id");
    // A complete message with another id while text is still streaming means the stream was given
    // up, so it has to be closed before this message's own events.
    if (state_.current_message_id != *id) abandon_stream();

    if (const std::string* error = text_member(message, "error")) {
      std::string_view text = "Claude reported an error.";
      bool recoverable = false;
      for (const AssistantError& known : kAssistantErrors) {
        if (known.error == *error) {
          text = known.message;
          recoverable = known.recoverable;
          break;
        }
      }
      host_.emit(protocol_error("api_" + code_suffix(*error), std::string(text), recoverable));
    }

    const json* content = array_member(*body, "content");
    if (content == nullptr) return std::nullopt;
    // The text blocks are joined into one completed message, with nothing put between them.
    std::string text;
    for (const json& block : *content) {
      const std::string* kind = text_member(block, "type");
      if (kind == nullptr || *kind != "text") continue;
      if (const std::string* piece = text_member(block, "text")) text += *piece;
    }
    if (!text.empty()) {
      // The complete text has arrived, so the stream is finished. Left set, the flag would make
      // the next message look like the replacement of a stalled one and mark the turn failed.
      if (state_.current_message_id == *id) state_.streaming_text = false;
      host_.emit(event::MessageCompleted{*id, std::move(text)});
    }

    // A second pass, so that tool requests follow the message text even when the blocks are mixed.
    for (const json& block : *content) {
      const std::string* kind = text_member(block, "type");
      if (kind == nullptr || *kind != "tool_use") continue;
      const std::string* tool_id = text_member(block, "id");
      const std::string* name = text_member(block, "name");
      if (tool_id == nullptr || name == nullptr) continue;
      const auto input_it = block.find("input");
      // The input is copied because user() needs it after this line's JSON is gone. An absent
      // input becomes null, which the member helpers treat as having no members.
      json input = input_it != block.end() ? *input_it : json(nullptr);
      auto [summary, status] = tool_summary(*name, input);
      host_.emit(event::ToolRequested{*tool_id, *name, summary});
      // A repeated id replaces the stored entry, so the latest input is the one used when the
      // result arrives.
      state_.pending_tools.insert_or_assign(*tool_id, PendingTool{*name, std::move(input)});
      host_.emit(status_event(status, std::move(summary)));
    }
    return std::nullopt;
  }

  void user(const json& message) {
    if (belongs_to_other_tool_call(message)) return;
    const json* body = object_member(message, "message");
    const json* content = body != nullptr ? array_member(*body, "content") : nullptr;
    if (content == nullptr) return;
    bool emitted = false;
    for (const json& block : *content) {
      const std::string* kind = text_member(block, "type");
      if (kind == nullptr || *kind != "tool_result") continue;
      const std::string* id = text_member(block, "tool_use_id");
      if (id == nullptr) continue;
      // Erasing both tests for the denial and forgets it, so it applies to one result only.
      const bool denied = state_.denied_tools.erase(*id) > 0;
      std::optional<PendingTool> pending;
      // The entry is taken out here, so a second result for the same id finds no tool and can't
      // report the file change twice.
      if (auto it = state_.pending_tools.find(*id); it != state_.pending_tools.end()) {
        pending = std::move(it->second);
        state_.pending_tools.erase(it);
      }
      // A denial outweighs what the block says. A block without is_error counts as a success.
      const bool ok = !denied && !bool_member(block, "is_error").value_or(false);
      host_.emit(event::ToolCompleted{
          *id, ok, denied ? std::optional<std::string>("Denied by the permission mode") : std::nullopt});
      emitted = true;
      // A failed or denied tool reports no file change, nor does a result whose request was never
      // seen, since its path isn't known.
      if (!ok || !pending) continue;
      std::string_view path_member;
      if (pending->name == "Write" || pending->name == "Edit") path_member = "file_path";
      if (pending->name == "NotebookEdit") path_member = "notebook_path";
      // Other tools stop here, so files changed by a shell command produce no event.
      if (path_member.empty()) continue;
      if (const std::string* path = text_member(pending->input, path_member)) {
        host_.emit(event::FileChanged{*path, FileChangeKind::Modified});
      }
    }
    // Sent once for the whole message, however many results it held, and not at all if it held
    // none.
    if (emitted) host_.emit(status_event(ThreadStatus::Thinking));
  }

  std::optional<StreamParseError> stream_event(const json& message) {
    if (belongs_to_other_tool_call(message)) return std::nullopt;
    const json* stream = object_member(message, "event");
    if (stream == nullptr) return missing("stream_event", "event");
    const std::string* kind = text_member(*stream, "type");
    if (kind == nullptr) return std::nullopt;
    if (*kind == "message_start") {
      const json* started = object_member(*stream, "message");
      const std::string* id = started != nullptr ? text_member(*started, "id") : nullptr;
      if (id == nullptr) return std::nullopt;
      // The old stream is closed while its id is still stored; the next line overwrites that id.
      if (state_.current_message_id != *id) abandon_stream();
      state_.current_message_id = *id;
      host_.emit(status_event(ThreadStatus::Thinking));
    } else if (*kind == "content_block_delta") {
      const json* delta = object_member(*stream, "delta");
      // Text that comes before any message_start has no message to belong to and is dropped.
      if (delta == nullptr || !state_.current_message_id) return std::nullopt;
      const std::string* delta_type = text_member(*delta, "type");
      const std::string* text = text_member(*delta, "text");
      if (delta_type == nullptr || *delta_type != "text_delta" || text == nullptr) return std::nullopt;
      // Marks the message as unfinished. From here a different message id makes abandon_stream()
      // close it, until assistant() or end_turn() clears the flag.
      state_.streaming_text = true;
      host_.emit(event::MessageDelta{*state_.current_message_id, *text});
    }
    return std::nullopt;
  }

  // The tool was asked to resume a conversation whose record it no longer has.
  static bool lost_conversation(const json& message) {
    const json* errors = array_member(message, "errors");
    if (errors == nullptr) return false;
    for (const json& error : *errors) {
      // Only the start is compared, so whatever follows that phrase, such as the id, doesn't
      // matter.
      if (error.is_string() && error.get_ref<const std::string&>().starts_with("No conversation found with session ID"))
        return true;
    }
    return false;
  }

  // The tool went on to another message while the current one was still streaming: it gave up on
  // that stream (a stalled model answer is asked for again). What arrived is completed in its own
  // place, so it never follows the answer that replaced it, and the turn is marked failed.
  void abandon_stream() {
    if (!state_.streaming_text || !state_.current_message_id) return;
    state_.streaming_text = false;
    state_.turn_failed = true;
    // The text is empty because the state keeps no streamed text, only the message's id.
    host_.emit(event::MessageCompleted{*state_.current_message_id, std::string()});
    host_.emit(protocol_error("stream_stalled",
                              "Claude Code's answer stopped arriving partway, so it asked for the answer again. The "
                              "part that arrived is kept above the new answer.",
                              true));
    // Cleared last, since the event above needs it. Further deltas are then dropped until the next
    // message_start.
    state_.current_message_id.reset();
  }

  std::optional<StreamParseError> result(const json& message) {
    const std::string* subtype = text_member(message, "subtype");
    if (subtype == nullptr) return missing("result", "subtype");
    // Only fills a gap: an id already taken from init is kept, and an invalid one is ignored.
    if (const std::string* id = text_member(message, "session_id");
        id && !state_.session_id && core::is_valid_id(*id)) {
      state_.session_id = *id;
    }
    // Runs before the early return below, so the turn's flags are cleared on that path as well.
    const auto [failed_earlier, interrupted] = end_turn(state_);

    UsageReport usage;
    if (const json* figures = object_member(message, "usage")) {
      usage.input_tokens = count_member(*figures, "input_tokens");
      usage.output_tokens = count_member(*figures, "output_tokens");
    }
    usage.cost_usd_micros = cost_micros(message);
    // Emitted even when no figures were found; the fields are then unset, which differs from a
    // reported zero.
    host_.emit(event::Usage{usage});

    if (lost_conversation(message)) {
      // Nothing can continue this conversation: the session ends and the thread starts afresh.
      host_.emit(protocol_error(std::string(event::kSessionNotFoundCode),
                                "Claude Code no longer has this thread's earlier conversation, so it can't be "
                                "continued. Resume the thread to start a new conversation; Claude Code won't "
                                "remember the messages above.",
                                false));
      // Returns before TurnCompleted and the Idle status, so neither is sent for a lost
      // conversation.
      return std::nullopt;
    }

    // Success has to be stated twice: the subtype must be "success" and is_error must be present
    // and false. A missing is_error counts as failure.
    const bool failed = *subtype != "success" || bool_member(message, "is_error").value_or(true);
    // An interrupt the user asked for is no error.
    if (failed && !(interrupted && *subtype == "error_during_execution")) {
      // A result that says "success" and yet reports an error failed: its code says so.
      std::string suffix = code_suffix(*subtype);
      // Subtype "error_max_turns" gives the code "turn_error_max_turns", while "success" with
      // is_error set gives "turn_error".
      if (suffix == "success") suffix = "error";
      host_.emit(protocol_error("turn_" + suffix, std::string(turn_error_message(*subtype)), true));
    }
    // An interrupted turn shows no error but still completes as unsuccessful. So does a turn whose
    // stream stalled earlier, even if its result says success.
    host_.emit(event::TurnCompleted{!failed && !failed_earlier});
    host_.emit(status_event(ThreadStatus::Idle));
    return std::nullopt;
  }

  NormalizerHost& host_;
  NormalizerState& state_;
};

void report_unreadable(NormalizerHost& host, NormalizerState& state, const StreamParseError& error) {
  // Stops at the maximum instead of wrapping to zero, which would start the notices again.
  if (state.unreadable_lines < std::numeric_limits<std::uint32_t>::max()) ++state.unreadable_lines;
  core::log::warn(kNormalizeLogTarget, "provider.stream_parse_error",
                  {{"provider_id", kProviderId}, {"error", core::to_valid_utf8(error.text())}});
  // The first four unreadable lines each get a notice, the fifth announces that no more will
  // follow, and later ones are only logged.
  if (state.unreadable_lines <= 4) {
    host.emit(protocol_error("protocol_error", "Claude Code sent a line Zephalt couldn't read. It was skipped.", true));
  } else if (state.unreadable_lines == 5) {
    host.emit(protocol_error("protocol_error",
                             "Claude Code keeps sending output Zephalt can't read. Further unreadable lines are "
                             "skipped silently.",
                             true));
  }
}

// The number of bytes of the first `count` characters of a valid UTF-8 text (all of it when shorter).
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < count && at < text.size(); ++seen) {
    // Moves on by at least one byte, so a reported length of zero can't loop forever. In "éa" the
    // first character takes two bytes, so a count of 1 returns 2.
    at += std::max<std::size_t>(core::utf8_sequence_length(text, at), 1);
  }
  return at;
}

}  // namespace

std::string StreamParseError::text() const {
  switch (kind) {
    case Kind::NotJson:
      return "line is not valid JSON";
    case Kind::TooDeep:
      // The depth limit is passed along so that the text can name it.
      return "line " + core::json_fault_text(core::JsonFault::TooDeep, core::kMaxJsonDepth);
    case Kind::NotObject:
      return "line is not a JSON object";
    case Kind::NoType:
      return "message has no type";
    case Kind::MissingField:
      return label + " message is missing `" + member + "`";
  }
  return {};
}

// Goes through the checks in order: valid JSON, an object, then a string type. The first failure
// is reported and ends the line's handling, so translators can rely on having an object.
void normalize_claude_line(NormalizerHost& host, NormalizerState& state, std::string_view line) {
  // A stray invalid byte in tool output would otherwise cost the whole line; it becomes U+FFFD.
  auto read = core::is_valid_utf8(line) ? core::read_json(line) : core::read_json(core::to_valid_utf8(line));
  // After a failed read this holds the discarded value, which nothing below uses because the error
  // returns first.
  json message = read ? std::move(*read) : json(json::value_t::discarded);
  std::optional<StreamParseError> error;
  if (!read) {
    const bool deep = read.error() == core::JsonFault::TooDeep;
    error = StreamParseError{deep ? StreamParseError::Kind::TooDeep : StreamParseError::Kind::NotJson, {}, {}};
  } else if (!message.is_object()) {
    error = StreamParseError{StreamParseError::Kind::NotObject, {}, {}};
  } else if (text_member(message, "type") == nullptr) {
    error = StreamParseError{StreamParseError::Kind::NoType, {}, {}};
  }
  if (error) {
    report_unreadable(host, state, *error);
    return;
  }

  LineTranslator translator(host, state);
  // Can't be null here, since a line without a type has already returned. The reference points
  // into message, which therefore must stay unchanged while it is used.
  const std::string& type = *text_member(message, "type");
  // Control lines are handled apart and return early, so they skip the session id and capability
  // steps at the end.
  if (type == "control_request") {
    translator.control_request(message);
    return;
  }
  if (type == "control_response") {
    translator.control_response(message);
    return;
  }
  if (auto missing = translator.translate(message, type)) {
    report_unreadable(host, state, *missing);
    return;
  }
  // Runs after every translated line once an id is known, not just after init, so the host gets
  // the same id many times. An id first seen in a result line is passed on this way too.
  if (state.session_id) host.adopt_session_id(*state.session_id);
  // The stored list is walked again on each translated line, so the host hears of this capability
  // repeatedly as well.
  for (const std::string& capability : state.capabilities) {
    if (capability == kInterruptReceiptCapability) host.set_interrupt_receipt();
  }
}

// Gets only the start and end of a line that wasn't parsed, so no usage, cost or session id can be
// taken from it. Without this the turn would never be closed, as its result line is the one that
// was lost.
void normalize_too_long_line(NormalizerHost& host, NormalizerState& state, std::string_view head,
                             std::string_view tail) {
  // Only the result line ends a turn. The tool writes "type" first, except in lines it writes with
  // sorted keys, where it comes after the long text, near the end.
  constexpr std::string_view kResult = R"("type":"result")";
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
  // Matches a line starting {"type":"result" or one whose tail holds that pair. Any other long
  // line is dropped without an event. The match is on exact bytes, so a space after the colon
  // would prevent it.
  if (!head.starts_with("{" + std::string(kResult)) && tail.find(kResult) == std::string_view::npos) return;
  (void)end_turn(state);
  host.emit(protocol_error("turn_too_large",
                           "Claude Code's reply was too large for Zephalt to read, so the turn ended here. The text "
                           "that arrived is kept.",
                           true));
  // Reported as unsuccessful whatever the result said, because its outcome couldn't be read.
  host.emit(event::TurnCompleted{false});
  host.emit(status_event(ThreadStatus::Idle));
}

// Returns the line shown for a tool request and the status the thread takes while it runs. Names
// are matched exactly, and an unlisted tool gives "Use" followed by its name.
std::pair<std::string, ThreadStatus> tool_summary(std::string_view tool, const json& input) {
  // A missing or non-string member becomes empty text, so a Read without a path gives just "Read
  // ".
  const auto p = [&input](std::string_view key) {
    const std::string* text = text_member(input, key);
    return preview(text != nullptr ? std::string_view(*text) : std::string_view());
  };
  if (tool == "Read") return {"Read " + p("file_path"), ThreadStatus::RunningTool};
  if (tool == "Glob" || tool == "Grep") return {"Search files for " + p("pattern"), ThreadStatus::RunningTool};
  if (tool == "Edit") return {"Edit " + p("file_path"), ThreadStatus::Editing};
  if (tool == "Write") return {"Write " + p("file_path"), ThreadStatus::Editing};
  if (tool == "NotebookEdit") return {"Edit " + p("notebook_path"), ThreadStatus::Editing};
  if (tool == "WebFetch") return {"Fetch " + p("url"), ThreadStatus::RunningTool};
  if (tool == "WebSearch") return {"Search the web for " + p("query"), ThreadStatus::RunningTool};
  if (tool == "Bash" || tool == "PowerShell") return {"Run " + p("command"), ThreadStatus::RunningCommand};
  return {"Use " + std::string(tool), ThreadStatus::RunningTool};
}

// Shortens text to its first line, at most 160 characters, with an ellipsis when something was
// left out. "make\nmake test" becomes "make …".
std::string preview(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = core::trim_white_space_view(first);
  const std::size_t cut = prefix_bytes(first, 160);
  if (cut < first.size()) {
    // Keeps 159 characters so that the ellipsis brings the total to exactly 160. Cutting on
    // character boundaries keeps the UTF-8 valid.
    std::string out(first.substr(0, prefix_bytes(first, 159)));
    out += kEllipsis;
    return out;
  }
  std::string out(first);
  // The whole text is trimmed before looking for a second line, so "ls\n" stays "ls" and gets no
  // ellipsis.
  if (core::trim_white_space_view(text).find('\n') != std::string_view::npos) {
    out += ' ';
    out += kEllipsis;
  }
  return out;
}

// Returns a phrase that fits after "Retrying after" in system(). Unlisted codes, including the
// "unknown" passed for an absent one, get the general phrase.
std::string_view retry_reason(std::string_view error) {
  if (error == "authentication_failed") return "an authentication failure";
  if (error == "server_error") return "a server error";
  if (error == "rate_limit") return "a rate limit";
  if (error == "overloaded") return "the service being overloaded";
  return "an API error";
}

// Makes reported text fit for an error code: lower-case ASCII letters, digits and underscores, at
// most 48 characters. "Rate-Limit 2" becomes "rate_limit_2".
std::string code_suffix(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < 48 && at < text.size(); ++seen) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // A character of several bytes is stepped over whole and gives one underscore, not one for
    // each byte. The minimum of 1 keeps the loop moving.
    const std::size_t length = std::max<std::size_t>(core::utf8_sequence_length(text, at), 1);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
    at += length;
  }
  return out;
}

// Applied both to the model a session is asked to use and to the one init reports. Only the form
// is checked, not whether such a model exists.
bool is_valid_model_name(std::string_view model) noexcept {
  // A leading dash is refused because the name is passed as a command-line argument and could be
  // taken for an option. A length of 128 still passes.
  if (model.empty() || model.size() > 128 || model.front() == '-') return false;
  for (const char c : model) {
    // Spaces, slashes, quotes and non-ASCII bytes all fail: "a.b:c[1]" passes and "a/b" doesn't.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == ':' || c == '[' || c == ']' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace zephalt::providers::claude
