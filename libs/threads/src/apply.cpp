// Applying the events of a live agent session: one transaction per event that writes, its events
// published after the commit, the assistant's text to the thread's stream subscribers; the
// subscribers themselves, with the replay a new one gets of the text received so far.

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "writing.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/redact.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/threads/agent_text.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/rows.hpp"
#include "zephalt/threads/runtime.hpp"
#include "zephalt/threads/text.hpp"

namespace zephalt::threads {

using core::Status;
using core::events::EventBatch;
using core::events::EventSource;
using detail::append_all;
using detail::write;
namespace ev = providers::event;

namespace {

constexpr std::string_view kApplyLogTarget = "zephalt_threads::events";
// At most 64 ids are remembered. When a 65th comes the first one goes, and a late delta for that
// dropped id would then open a new buffer as if its message had never been stored.
constexpr std::size_t kMaxFlushedIds = 64;

// Both take the next record order shared by the thread's messages and tool calls.
const std::string kInsertToolCall =
    "INSERT INTO tool_calls (seq, id, thread_id, provider_call_id, tool, summary, status, requested_at) VALUES (" +
    std::string(kNextRecordSeq) + ", ?1, ?2, ?3, ?4, ?5, 'requested', ?6)";
// The record order is spliced in as SQL text, not bound as a value, so the database works it out
// within the insert itself. The bound values follow the column order after seq.
const std::string kInsertMessage =
    "INSERT INTO thread_messages (seq, id, thread_id, role, content, provider_message_id, created_at) VALUES (" +
    std::string(kNextRecordSeq) + ", ?1, ?2, ?3, ?4, ?5, ?6)";
// This is 9223372036854775807, the same limit that the Usage step writes out as a literal in its
// SQL. The two must stay equal for the sums there to saturate correctly.
constexpr auto kCounterMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Recovering is the agent's own: it retries a failed request to its model service.
bool agent_may_set(ThreadStatus status) {
  // The Status step drops a status refused here and status_set_by asks the same question, so the
  // two agree on whether an event sets a status at all. ApprovalRequired uses it too, to choose
  // the status that is restored after the approvals.
  return is_agent_step(status) || status == ThreadStatus::Idle || status == ThreadStatus::WaitingForUser ||
         status == ThreadStatus::WaitingForDependency || status == ThreadStatus::Recovering;
}

std::string_view effect_name(permissions::Effect effect) {
  switch (effect) {
    case permissions::Effect::Allow:
      return "Allow";
    case permissions::Effect::Ask:
      return "Ask";
    case permissions::Effect::Deny:
      return "Deny";
  }
  // Reached only by a value outside the three enumerators, which the switch has no default for.
  return "Ask";
}

// A missing count becomes 0. The minimum is taken before the cast, so a count of 2^63 or more is
// stored as 2^63 - 1 instead of turning negative.
std::int64_t clamp_count(std::optional<std::uint64_t> count) {
  return static_cast<std::int64_t>(std::min(count.value_or(0), kCounterMax));
}

// A buffer's text as stored: one that lost deltas at the size limit says so.
std::string buffered_text(MessageBuffer buffer) {
  // A cut text does not pass through the cap again: the buffer never grows past kMaxMessageBytes,
  // so the result is at most that many bytes plus the notice.
  if (!buffer.cut) return cap_message_text(std::move(buffer.text));
  buffer.text += kTruncationNotice;
  // The move must be written out: a member of a by-value parameter is not moved implicitly on
  // return, so the text would be copied.
  return std::move(buffer.text);
}

// The buffered texts in byte order of message id, taken out of the state. With `remember`, their
// ids are kept so that the agent's late deltas and completions of these messages are dropped.
std::vector<std::pair<std::string, std::string>> take_buffered_texts(ThreadHandleState& state, bool remember) {
  std::vector<std::pair<std::string, std::string>> texts;
  // The exchange empties the state's map before the first text is handled, so a buffer can't be
  // taken twice. The old map lives on as the range of this loop until it ends.
  for (auto& [message_id, buffer] : std::exchange(state.message_buffers, {})) {
    if (remember) {
      if (state.flushed_message_ids.size() >= kMaxFlushedIds) {
        state.flushed_message_ids.erase(state.flushed_message_ids.begin());
      }
      state.flushed_message_ids.push_back(message_id);
    }
    texts.emplace_back(message_id, buffered_text(std::move(buffer)));
  }
  return texts;
}

// A linear search is enough, since the list never holds more than kMaxFlushedIds entries.
bool was_flushed(const ThreadHandleState& state, const std::string& message_id) {
  return std::find(state.flushed_message_ids.begin(), state.flushed_message_ids.end(), message_id) !=
         state.flushed_message_ids.end();
}

// A failed answer is logged and goes no further: the callers carry on as if it had been delivered,
// and the event still counts as applied.
void respond_to_agent(providers::ProviderSession& session, const std::string& request_id, const std::string& thread_id,
                      core::ApprovalDecision decision) {
  auto answered = session.respond_approval(request_id, decision);
  if (!answered) {
    core::log::warn(kApplyLogTarget, "thread.approval_response_failed",
                    {{"thread_id", thread_id}, {"error", answered.error().display()}});
  }
}

}  // namespace

// The per-kind steps; `now` is the event's time.
class ThreadRuntime::Applier {
 public:
  // One applier serves one event, so the rows it writes itself share a single time; insert_message
  // and apply_provider_status take a time of their own. The members are references, so the handle
  // and its state must outlive it.
  Applier(ThreadRuntime& runtime, ThreadHandle& handle, ThreadHandleState& state)
      : rt_(runtime), handle_(handle), state_(state), id_(handle.thread_id()), now_(core::now_timestamp()) {}

