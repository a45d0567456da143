/*
 * Carries out the commands a user gives on threads: create, message, resume, interrupt, stop,
 * rename, archive, read and stream. A command that takes a thread id checks it first, then loads
 * the record or finds the live handle, and makes its change through runtime steps or a batch
 * write. Sending, resuming and archiving hold the handle lock from the session check to the
 * change; interrupting asks the agent without that lock and takes it only to record the outcome.
 * Commands that change a thread answer with a view taken after the change.
 */
#include "zephalt/threads/commands.hpp"

#include <algorithm>
#include <utility>

#include "runtime_steps.hpp"
#include "writing.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/base/log.hpp"
#include "zephalt/base/time.hpp"
#include "zephalt/base/utf8.hpp"
#include "zephalt/threads/naming.hpp"
#include "zephalt/threads/rows.hpp"
#include "zephalt/threads/text.hpp"
#include "zephalt/threads/validate.hpp"

namespace zephalt::threads {

using core::ErrorKind;
using core::Result;
using core::Status;
using core::ZepError;
using core::events::EventBatch;
using core::events::EventSource;
using detail::append_all;
using detail::write;

namespace {

constexpr std::string_view kCommandsLogTarget = "zephalt_threads::runtime";

ZepError invalid_model() { return ZepError(ErrorKind::Validation, "invalid_model", "That model name isn't valid."); }

// Only ASCII passes, so the byte length that validate_model tests is also the character count of
// any name it accepts.
bool model_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-./:@[]_").find(c) != std::string_view::npos;
}

// Decides for interrupt_thread whether there is a turn to cut short. Waiting for a permission
// counts as work, so a turn held up by a question can still be interrupted.
bool is_working(ThreadStatus status) {
  return status == ThreadStatus::Starting || is_agent_step(status) || status == ThreadStatus::WaitingForPermission ||
         status == ThreadStatus::Recovering;
}

// Both ends of the range are allowed. Zero is refused rather than read as "no limit".
Status validate_page_size(std::uint32_t limit) {
  if (limit >= 1 && limit <= kMaxPageSize) return {};
  return core::fail(ZepError(ErrorKind::Validation, "invalid_page_size",
                             "Page size must be between 1 and " + std::to_string(kMaxPageSize) + "."));
}

}  // namespace

// ---- checks ----

Status validate_provider_id(std::string_view id) {
  // The empty test comes first because front and back on an empty view are undefined. Hyphens may
  // stand inside but not at either end: "a-1" passes, "-a" and "a-" don't, and neither does a
  // capital letter.
  const bool valid = !id.empty() && id.size() <= kProviderIdMaxChars && id.front() != '-' && id.back() != '-' &&
                     std::all_of(id.begin(), id.end(),
                                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  if (valid) return {};
  return core::fail(ZepError(ErrorKind::Validation, "invalid_provider", "That provider reference isn't valid."));
}

Result<std::optional<std::string>> validate_model(std::optional<std::string_view> model) {
  // No model and a blank one both give an empty optional, which is a success: create_thread then
  // skips its check against the provider's list. Otherwise the trimmed text is what gets measured
  // and returned, so " m1 " becomes "m1".
  if (!model) return std::optional<std::string>();
  std::string trimmed = trim_white_space(*model);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.size() > kModelMaxChars || !std::all_of(trimmed.begin(), trimmed.end(), model_char)) {
    return core::fail(invalid_model());
  }
  return std::optional<std::string>(std::move(trimmed));
}

// Modes other than these two pass. thread_options and its JSON offer the user matching choices, so
// a change here belongs there as well.
Status validate_create_mode(PermissionMode mode) {
  if (mode == PermissionMode::Bypass) {
    return core::fail(ZepError(ErrorKind::Validation, "bypass_not_allowed_at_create",
                               "Bypass can't be chosen when creating a thread. Create it in Approve or Auto, then "
                               "change the mode on the thread."));
  }
  if (mode == PermissionMode::Custom) {
    return core::fail(ZepError(ErrorKind::Validation, "custom_not_allowed_at_create",
                               "Custom permission profiles aren't available when creating a thread yet."));
  }
  return {};
}

// ---- creation ----