  Status operator()(const ev::SessionStarted& e) {
    std::optional<std::string> session_id = agent_text(e.provider_session_id, kSessionIdLimit);
    // The id goes back to the agent's command line on resume: only a well-formed one is kept.
    if (!core::is_valid_id(*session_id)) {
      core::log::warn(kApplyLogTarget, "thread.session_id_rejected", {{"thread_id", id_}});
      session_id.reset();
    }
    std::optional<std::string> model;
    // Three conditions must hold: the normalising succeeded, it gave a value, and that value does
    // not begin with a dash. Otherwise the model stays null and the update below leaves the column
    // as it is.
    if (auto normalised = normalize_model(e.model); normalised && *normalised && !(*normalised)->starts_with('-')) {
      model = std::move(**normalised);
    }
    return write(rt_.core(), [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      // A null id keeps the stored one, and a model already stored wins over the reported one. The
      // right-hand sides read the row as it was before the update, so the CASE compares with the
      // old session id. With session s1 and a total of 500 stored, a report of s1 keeps 500, while
      // s2 clears it, and the first cost reported by s2 is then added in full.
      ZEP_TRY(conn.execute(
          "UPDATE threads SET provider_session_id = COALESCE(?2, provider_session_id), model = COALESCE(model, ?3), "
          // Another agent session has a running cost total of its own.
          "provider_cost_total_micros = CASE WHEN ?2 IS NULL OR provider_session_id IS ?2 "
          "THEN provider_cost_total_micros END "
          "WHERE id = ?1",
          {id_, session_id, model}));
      const ThreadStatus status = ZEP_TRY(read_thread_status(conn, id_));
      // Only a thread that is still starting becomes active here. In any other status the id and
      // model are stored and the status is left alone.
      if (status != ThreadStatus::Starting) return {};
      ZEP_TRY(set_thread_status(conn, id_, ThreadStatus::Active, std::nullopt, now_));
      return append_all(batch, status_change_events(handle_.correlation(), EventSource::Provider, status,
                                                    ThreadStatus::Active, std::nullopt));
    });
  }

  Status operator()(const ev::Status& e) {
    if (!agent_may_set(e.status)) {
      core::log::debug(kApplyLogTarget, "thread.status_ignored",
                       {{"thread_id", id_}, {"status", status_variant_name(e.status)}});
      return {};
    }
    // While an approval is open the thread must go on showing the wait, so the reported status is
    // only remembered. A later report replaces an earlier one, and the detail is not kept.
    if (!state_.pending_approvals.empty()) {
      state_.status_after_approvals = e.status;
      return {};
    }
    std::optional<std::string> detail;
    if (e.detail) detail = agent_text(*e.detail, kStatusDetailLimit);
    return rt_.apply_provider_status(handle_.correlation(), e.status, detail);
  }

  Status operator()(const ev::MessageDelta& e) {
    // Without this check a late delta would open a fresh buffer for a message already stored, and
    // the next flush would store its tail as a second row.
    if (was_flushed(state_, e.message_id)) return {};
    auto it = state_.message_buffers.find(e.message_id);
    if (it == state_.message_buffers.end()) {
      // Room is made before the insert, so the map never exceeds kMaxMessageBuffers. The order
      // number given to the new buffer is what later marks it as older or newer than the others.
      if (state_.message_buffers.size() >= kMaxMessageBuffers) drop_oldest_buffer();
      it = state_.message_buffers.emplace(e.message_id, MessageBuffer{{}, state_.next_order++}).first;
    }
    if (it->second.text.size() + e.text.size() <= kMaxMessageBytes) {
      it->second.text += e.text;
    } else {
      it->second.cut = true;
    }
    // Subscribers get the delta as it came, even when the buffer had no room for it. The
    // completion sent at the end carries the text in its stored form.
    rt_.notify_stream_subscribers(id_, providers::ThreadEvent(e));
    return {};
  }

  Status operator()(const ev::MessageCompleted& e) {
    if (was_flushed(state_, e.message_id)) return {};
    MessageBuffer buffered;
    // Extracting the buffer also takes it out of reach of a later flush, which would otherwise
    // store the same message again.
    if (auto node = state_.message_buffers.extract(e.message_id)) buffered = std::move(node.mapped());
    // The completion's own text wins over the collected deltas; the buffer is used only when the
    // agent sent an empty text.
    std::string text = e.text.empty() ? buffered_text(std::move(buffered)) : cap_message_text(e.text);
    if (!is_blank(text)) {
      ZEP_TRY(
          rt_.insert_message(handle_.correlation(), MessageRole::Assistant, text, e.message_id, EventSource::Provider));
    }
    // Sent after the insert has committed, since a failed insert returns above. A blank message
    // gets no row, but its completion is still sent so that subscribers learn that it ended.
    rt_.notify_stream_subscribers(id_, providers::ThreadEvent(ev::MessageCompleted{e.message_id, std::move(text)}));
    return {};
  }

  Status operator()(const ev::ToolRequested& e) {
    const std::string tool = agent_text(e.tool, kToolNameLimit);
    const std::string summary = agent_text(e.summary, kSummaryLimit);
    // Two ids are in play: the agent's tool_call_id keys the open calls in memory, while this new
    // id names the row and is the one that goes into the published events.
    const std::string row_id = core::new_id();
    const bool pending = !state_.pending_approvals.empty();
    ZEP_TRY(write(rt_.core(), [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      ZEP_TRY(conn.execute(kInsertToolCall, {row_id, id_, e.tool_call_id, tool, summary, now_}));
      ZEP_TRY(touch_last_activity(conn, id_, now_));
      // During an approval the activity shows what is being waited for, so the tool's summary must
      // not replace it.
      if (!pending) ZEP_TRY(set_thread_activity(conn, id_, summary, now_));
      ZEP_TRY(batch.append(thread_new_event(handle_.correlation(), EventSource::Provider,
                                            core::events::ToolRequested{id_, row_id, tool, summary})));
      return {};
    }));
    // The call is tracked only once its row is committed; after a failed write, its later events
    // are treated as unknown. A repeated id replaces its entry, so it needs no room and pushes
    // nothing out.
    auto existing = state_.open_tool_calls.find(e.tool_call_id);
    if (existing == state_.open_tool_calls.end() && state_.open_tool_calls.size() >= kMaxOpenToolCalls) {
      drop_oldest_tool_call();
    }
    state_.open_tool_calls[e.tool_call_id] = OpenToolCall{row_id, summary, false, state_.next_order++};
    return {};
  }

  // A tool call the thread doesn't hold: once output was lost, its request is among what couldn't
  // be stored, and every later event of it would say so again.
  void unknown_tool_call() const {
    if (state_.unsaved.error_message) {
      core::log::debug(kApplyLogTarget, "thread.unknown_tool_call", {{"thread_id", id_}});
    } else {
      core::log::warn(kApplyLogTarget, "thread.unknown_tool_call", {{"thread_id", id_}});
    }
  }

  Status operator()(const ev::ToolStarted& e) {
    auto it = state_.open_tool_calls.find(e.tool_call_id);
    if (it == state_.open_tool_calls.end()) {
      unknown_tool_call();
      return {};
    }
    // Marked before the write and not undone if that fails, so ToolCompleted of another call still
    // sees this one as running. The copy below is taken after the mark.
    it->second.started = true;
    const OpenToolCall call = it->second;
    const bool pending = !state_.pending_approvals.empty();
    ZEP_TRY(write(rt_.core(), [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      // A repeated start keeps the first start time through COALESCE, and the status condition
      // stops a late start from reopening a call that has already completed or failed.
      ZEP_TRY(
          conn.execute("UPDATE tool_calls SET status = 'running', started_at = COALESCE(started_at, ?2) "
                       "WHERE id = ?1 AND status IN ('requested', 'running')",
                       {call.tool_call_id, now_}));
      ZEP_TRY(batch.append(thread_new_event(handle_.correlation(), EventSource::Provider,
                                            core::events::ToolStarted{id_, call.tool_call_id})));
      if (pending) return {};
      const ThreadStatus status = ZEP_TRY(read_thread_status(conn, id_));
      // An agent's step does not end a pause. The tool's row and event have been written by now
      // and are committed all the same.
      if (status == ThreadStatus::Paused) return {};
      ZEP_TRY(set_thread_status(conn, id_, ThreadStatus::RunningTool, call.summary, now_));
      return append_all(batch, status_change_events(handle_.correlation(), EventSource::Provider, status,
                                                    ThreadStatus::RunningTool, call.summary));
    }));
    // Done after the commit, so a failed write does not change which status is restored once the
    // approvals are over.
    if (pending) state_.status_after_approvals = ThreadStatus::RunningTool;
    return {};
  }

  Status operator()(const ev::ToolCompleted& e) {
    // The call is taken out first, so that the search below for another running call can't find
    // the one that just ended.
    auto node = state_.open_tool_calls.extract(e.tool_call_id);
    if (!node) {
      unknown_tool_call();
      return {};
    }
    const OpenToolCall call = std::move(node.mapped());
    std::optional<std::string> result;
    if (e.summary) result = agent_text(*e.summary, kSummaryLimit);
    std::optional<std::string> other;
    // Calls that were requested but never started don't count as running. The first started one in
    // map order is taken, which need not be the oldest.
    for (const auto& [agent_id, open] : state_.open_tool_calls) {
      if (open.started) {
        other = open.summary;
        break;
      }
    }
    const bool pending = !state_.pending_approvals.empty();
    ZEP_TRY(write(rt_.core(), [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      ZEP_TRY(
          conn.execute("UPDATE tool_calls SET status = ?2, result_summary = ?3, completed_at = ?4 "
                       "WHERE id = ?1 AND status IN ('requested', 'running')",
                       {call.tool_call_id, e.ok ? "completed" : "failed", result, now_}));
      if (e.ok) {
        ZEP_TRY(batch.append(thread_new_event(handle_.correlation(), EventSource::Provider,
                                              core::events::ToolCompleted{id_, call.tool_call_id})));
      } else {
        // The result goes into the published event only on a failure; for a completed call it is
        // in the row alone.
        ZEP_TRY(batch.append(thread_new_event(handle_.correlation(), EventSource::Provider,
                                              core::events::ToolFailed{id_, call.tool_call_id, result})));
      }
      if (pending) return {};
      // The thread stays as it is while another call runs and only shows that call's summary. With
      // A and B running, the end of A changes the activity to B's summary, and the end of B brings
      // the thread back to active.
      if (other) return set_thread_activity(conn, id_, *other, now_);
      const ThreadStatus status = ZEP_TRY(read_thread_status(conn, id_));
      // Some other status has taken over since the tool started. It is kept, and only the
      // activity, which could still name the finished tool, is cleared.
      if (status != ThreadStatus::RunningTool) {
        ZEP_TRY(conn.execute("UPDATE threads SET current_activity = NULL, last_activity_at = ?2 WHERE id = ?1",
                             {id_, now_}));
        return {};
      }
      ZEP_TRY(set_thread_status(conn, id_, ThreadStatus::Active, std::nullopt, now_));
      return append_all(batch, status_change_events(handle_.correlation(), EventSource::Provider, status,
                                                    ThreadStatus::Active, std::nullopt));
    }));
    // With another call still running, the status remembered so far is left in place; only the end
    // of the last running call turns it into active.
    if (pending && !other) state_.status_after_approvals = ThreadStatus::Active;
    return {};
  }