Result<ThreadView> create_thread(ThreadRuntime& runtime, const CreateThreadRequest& request) {
  // The checks on the request, the provider and the workspace all come before the first write, so
  // a refused request leaves no thread behind.
  const std::string prompt = ZEP_TRY(validate_prompt(request.prompt));
  std::string name;
  // A blank name counts as none and one is made from the prompt. A name with text in it must pass
  // validation; it doesn't fall back to the prompt.
  if (request.name && !is_blank(*request.name)) {
    name = ZEP_TRY(validate_thread_name(*request.name));
  } else {
    name = name_from_prompt(prompt);
  }
  ZEP_TRY(validate_provider_id(request.provider_id));
  ZEP_TRY(validate_workspace_id(request.workspace_id));
  const std::optional<std::string> model =
      ZEP_TRY(validate_model(request.model ? std::optional<std::string_view>(*request.model) : std::nullopt));
  ZEP_TRY(validate_create_mode(request.permission_mode));

  const ProviderEntry entry =
      ZEP_TRY(require_provider_entry(runtime.providers().entry(request.provider_id), request.provider_id));
  const std::string provider_name = entry.provider->display_name();
  if (model) {
    const providers::ProviderCapabilities capabilities = entry.provider->capabilities();
    // A provider that lists no models gives nothing to compare with, so any well-formed name is
    // let through. With a list, the name must be on it.
    if (!capabilities.models.empty() && !model_offered(capabilities.models, *model)) {
      return core::fail(
          ZepError(ErrorKind::Validation, "invalid_model", "That model isn't available for " + provider_name + "."));
    }
  }
  const WorkspaceRef workspace = ZEP_TRY(runtime.workspaces().thread_workspace(request.workspace_id));

  NewThread thread;
  thread.id = core::new_id();
  thread.name = std::move(name);
  thread.provider_id = request.provider_id;
  thread.provider_name = provider_name;
  thread.model = model;
  thread.account_label = entry.account_label;
  thread.workspace_id = workspace.id;
  thread.workspace_name = workspace.name;
  // File paths can hold bytes that aren't valid UTF-8, so the text kept for the thread is
  // converted first.
  thread.cwd = core::to_valid_utf8(workspace.root.string());
  thread.permission_mode = request.permission_mode;
  thread.created_at = core::now_timestamp();
  ZEP_TRY(RuntimeSteps::create(runtime, thread));
  core::log::info(kCommandsLogTarget, "thread.created",
                  {{"thread_id", thread.id}, {"provider_id", thread.provider_id}});

  // The start works from the stored row, not from the values gathered above. A new thread has no
  // earlier session to pick up, hence the empty optionals, and the prompt goes in as its first
  // message. If the start fails, its error is returned after the thread has been created.
  const ThreadRecord record = ZEP_TRY(runtime.load_record(thread.id));
  ZEP_TRY(RuntimeSteps::start(runtime, record, entry, std::nullopt, prompt, std::nullopt));
  return RuntimeSteps::thread_view(runtime, thread.id);
}

// ---- control ----

Result<ThreadView> send_message(ThreadRuntime& runtime, std::string_view thread_id, std::string_view text) {
  ZEP_TRY(validate_thread_id(thread_id));
  const std::string prompt = ZEP_TRY(validate_prompt(text));
  const ThreadRecord record = ZEP_TRY(runtime.load_record(thread_id));
  // Tested before the handle, so an archived thread is reported as archived and not merely as not
  // running.
  if (record.archived_at) return core::fail(thread_archived_error());
  auto handle = runtime.find_handle(thread_id);
  if (!handle) return core::fail(thread_not_running_error());
  {
    auto guard = handle->lock();
    auto& state = handle->state();
    // A handle can be there without a session, so finding one doesn't prove that an agent runs.
    // The lock stays held through the send, so a resume or an archive can't come between this test
    // and the message.
    if (!state.session) return core::fail(thread_not_running_error());
    if (!state.pending_approvals.empty()) {
      return core::fail(
          ZepError(ErrorKind::Validation, "thread_waiting_for_permission",
                   "This thread is waiting for a permission decision. Answer it or interrupt the turn first."));
    }
    ZEP_TRY(RuntimeSteps::send(runtime, *handle, state, prompt));
  }
  return RuntimeSteps::thread_view(runtime, thread_id);
}