  Status operator()(const ev::ApprovalRequired& e) {
    permissions::NormalizedAction action = e.action;
    // The thread, workspace and provider are set from the handle, whatever the event carried, so
    // the policy judges the action against the session it really came from. The id and time are
    // only filled in where they are malformed or missing.
    action.thread_id = id_;
    action.workspace_id = handle_.workspace_id();
    action.provider_id = handle_.provider_id();
    if (!core::is_valid_id(action.id)) action.id = core::new_id();
    if (action.requested_at.empty()) action.requested_at = now_;
    action.summary = agent_text(action.summary, kSummaryLimit);

    // The copied pointer keeps the session alive for the answers below, even if the state lets go
    // of it in the meantime.
    const std::shared_ptr<providers::ProviderSession> session = state_.session;
    const ThreadRecord record = ZEP_TRY(rt_.load_record(id_));
    const permissions::PolicyDecision decision = rt_.permissions().evaluate(action, record.permission_mode);
    core::log::info(kApplyLogTarget, "thread.action_evaluated",
                    {{"thread_id", id_}, {"effect", effect_name(decision.effect)}});
    if (decision.effect != permissions::Effect::Ask) {
      // The policy decided by itself: the agent is answered at once, no request is opened and the
      // thread's status does not change. An allowed action is approved for this one time.
      respond_to_agent(*session, e.request_id, id_,
                       decision.effect == permissions::Effect::Allow ? core::ApprovalDecision::ApproveOnce
                                                                     : core::ApprovalDecision::Deny);
      return {};
    }
    const std::string summary = action.summary;
    auto opened = rt_.permissions().open_request(std::move(action), record.permission_mode, decision);
    if (!opened) {
      core::log::error(kApplyLogTarget, "thread.approval_open_failed", {{"thread_id", id_}, {"error", opened.error()}});
      // Denied because no request exists that a user could decide, and the agent would otherwise
      // wait for an answer that never comes.
      respond_to_agent(*session, e.request_id, id_, core::ApprovalDecision::Deny);
      return {};
    }
    // Only the first open approval notes the status to return to. By the second the thread already
    // shows WaitingForPermission, and noting again would lose what the agent was doing, for
    // example running a tool. A status the agent may not set is replaced by active.
    if (state_.pending_approvals.empty()) {
      const ThreadRecord current = ZEP_TRY(rt_.load_record(id_));
      state_.status_after_approvals = agent_may_set(current.status) ? current.status : ThreadStatus::Active;
    }
    // Keyed by the permission engine's id, under which the decision arrives; the agent's own
    // request id is kept inside for the answer to it. Adding it before the count is taken makes
    // the stored number include this request.
    state_.pending_approvals[opened->id] = PendingApproval{e.request_id, summary};
    const std::string activity = "Waiting for approval: " + summary;
    const std::size_t count = state_.pending_approvals.size();
    Status recorded = write(rt_.core(), [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      ZEP_TRY(set_pending_approvals(conn, id_, count));
      const ThreadStatus previous =
          ZEP_TRY(set_thread_status(conn, id_, ThreadStatus::WaitingForPermission, activity, now_));
      return append_all(batch, status_change_events(handle_.correlation(), EventSource::Core, previous,
                                                    ThreadStatus::WaitingForPermission, activity));
    });
    // A wait that could not be recorded is not routed: the request stays open with the permission
    // engine and tracked here, and ends with the session.
    if (!recorded) return recorded;
    // Routing can hand back a decision straight away. It is then applied here, after the wait was
    // recorded, so the status changes still appear in order.
    if (auto early = rt_.approvals().route(opened->id, id_)) {
      return rt_.handle_approval_resolved(handle_, state_, opened->id, *early);
    }
    return {};
  }

  Status operator()(const ev::FileChanged& e) {
    // A path that can't be stored relative to the rules of the working directory drops the whole
    // event: no row, no published event, only the warning.
    auto stored = stored_file_path(state_.cwd, e.path);
    if (!stored) {
      core::log::warn(kApplyLogTarget, "thread.file_path_rejected", {{"thread_id", id_}});
      return {};
    }
    // Redacted before use, so that the row and the published event hold the same text.
    const std::string path = core::redact(std::move(*stored));
    const std::string_view change = core::enum_name(e.change);
    return write(rt_.core(), [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      // There is one row per thread and path, and the latest change wins: a file created and then
      // modified is listed as modified, with the later time. The published events still show both
      // changes.
      ZEP_TRY(
          conn.execute("INSERT INTO thread_files (thread_id, path, change, changed_at) VALUES (?1, ?2, ?3, ?4) "
                       "ON CONFLICT (thread_id, path) DO UPDATE SET change = excluded.change, "
                       "changed_at = excluded.changed_at",
                       {id_, path, change, now_}));
      ZEP_TRY(touch_last_activity(conn, id_, now_));
      core::events::EventPayload payload = [&]() -> core::events::EventPayload {
        switch (e.change) {
          case providers::FileChangeKind::Created:
            return core::events::FileCreated{id_, path};
          case providers::FileChangeKind::Deleted:
            return core::events::FileDeleted{id_, path};
          case providers::FileChangeKind::Modified:
            break;
        }
        return core::events::FileModified{id_, path};
      }();
      ZEP_TRY(batch.append(thread_new_event(handle_.correlation(), EventSource::Provider, std::move(payload))));
      return {};
    });
  }

  Status operator()(const ev::Usage& e) {
    // The agent reports its cost as the running total of its session, which goes on across
    // resumes: a turn adds what the total grew by since the last total stored for that session,
    // never a negative amount.
    const std::int64_t input = clamp_count(e.usage.input_tokens);
    const std::int64_t output = clamp_count(e.usage.output_tokens);
    std::optional<std::int64_t> total;
    // Unlike the token counts, a missing cost stays null and does not become 0, which lets the SQL
    // skip the cost altogether.
    if (e.usage.cost_usd_micros) total = clamp_count(e.usage.cost_usd_micros);
    return write(rt_.core(), [&](EventBatch& batch) -> Status {
      // Sums saturate at the largest value the columns hold.
      ZEP_TRY(batch.connection().execute(
          "UPDATE threads SET "
          "input_tokens = CASE WHEN input_tokens > 9223372036854775807 - ?2 THEN 9223372036854775807 "
          "ELSE input_tokens + ?2 END, "
          "output_tokens = CASE WHEN output_tokens > 9223372036854775807 - ?3 THEN 9223372036854775807 "
          "ELSE output_tokens + ?3 END, "
          "cost_usd_micros = CASE WHEN ?4 IS NULL OR ?4 <= COALESCE(provider_cost_total_micros, 0) "
          "THEN cost_usd_micros "
          "WHEN cost_usd_micros > 9223372036854775807 - (?4 - COALESCE(provider_cost_total_micros, 0)) "
          "THEN 9223372036854775807 "
          "ELSE cost_usd_micros + (?4 - COALESCE(provider_cost_total_micros, 0)) END, "
          "provider_cost_total_micros = MAX(COALESCE(?4, 0), COALESCE(provider_cost_total_micros, 0)) "
          "WHERE id = ?1",
          {id_, input, output, total}));
      return {};
    });
  }

  Status operator()(const ev::TurnCompleted& e) {
    // Messages whose completion never came are stored first, so the thread does not go idle while
    // their text exists only in memory.
    ZEP_TRY(rt_.flush_message_buffers(handle_, state_));
    if (!state_.pending_approvals.empty()) {
      state_.status_after_approvals = ThreadStatus::Idle;
      return {};
    }
    // A turn that failed goes idle too, but leaves the stored error in place.
    if (!e.ok) return rt_.apply_provider_status(handle_.correlation(), ThreadStatus::Idle, std::nullopt);
    // A turn that went well shows that the conversation recovered from an earlier error; output
    // that couldn't be saved stays lost, so that error stays.
    return write(rt_.core(), [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      // IS NOT also matches a null code, which a plain inequality would not. The update comes
      // before the pause check, so a paused thread loses its old error as well.
      ZEP_TRY(conn.execute(
          "UPDATE threads SET error_code = NULL, error_message = NULL WHERE id = ?1 AND error_code IS NOT ?2",
          {id_, kEventsNotSavedCode}));
      const ThreadStatus previous = ZEP_TRY(read_thread_status(conn, id_));
      if (previous == ThreadStatus::Paused) return {};
      ZEP_TRY(set_thread_status(conn, id_, ThreadStatus::Idle, std::nullopt, now_));
      return append_all(batch, status_change_events(handle_.correlation(), EventSource::Provider, previous,
                                                    ThreadStatus::Idle, std::nullopt));
    });
  }

  Status operator()(const ev::Error& e) {
    // The agent did not confirm an interrupt and its session was ended: the user interrupted it,
    // so the thread ends interrupted, never completed or failed by the exit that follows.
    if (e.code == providers::event::kInterruptUnconfirmedCode) {
      return rt_.end_session(handle_, state_, session_end::Stopped{std::string(kInterruptedByYou)});
    }
    const std::string code = checked_error_code(e.code);
    const std::string message = agent_text(e.message, kErrorMessageLimit);
    if (!e.recoverable) return rt_.end_session(handle_, state_, session_end::Failed{code, message});
    // A recoverable error leaves the session running and the thread's status untouched; only the
    // error is stored and published.
    return write(rt_.core(), [&](EventBatch& batch) -> Status {
      ZEP_TRY(store_thread_error_keeping_lost_output(batch.connection(), id_, code, message));
      ZEP_TRY(batch.append(thread_new_event(handle_.correlation(), EventSource::Provider,
                                            core::events::ProviderError{handle_.provider_id(), code, message})));
      return {};
    });
  }

  Status operator()(const ev::Exited& e) { return rt_.end_session(handle_, state_, session_end::Exited{e.exit_code}); }

 private:
  void drop_oldest_buffer() {
    // The map must not be empty, as erasing the end iterator is undefined; the caller gets here
    // only with a full map. The dropped buffer's text is not stored.
    auto oldest = std::min_element(state_.message_buffers.begin(), state_.message_buffers.end(),
                                   [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; });
    state_.message_buffers.erase(oldest);
    core::log::warn(kApplyLogTarget, "thread.message_buffer_dropped", {{"thread_id", id_}});
  }

  // Only the tracking in memory goes. The row stays in the table with its last status, and later
  // events for this call are handled as unknown.
  void drop_oldest_tool_call() {
    auto oldest = std::min_element(state_.open_tool_calls.begin(), state_.open_tool_calls.end(),
                                   [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; });
    state_.open_tool_calls.erase(oldest);
    core::log::warn(kApplyLogTarget, "thread.tool_call_dropped", {{"thread_id", id_}});
  }