Result<ThreadView> resume_thread(ThreadRuntime& runtime, std::string_view thread_id,
                                 std::optional<std::string_view> text) {
  ZEP_TRY(validate_thread_id(thread_id));
  std::optional<std::string> message;
  // Blank text counts as no message here, while send_message hands it to validation: a thread can
  // be resumed without saying anything.
  if (text && !is_blank(*text)) message = ZEP_TRY(validate_prompt(*text));
  // This first read gives handle_for its record and turns archived threads away early. It settles
  // nothing, because an archive may finish before the lock is taken; the read under the lock
  // decides.
  const ThreadRecord first = ZEP_TRY(runtime.load_record(thread_id));
  if (first.archived_at) return core::fail(thread_archived_error());

  // The live-session check, the resume update and the start hold one handle lock, so a second
  // resume or an archive waits and then sees what this one did.
  const std::shared_ptr<ThreadHandle> handle = RuntimeSteps::handle_for(runtime, first);
  {
    auto guard = handle->lock();
    ThreadHandleState& state = handle->state();
    const ThreadRecord record = ZEP_TRY(runtime.load_record(thread_id));
    if (record.archived_at) return core::fail(thread_archived_error());
    if (state.session) {
      // A live session can be taken up again only from Paused. The agent is still there, so none
      // is started: the thread goes to Idle, and only then is the message sent, if there is one.
      if (record.status != ThreadStatus::Paused) return core::fail(thread_already_running_error());
      ZEP_TRY(RuntimeSteps::set_status(runtime, handle->correlation(), ThreadStatus::Idle, std::nullopt));
      if (message) ZEP_TRY(RuntimeSteps::send(runtime, *handle, state, *message));
    } else {
      const ProviderEntry entry =
          ZEP_TRY(require_provider_entry(runtime.providers().entry(record.provider_id), record.provider_name));
      // The folder comes from the workspace as it is now, not from the record, so the new session
      // starts in the current one.
      const WorkspaceRef workspace = ZEP_TRY(runtime.workspaces().thread_workspace(record.workspace_id));
      const std::string cwd = core::to_valid_utf8(workspace.root.string());
      std::optional<std::string> resume_id;
      // The stored session id is used only when the provider can resume. Without it the agent
      // starts with no earlier session to continue, and a thread that already has messages gets
      // the new-session notice; an empty thread gets none.
      if (entry.provider->capabilities().resume && record.provider_session_id) resume_id = record.provider_session_id;
      std::optional<std::string> notice;
      if (!resume_id) {
        auto db = runtime.core().lock_db();
        // One row is enough to learn whether the thread has messages. The connection lock ends
        // with this block, so it isn't held while the steps below run.
        const auto latest = ZEP_TRY(read_message_page(*db, thread_id, std::nullopt, 1));
        if (!latest.empty()) notice = std::string(kNewSessionNotice);
      }
      // The last session's end, if it is still to be recorded, is recorded before the thread says
      // it resumes.
      ZEP_TRY(RuntimeSteps::record_kept_end(runtime, *handle, state));
      ZEP_TRY(
          RuntimeSteps::resume(runtime, thread_id, cwd, workspace.name, core::now_timestamp(), handle->correlation()));
      // The resume step was just given a new folder, workspace name and time, so the start needs
      // the record as it stands after that step, not the one read before it.
      const ThreadRecord resumed = ZEP_TRY(runtime.load_record(thread_id));
      ZEP_TRY(RuntimeSteps::start_locked(runtime, *handle, state, resumed, entry, std::move(resume_id),
                                         std::move(message), std::move(notice)));
    }
  }
  return RuntimeSteps::thread_view(runtime, thread_id);
}