  ThreadRuntime& rt_;
  ThreadHandle& handle_;
  ThreadHandleState& state_;
  const std::string& id_;
  std::string now_;
};

Status ThreadRuntime::apply_thread_event(ThreadHandle& handle, ThreadHandleState& state,
                                         const providers::ThreadEvent& event) {
  // The overload is picked by the kind the event holds, and a kind without one fails to compile.
  // The caller must hold the handle's lock, under which the state is read and changed.
  return std::visit(Applier(*this, handle, state), event.kind);
}

namespace {

// The status the event sets when it is applied to a thread in this state, for an event whose write
// fails; none for an event that sets none (or only the status kept for after the approvals).
std::optional<StatusChange> status_set_by(const providers::ThreadEvent& event, const ThreadHandleState& state) {
  // While approvals are open, events change only the status kept for afterwards, so there is
  // nothing to write again later.
  if (!state.pending_approvals.empty()) return std::nullopt;
  if (const auto* e = event.get_if<ev::Status>()) {
    if (!agent_may_set(e->status)) return std::nullopt;
    std::optional<std::string> detail;
    if (e->detail) detail = agent_text(*e->detail, kStatusDetailLimit);
    return StatusChange{e->status, std::move(detail)};
  }
  if (const auto* e = event.get_if<ev::ToolStarted>()) {
    auto call = state.open_tool_calls.find(e->tool_call_id);
    if (call == state.open_tool_calls.end()) return std::nullopt;
    return StatusChange{ThreadStatus::RunningTool, call->second.summary};
  }
  if (event.get_if<ev::ToolCompleted>() != nullptr) return StatusChange{ThreadStatus::Active, std::nullopt};
  if (event.get_if<ev::TurnCompleted>() != nullptr) return StatusChange{ThreadStatus::Idle, std::nullopt};
  return std::nullopt;
}

}  // namespace

void ThreadRuntime::apply_or_keep(ThreadHandle& handle, ThreadHandleState& state, const providers::ThreadEvent& event) {
  // The number changes when the session ends, so comparing it after a write shows whether the
  // state still belongs to the session this event came from.
  const std::uint64_t generation = state.generation;
  if (!state.unsaved.empty() && !state.unsaved.refused_for_good) {
    auto recorded = record_unsaved(handle, state);
    if (!recorded) note_write_failure(handle, state, recorded.error(), "thread.unsaved_record_failed");
    // A stop ended the session while the worker let it go first: the event is left with the rest
    // of the session's queue, and what was kept stays kept for the session's end.
    if (state.generation != generation) return;
    // The event's own output must not be stored before the kept text: after the worker's wait for
    // the database, that text is lost and the thread says so.
    if (!recorded) lose_kept_messages(handle, state, recorded.error());
  }
  // Worked out before the event is applied, because applying it changes the state that is read
  // here, such as the open tool calls.
  std::optional<StatusChange> sets = status_set_by(event, state);
  detail::WriteRules* rules = detail::write_rules();
  // Cleared so that a set flag after the call can only come from this event's write and not from
  // an earlier one.
  if (rules != nullptr) rules->ended_while_away = false;
  auto applied = apply_thread_event(handle, state, event);
  if (applied) {
    if (sets) {
      // A newer status is now in the database. Writing the kept one later would set the thread
      // back.
      state.unsaved.status.reset();
      interrupt_status_past(handle);
    }
    return;
  }
  note_write_failure(handle, state, applied.error(), "thread.event_failed");
  // A session that ended meanwhile kept what its end lost, and its end, for the record; unless a
  // stop ended it while the event's write waited for the database, which lost the event.
  if (state.generation != generation) {
    if (rules != nullptr && rules->ended_while_away) (void)keep_unsaved(handle, state, applied.error());
    return;
  }
  // The status is kept only for a failed write. For any other failure keep_unsaved returns false
  // and the thread stays as it was.
  if (keep_unsaved(handle, state, applied.error()) && sets) {
    state.unsaved.status = std::move(sets);
    interrupt_status_past(handle);
  }
}

void ThreadRuntime::note_write_failure(ThreadHandle& handle, ThreadHandleState& state, const core::ZepError& error,
                                       std::string_view event) {
  const detail::WriteFailure failure = detail::classify_write_failure(error);
  const bool for_good = failure == detail::WriteFailure::ReadOnly || failure == detail::WriteFailure::Database;
  // Once the thread has lost output, the failures that follow add nothing to the log until one
  // shows the database refuses writes for good.
  const bool news = failure == detail::WriteFailure::NotAWrite ||
                    (for_good ? !state.unsaved.refused_for_good : !state.unsaved.error_message);
  // Set only after the decision above, which would otherwise take the first refusal for a repeated
  // one.
  if (for_good) state.unsaved.refused_for_good = true;
  const std::string text = error.full_text();
  if (news) {
    core::log::error(kApplyLogTarget, event, {{"thread_id", handle.thread_id()}, {"error", text}});
  } else {
    core::log::debug(kApplyLogTarget, event, {{"thread_id", handle.thread_id()}, {"error", text}});
  }
}

// Returns whether the error was a failed write and so has been dealt with. With output_lost false
// it notes no new loss by itself, but a refusal for good still gives up the kept messages, which
// does.
bool ThreadRuntime::keep_unsaved(ThreadHandle& handle, ThreadHandleState& state, const core::ZepError& error,
                                 bool output_lost) {
  const detail::WriteFailure failure = detail::classify_write_failure(error);
  if (failure == detail::WriteFailure::NotAWrite) return false;
  if (failure == detail::WriteFailure::ReadOnly || failure == detail::WriteFailure::Database) {
    state.unsaved.refused_for_good = true;
  }
  // Text kept for later is lost all the same when nothing will be written again.
  if (state.unsaved.refused_for_good) lose_kept_messages(handle, state, error);
  // The first loss sets the message and later ones leave it. The counter is raised last, so
  // whoever reads its new value with acquire order also sees what was set before it.
  if (output_lost && !state.unsaved.error_message) {
    state.unsaved.error_message = detail::unsaved_output_message(state.provider_name, failure);
    handle.set_unsaved_error(state.unsaved.error_message);
    unsaved_generation_.fetch_add(1, std::memory_order_release);
  }
  return true;
}

Status ThreadRuntime::record_unsaved(ThreadHandle& handle, ThreadHandleState& state) {
  UnsavedWrites& unsaved = state.unsaved;
  const std::string& id = handle.thread_id();
  const auto& correlation = handle.correlation();
  // The order is messages, then status and error, then the session's end. Each part is cleared
  // only after its own commit, so when one fails, the next try starts there and does not repeat
  // what is already stored.
  ZEP_TRY(store_kept_messages(handle, state));
  if (unsaved.status || unsaved.error_message) {
    const std::string now = core::now_timestamp();
    ZEP_TRY(write(*core_, [&](EventBatch& batch) -> Status {
      auto& conn = batch.connection();
      if (unsaved.status) {
        const ThreadStatus previous = ZEP_TRY(read_thread_status(conn, id));
        // A kept status is old by now: a thread paused or ended since then keeps its status, and
        // the kept one is dropped below.
        if (previous != ThreadStatus::Paused && !is_final(previous)) {
          const std::optional<std::string_view> detail = unsaved.status->detail;
          ZEP_TRY(set_thread_status(conn, id, unsaved.status->status, detail, now));
          ZEP_TRY(append_all(
              batch, status_change_events(correlation, EventSource::Core, previous, unsaved.status->status, detail)));
        }
      }
      if (unsaved.error_message) ZEP_TRY(record_lost_output(batch, correlation, id, *unsaved.error_message));
      return {};
    }));
    if (unsaved.error_message) {
      core::log::warn(kApplyLogTarget, "thread.unsaved_output_recorded", {{"thread_id", id}});
    }
    // Read before the resets, as the counter must be raised only if there was an error to clear.
    const bool had_error = unsaved.error_message.has_value();
    if (unsaved.status) interrupt_status_past(handle);
    unsaved.status.reset();
    unsaved.error_message.reset();
    handle.set_unsaved_error(std::nullopt);
    if (had_error) unsaved_generation_.fetch_add(1, std::memory_order_release);
  }
  if (unsaved.end) {
    const ThreadStatus status = ZEP_TRY(record_session_end(handle, *unsaved.end, unsaved.end_had_pending));
    unsaved.end.reset();
    if (handle.unsaved_stop()) {
      handle.set_unsaved_stop(std::nullopt);
      unsaved_generation_.fetch_add(1, std::memory_order_release);
    }
    // The permission engine is told only after the end is in the database; if that write fails,
    // the return above leaves this for the next try.
    permissions_->thread_stopped(id);
    core::log::info(kApplyLogTarget, "thread.session_ended",
                    {{"thread_id", id}, {"status", status_variant_name(status)}});
  }
  return {};
}

Status ThreadRuntime::record_lost_output(EventBatch& batch, const core::events::EventCorrelation& correlation,
                                         std::string_view thread_id, std::string_view message) {
  // The error on the row and the event announcing it share the caller's transaction, so neither is
  // stored without the other.
  ZEP_TRY(store_thread_error(batch.connection(), thread_id, kEventsNotSavedCode, message));
  return batch.append(thread_new_event(
      correlation, EventSource::Core,
      core::events::ThreadFailed{std::string(thread_id), std::string(kEventsNotSavedCode), std::string(message)}));
}

// Works inside the caller's transaction, so that several messages can be stored together or not at
// all. The event names the message and its role but not its content, which has to be read from the
// row.
Status ThreadRuntime::insert_message_in(EventBatch& batch, const core::events::EventCorrelation& correlation,
                                        MessageRole role, std::string_view content,
                                        std::optional<std::string_view> provider_message_id, EventSource source,
                                        const std::string& now) {
  const std::string message_id = core::new_id();
  const std::string thread_id = correlation.thread_id.value_or("");
  auto& conn = batch.connection();
  ZEP_TRY(
      conn.execute(kInsertMessage, {message_id, thread_id, core::enum_name(role), content, provider_message_id, now}));
  ZEP_TRY(touch_last_activity(conn, thread_id, now));
  return batch.append(thread_new_event(correlation, source, core::events::AgentMessage{thread_id, message_id, role}));
}

Status ThreadRuntime::insert_message(const core::events::EventCorrelation& correlation, MessageRole role,
                                     std::string_view content, std::optional<std::string_view> provider_message_id,
                                     EventSource source) {
  const std::string now = core::now_timestamp();
  return write(*core_, [&](EventBatch& batch) -> Status {
    return insert_message_in(batch, correlation, role, content, provider_message_id, source, now);
  });
}

Status ThreadRuntime::store_kept_messages(ThreadHandle& handle, ThreadHandleState& state) {
  auto& kept = state.unsaved.messages;
  if (kept.empty()) return {};
  const std::string now = core::now_timestamp();
  // All kept messages go into one transaction, and the list is cleared only after it. If the third
  // of three fails, none is stored, and a retry can't store the first two twice.
  auto stored = write(*core_, [&](EventBatch& batch) -> Status {
    for (const auto& [message_id, text] : kept) {
      ZEP_TRY(insert_message_in(batch, handle.correlation(), MessageRole::Assistant, text, message_id,
                                EventSource::Provider, now));
    }
    return {};
  });
  if (!stored) {
    // A database that refuses writes for good will take none of it: the thread shows the loss.
    (void)keep_unsaved(handle, state, stored.error(), false);
    return stored;
  }
  kept.clear();
  core::log::info(kApplyLogTarget, "thread.kept_text_stored", {{"thread_id", handle.thread_id()}});
  return {};
}

void ThreadRuntime::lose_kept_messages(ThreadHandle& handle, ThreadHandleState& state, const core::ZepError& error) {
  // Without kept text there is no loss to report, so calling this for each refused write raises no
  // false error.
  if (state.unsaved.messages.empty()) return;
  state.unsaved.messages.clear();
  core::log::error(kApplyLogTarget, "thread.kept_text_lost",
                   {{"thread_id", handle.thread_id()}, {"error", error.full_text()}});
  if (state.unsaved.error_message) return;
  state.unsaved.error_message =
      detail::unsaved_output_message(state.provider_name, detail::classify_write_failure(error));
  handle.set_unsaved_error(state.unsaved.error_message);
  unsaved_generation_.fetch_add(1, std::memory_order_release);
}

Status ThreadRuntime::apply_provider_status(const core::events::EventCorrelation& correlation, ThreadStatus status,
                                            std::optional<std::string_view> detail) {
  const std::string now = core::now_timestamp();
  const std::string thread_id = correlation.thread_id.value_or("");
  bool quiet = false;
  ZEP_TRY(write(*core_, [&](EventBatch& batch) -> Status {
    auto& conn = batch.connection();
    const ThreadStatus previous = ZEP_TRY(read_thread_status(conn, thread_id));
    if (previous == ThreadStatus::Paused) return {};
    // True when the status stays the same but the activity text changes. It has to be read before
    // the update, after which the two would no longer differ. It is noted only once the
    // transaction has committed.
    quiet = previous == status && ZEP_TRY(activity_differs(conn, thread_id, detail));
    ZEP_TRY(set_thread_status(conn, thread_id, status, detail, now));
    return append_all(batch, status_change_events(correlation, EventSource::Provider, previous, status, detail));
  }));
  if (quiet) quiet_changes_.note(thread_id);
  return {};
}

Status ThreadRuntime::flush_message_buffers(ThreadHandle& handle, ThreadHandleState& state, bool remember) {
  for (auto& [message_id, text] : take_buffered_texts(state, remember)) {
    if (!is_blank(text)) {
      ZEP_TRY(insert_message(handle.correlation(), MessageRole::Assistant, text, message_id, EventSource::Provider));
    }
    // Sent after the insert, whose text is moved into the event only now. A failed insert returns
    // before this, whereas store_or_keep_message_buffers still notifies.
    notify_stream_subscribers(handle.thread_id(),
                              providers::ThreadEvent(ev::MessageCompleted{message_id, std::move(text)}));
  }
  return {};
}

core::Result<bool> ThreadRuntime::store_or_keep_message_buffers(ThreadHandle& handle, ThreadHandleState& state,
                                                                bool remember) {
  bool kept = false;
  // Turns a failed write into "kept" and lets the caller go on; an error that is not a write
  // failure is passed up. Output counts as lost only when the database refuses for good, since
  // otherwise the text waits in memory.
  const auto refused = [&](const core::ZepError& error) -> Status {
    const detail::WriteFailure failure = detail::classify_write_failure(error);
    const bool for_good = state.unsaved.refused_for_good || failure == detail::WriteFailure::ReadOnly ||
                          failure == detail::WriteFailure::Database;
    // Nothing is kept for a database that refuses writes for good: the thread shows the loss.
    if (!keep_unsaved(handle, state, error, for_good)) return core::fail(error);
    kept = true;
    return {};
  };
  // Text kept earlier goes in first. If it is refused again, the buffers below are queued behind
  // it, which holds the messages in order.
  if (!state.unsaved.messages.empty() && !state.unsaved.refused_for_good) {
    if (auto stored = store_kept_messages(handle, state); !stored) ZEP_TRY(refused(stored.error()));
  }
  for (auto& [message_id, text] : take_buffered_texts(state, remember)) {
    if (!is_blank(text)) {
      // After one refusal no further insert is tried. With texts a, b and c, where b is refused, a
      // is stored and both b and c are kept. The id and text are copied into the list because the
      // event below takes the text.
      if (!kept) {
        if (auto stored =
                insert_message(handle.correlation(), MessageRole::Assistant, text, message_id, EventSource::Provider);
            !stored) {
          ZEP_TRY(refused(stored.error()));
        }
      }
      if (kept && !state.unsaved.refused_for_good) state.unsaved.messages.emplace_back(message_id, text);
    }
    notify_stream_subscribers(handle.thread_id(),
                              providers::ThreadEvent(ev::MessageCompleted{message_id, std::move(text)}));
  }
  return kept;
}

std::uint64_t ThreadRuntime::add_stream_subscriber(const std::string& thread_id, StreamSubscriber subscriber) {
  std::lock_guard lock(stream_mutex_);
  const std::uint64_t id = next_subscriber_++;
  subscribers_[thread_id].emplace_back(id, std::move(subscriber));
  return id;
}

std::uint64_t ThreadRuntime::open_stream(const std::string& thread_id, const StreamSubscriber& subscriber) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(stream_mutex_);
    // The id is drawn before the replay and from the same counter as add_stream_subscriber, so
    // there is one to return even when the subscriber drops out during the replay.
    id = next_subscriber_++;
  }
  const auto add = [&] {
    std::lock_guard lock(stream_mutex_);
    subscribers_[thread_id].emplace_back(id, subscriber);
  };
  const std::shared_ptr<ThreadHandle> handle = find_handle(thread_id);
  // Without a handle there is no buffered text to replay; the subscriber is registered and simply
  // waits for later events.
  if (!handle) {
    add();
    return id;
  }
  // The worker applies and forwards under this lock: nothing falls between replay and registration.
  auto guard = handle->lock();
  for (const auto& [message_id, buffer] : handle->state().message_buffers) {
    // Each message's text so far comes as one delta. A false result means that the subscriber is
    // gone: it is never registered, and unsubscribing with the returned id finds nothing. The
    // stream lock is not held here; it is taken inside the handle's lock, as when the worker
    // notifies.
    if (!subscriber(providers::ThreadEvent(providers::event::MessageDelta{message_id, buffer.text}))) return id;
  }
  add();
  return id;
}

void ThreadRuntime::unsubscribe(std::uint64_t subscriber_id) {
  std::lock_guard lock(stream_mutex_);
  // The id does not say which thread it belongs to, so the lists of all threads are searched. A
  // list left empty is erased, and the iterator that erase returns keeps the loop valid.
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    std::erase_if(it->second, [&](const auto& entry) { return entry.first == subscriber_id; });
    it = it->second.empty() ? subscribers_.erase(it) : std::next(it);
  }
}

void ThreadRuntime::notify_stream_subscribers(const std::string& thread_id, const providers::ThreadEvent& event) {
  std::lock_guard lock(stream_mutex_);
  auto it = subscribers_.find(thread_id);
  if (it == subscribers_.end()) return;
  // Each subscriber is called once, and a false result removes it. The calls run under the stream
  // lock, so a subscriber must return quickly and must not add or remove subscribers from inside
  // the call.
  std::erase_if(it->second, [&](const auto& entry) { return !entry.second(event); });
  if (it->second.empty()) subscribers_.erase(it);
}

}  // namespace zephalt::threads