Result<ThreadView> interrupt_thread(ThreadRuntime& runtime, std::string_view thread_id) {
  ZEP_TRY(validate_thread_id(thread_id));
  // What the agent is asked through comes from memory: the live session, without the handle lock,
  // which a worker may hold while it waits for the database, and the recorded status, without a
  // read that would wait for the connection behind other writers.
  const std::shared_ptr<ThreadHandle> handle = runtime.find_handle(thread_id);
  const std::shared_ptr<providers::ProviderSession> session = handle ? handle->live_session() : nullptr;
  if (!session) {
    // Loaded only for its error: an id that names no thread is reported as such, not as a thread
    // that isn't running.
    ZEP_TRY(runtime.load_record(thread_id));
    return core::fail(thread_not_running_error());
  }
  std::optional<ThreadStatus> status = runtime.recorded_status(thread_id);
  // Memory may hold no status for this thread. Only then is the database read worth its wait.
  if (!status) status = ZEP_TRY(runtime.load_record(thread_id)).status;
  if (!is_working(*status)) {
    return core::fail(
        ZepError(ErrorKind::Validation, "thread_not_working", "This thread isn't working on anything right now."));
  }
  // Asked without the handle: the agent's confirmation follows its output through the worker's
  // queue, which the worker drains meanwhile.
  auto interrupted = session->interrupt();
  // No thread state has been changed yet, so a failed interrupt leaves it as it was. The record is
  // read only now, for the provider's name in the message. Unsupported has its own error code,
  // which lets a caller tell "can't" from "didn't work" and point to a stop instead.
  if (!interrupted) {
    const std::string provider = ZEP_TRY(runtime.load_record(thread_id)).provider_name;
    if (interrupted.error().kind() == providers::ProviderCallErrorKind::Unsupported) {
      return core::fail(ZepError(ErrorKind::Provider, "interrupt_unsupported",
                                 provider + " can't interrupt a turn. Stop the thread instead."));
    }
    return core::fail(
        ZepError(ErrorKind::Provider, "interrupt_failed", interrupted.error().code_and_message(provider).second)
            .with_cause(std::move(interrupted).error()));
  }
  // An agent that didn't confirm was ended: its session ends through the worker as interrupted by
  // the user once the worker reaches the agent's last events, which may wait for the database.
  // Nothing here waits for it: the thread shows interrupted meanwhile.
  if (*interrupted == providers::InterruptOutcome::SessionEnded) {
    // The status is set through the handle without taking its lock here, and is tied to the
    // session that was asked. The unsaved change is noted only if the handle reports that it took
    // the status.
    if (handle->set_unsaved_stop_while_live(*session,
                                            StatusChange{ThreadStatus::Interrupted, std::string(kInterruptedByYou)})) {
      RuntimeSteps::note_unsaved_change(runtime);
    }
    return RuntimeSteps::thread_view(runtime, thread_id);
  }
  {
    auto guard = handle->lock();
    ThreadHandleState& state = handle->state();
    // The session ended meanwhile (the agent didn't confirm, or a stop): its end tells.
    if (state.session != session) return RuntimeSteps::thread_view(runtime, thread_id);
    // Read first, as the release below may leave the list empty. The answer decides further down
    // whether the permission service is told.
    const bool had_pending = !state.pending_approvals.empty();
    RuntimeSteps::release_pending_approvals(runtime, state);
    // Open calls and the status to go back to after approvals belong to the interrupted turn, so
    // both are dropped from memory. The batch below brings the stored tool calls and the approval
    // count into line.
    state.open_tool_calls.clear();
    state.status_after_approvals.reset();
    // The cut messages are stored now; the agent's late deltas and completions of them are dropped.
    // What the database refuses, their text among it, is kept for the worker: the turn was
    // interrupted all the same.
    const bool refused = ZEP_TRY(runtime.store_or_keep_message_buffers(*handle, state, true));
    const std::string now = core::now_timestamp();
    const std::string id(thread_id);
    Status written;
    // Once the message buffers have been refused, the batch isn't tried. The status then keeps its
    // default, which is success, so the tests below must look at both values: an unset error alone
    // doesn't mean that anything was stored.
    if (!refused) {
      written = write(runtime.core(), [&](EventBatch& batch) -> Status {
        auto& conn = batch.connection();
        ZEP_TRY(cancel_open_tool_calls(conn, id, now));
        ZEP_TRY(set_pending_approvals(conn, id, 0));
        // The previous status comes from the update itself because the events must name what the
        // thread changed from. The one read before the interrupt may be out of date by now.
        const ThreadStatus previous = ZEP_TRY(set_thread_status(conn, id, ThreadStatus::Idle, kInterruptedByYou, now));
        return append_all(batch, status_change_events(handle->correlation(), EventSource::Core, previous,
                                                      ThreadStatus::Idle, kInterruptedByYou));
      });
    }
    // Only an error that isn't a write failure ends the command here. A failed write doesn't undo
    // the agent's interrupt, so it is not returned; the new status is kept for the worker to
    // store.
    if (!written && detail::classify_write_failure(written.error()) == detail::WriteFailure::NotAWrite) {
      return core::fail(std::move(written).error());
    }
    if (refused || !written) {
      state.unsaved.status = StatusChange{ThreadStatus::Idle, std::string(kInterruptedByYou)};
      // The turn was interrupted all the same: the thread's views say so until the worker writes it.
      handle->set_interrupt_status(*state.unsaved.status);
      RuntimeSteps::note_unsaved_change(runtime);
      // The worker may have nothing queued to wake it: it is told to record this.
      if (state.progress) state.progress->nudge();
    } else if (had_pending) {
      // Reached only when the database took the change and requests were pending. With a change
      // still to be saved, this call is skipped.
      runtime.permissions().thread_stopped(thread_id);
    }
  }
  return RuntimeSteps::thread_view(runtime, thread_id);
}

Result<ThreadView> stop_thread(ThreadRuntime& runtime, std::string_view thread_id) {
  ZEP_TRY(validate_thread_id(thread_id));
  // Called without holding the handle lock, so the runtime is free to take it. The reason passed
  // along marks the stop as the user's.
  ZEP_TRY(runtime.stop(thread_id, kStoppedByYou));
  return RuntimeSteps::thread_view(runtime, thread_id);
}

Result<ThreadView> rename_thread(ThreadRuntime& runtime, std::string_view thread_id, std::string_view name) {
  ZEP_TRY(validate_thread_id(thread_id));
  const std::string normalised = ZEP_TRY(validate_thread_name(name));
  const ThreadRecord record = ZEP_TRY(runtime.load_record(thread_id));
  // Compared after normalising, so a name that differs only in what validation evens out writes
  // nothing and appends no event. When it does differ, the update and its event go into one batch
  // and belong together: a new name without the event would leave listeners with the old one.
  if (normalised != record.name) {
    ZEP_TRY(write(runtime.core(), [&](EventBatch& batch) -> Status {
      ZEP_TRY(batch.connection().execute("UPDATE threads SET name = ?2 WHERE id = ?1", {thread_id, normalised}));
      ZEP_TRY(batch.append(thread_new_event(thread_event_context(record), EventSource::Ui,
                                            core::events::ThreadRenamed{record.id, normalised})));
      return {};
    }));
  }
  return RuntimeSteps::thread_view(runtime, thread_id);
}

Result<ThreadView> archive_thread(ThreadRuntime& runtime, std::string_view thread_id) {
  ZEP_TRY(validate_thread_id(thread_id));
  const ThreadRecord record = ZEP_TRY(runtime.load_record(thread_id));
  // The handle lock stays held from the live-session check to the handle's removal, so a resume
  // cannot start an agent on a thread that is being archived.
  const std::shared_ptr<ThreadHandle> handle = RuntimeSteps::handle_for(runtime, record);
  {
    auto guard = handle->lock();
    if (handle->state().session) {
      return core::fail(ZepError(ErrorKind::Validation, "thread_running", "Stop the thread before archiving it."));
    }
    const std::string now = core::now_timestamp();
    ZEP_TRY(write(runtime.core(), [&](EventBatch& batch) -> Status {
      // The archived_at test keeps the time of the first archive when the command is repeated.
      ZEP_TRY(batch.connection().execute("UPDATE threads SET archived_at = ?2 WHERE id = ?1 AND archived_at IS NULL",
                                         {thread_id, now}));
      return batch.append(
          thread_new_event(thread_event_context(record), EventSource::Ui, core::events::ThreadArchived{record.id}));
    }));
    // Removed while still locked, so a resume that waited on this handle finds the thread archived
    // when it reads the row again. The local shared pointer keeps the handle alive until the
    // guard, which is destroyed first, has unlocked it.
    RuntimeSteps::forget_handle(runtime, thread_id);
  }
  return RuntimeSteps::thread_view(runtime, thread_id);
}

// ---- reading ----

Result<ThreadView> get_thread(ThreadRuntime& runtime, std::string_view thread_id) {
  ZEP_TRY(validate_thread_id(thread_id));
  return RuntimeSteps::thread_view(runtime, thread_id);
}

Result<std::vector<ThreadView>> list_threads(ThreadRuntime& runtime, std::optional<std::string_view> workspace_id,
                                             bool include_archived) {
  return RuntimeSteps::list_views(runtime, workspace_id, include_archived);
}

Result<std::vector<MessageRecord>> read_messages(ThreadRuntime& runtime, std::string_view thread_id,
                                                 std::uint32_t limit, std::optional<std::string_view> before) {
  ZEP_TRY(validate_thread_id(thread_id));
  ZEP_TRY(validate_page_size(limit));
  // The cursor is an id and is tested before the connection lock is taken, so a malformed one
  // costs no wait.
  if (before && !core::is_valid_id(*before)) {
    return core::fail(ZepError(ErrorKind::Validation, "invalid_cursor", std::string(kInvalidMessageCursor)));
  }
  // One connection lock for the page and the read mark, so both see the same messages.
  auto db = runtime.core().lock_db();
  // The row itself isn't used. The load makes an unknown thread an error instead of an empty page.
  ZEP_TRY(load_thread_row(*db, thread_id));
  std::vector<MessageRecord> page = ZEP_TRY(read_message_page(*db, thread_id, before, limit));
  // Only a request without a cursor moves the read mark. With one, the reader is paging through
  // the thread, which says nothing about having seen its newest messages.
  if (!before) {
    // The read mark is the lesser part: while another program holds the database it waits no more
    // than one write attempt with the connection lock held (a stop or a quit wants that lock), and
    // the page is answered without it.
    auto marked = [&] {
      // Lives as long as the lambda, so the shorter wait covers this one update.
      const detail::ConnectionWait waiting(*db, detail::kAttemptBusyMs);
      // The mark goes to the thread's highest seq, whatever the page holds: with messages up to
      // seq 42 it becomes 42 even for a page of one. Without messages MAX gives null and COALESCE
      // turns it into 0.
      return db->execute(
          "UPDATE threads SET last_read_seq = "
          "COALESCE((SELECT MAX(seq) FROM thread_messages WHERE thread_id = ?1), 0) WHERE id = ?1",
          {thread_id});
    }();
    if (!marked) {
      // Only a busy database is forgiven. Any other failure is returned in place of the page.
      if (detail::classify_write_failure(marked.error()) != detail::WriteFailure::Busy) {
        return core::fail(std::move(marked).error());
      }
      core::log::debug("zephalt_threads::commands", "thread.read_mark_skipped",
                       {{"thread_id", std::string(thread_id)}, {"error", marked.error().full_text()}});
    }
  }
  return page;
}

// Pages like read_messages but leaves the read mark alone, so looking at tool calls doesn't count
// as reading the messages.
Result<std::vector<ToolCallRecord>> read_tool_calls(ThreadRuntime& runtime, std::string_view thread_id,
                                                    std::uint32_t limit, std::optional<std::string_view> before) {
  ZEP_TRY(validate_thread_id(thread_id));
  ZEP_TRY(validate_page_size(limit));
  if (before && !core::is_valid_id(*before)) {
    return core::fail(ZepError(ErrorKind::Validation, "invalid_cursor", std::string(kInvalidToolCallCursor)));
  }
  auto db = runtime.core().lock_db();
  ZEP_TRY(load_thread_row(*db, thread_id));
  return read_tool_call_page(*db, thread_id, before, limit);
}

// ---- the thread stream ----

Result<std::uint64_t> subscribe_thread_stream(ThreadRuntime& runtime, ThreadCommandState& slot,
                                              std::string_view webview_label, std::string_view thread_id,
                                              const StreamSubscriber& subscriber) {
  ZEP_TRY(validate_thread_id(thread_id));
  // The thread must load first, so no stream is opened for an unknown id. The stream is then
  // opened outside the slot's mutex, which is why two calls can reach the map out of order.
  ZEP_TRY(runtime.load_record(thread_id));
  const std::uint64_t id = RuntimeSteps::open_stream(runtime, std::string(thread_id), subscriber);

  // Ids grow, so of two racing subscriptions of one web view the larger id is the newer one.
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(slot.stream_mutex);
    auto [it, inserted] = slot.stream_subscriptions.try_emplace(std::string(webview_label), id);
    if (!inserted) {
      // Say streams 7 and 8 race for one label. If 8 is stored first, the call holding 7 finds 8 >
      // 7 and drops its own; the other way round, 8 takes the place of 7 and 7 is dropped. Either
      // way the label ends up with 8.
      if (it->second > id) {
        dropped = id;
      } else {
        dropped = std::exchange(it->second, id);
      }
    }
  }
  // Zero stands for "nothing to drop", so a stream id must not be zero. The unsubscribe runs after
  // the slot's mutex is released, which keeps the runtime's work out of that lock.
  if (dropped != 0) runtime.unsubscribe(dropped);
  // The caller gets its own id even when a newer subscription has already ended its stream.
  return id;
}

void drop_thread_stream(ThreadRuntime& runtime, ThreadCommandState& slot, std::string_view webview_label) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(slot.stream_mutex);
    auto it = slot.stream_subscriptions.find(std::string(webview_label));
    // A label without a stream is no error. The entry is erased under the mutex and unsubscribed
    // after it, so of two calls for one label only the first finds the id and drops it.
    if (it == slot.stream_subscriptions.end()) return;
    dropped = it->second;
    slot.stream_subscriptions.erase(it);
  }
  runtime.unsubscribe(dropped);
}

// ---- options ----

Result<ThreadOptions> thread_options(ThreadRuntime& runtime, permissions::PermissionService* permissions) {
  ThreadOptions options;
  for (auto& [id, entry] : runtime.providers().entries()) {
    options.providers.push_back(
        ProviderOption{id, entry.provider->display_name(), entry.account_label, entry.provider->capabilities()});
  }
  // Workspaces that can't be listed fail the whole call. Missing permission settings don't: the
  // default mode then stays as constructed.
  options.workspaces = ZEP_TRY(runtime.workspaces().list_workspaces());
  if (permissions != nullptr) {
    if (auto settings = permissions->settings()) {
      const PermissionMode stored = settings->default_mode;
      // A stored Bypass or Custom is passed over, because validate_create_mode would refuse the
      // very default the user was offered.
      if (stored == PermissionMode::Plan || stored == PermissionMode::Approve || stored == PermissionMode::Auto) {
        options.default_mode = stored;
      }
    }
  }
  return options;
}

nlohmann::ordered_json ThreadOptions::to_json() const {
  using nlohmann::ordered_json;
  // ordered_json keeps keys in the order they are set, where plain json would sort them, so the
  // order of the lines below is the order of the output.
  ordered_json provider_list = ordered_json::array();
  for (const auto& provider : providers) {
    const auto& capabilities = provider.capabilities;
    ordered_json models = ordered_json::array();
    for (const auto& model : capabilities.models) models.push_back(model.to_json_value());
    ordered_json mappings = ordered_json::array();
    for (const auto& mapping : capabilities.permission_mappings) mappings.push_back(mapping.to_json_value());
    ordered_json out = ordered_json::object();
    out["id"] = provider.id;
    out["displayName"] = provider.display_name;
    // The key is written even without a label, as null, so a reader needn't test whether it is
    // there.
    out["accountLabel"] = provider.account_label ? ordered_json(*provider.account_label) : ordered_json(nullptr);
    out["models"] = std::move(models);
    out["supportsResume"] = capabilities.resume;
    out["supportsInterrupt"] = capabilities.interrupt;
    out["hostApprovals"] = capabilities.host_approvals;
    out["permissionMappings"] = std::move(mappings);
    provider_list.push_back(std::move(out));
  }
  ordered_json workspace_list = ordered_json::array();
  // A braced list made up of pairs that start with a string becomes a JSON object, so each
  // workspace is an object with an id and a name, not an array of arrays.
  for (const auto& workspace : workspaces) workspace_list.push_back({{"id", workspace.id}, {"name", workspace.name}});
  ordered_json out = ordered_json::object();
  out["providers"] = std::move(provider_list);
  out["workspaces"] = std::move(workspace_list);
  // The same three modes that thread_options accepts as a default. Bypass and Custom are left out
  // because creation refuses them; keep the lists in step.
  out["permissionModes"] = ordered_json::array({"plan", "approve", "auto"});
  out["defaultPermissionMode"] = core::enum_name(default_mode);
  return out;
}

}  // namespace zephalt::threads
