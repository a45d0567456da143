/*
 * Passes calls straight on to a ThreadRuntime, adding no checks, locking or state. Since nothing
 * is held back or retried here, errors come back as the runtime gave them, and the rules of each
 * step fall to the caller. Functions that take a ThreadHandleState need the handle's lock held and
 * the state of that same handle; the others are given the runtime and find what they need
 * themselves.
 */
#pragma once
// The lifecycle and session steps the thread commands are built from. They sit below the runtime's
// public face: only the commands of this library and its tests reach them, through this class.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephalt/threads/runtime.hpp"

namespace zephalt::threads {

class RuntimeSteps {
 public:
  // The result can differ from the stored row, as output or a stop that isn't saved yet is shown
  // over it.
  [[nodiscard]] static core::Result<ThreadView> thread_view(ThreadRuntime& runtime, std::string_view thread_id) {
    return runtime.thread_view(thread_id);
  }
  [[nodiscard]] static core::Result<std::vector<ThreadView>> list_views(ThreadRuntime& runtime,
                                                                        std::optional<std::string_view> workspace_id,
                                                                        bool include_archived) {
    return runtime.list_views(workspace_id, include_archived);
  }
  // Leaves the thread without a handle; handle_for makes one when it is first asked for.
  [[nodiscard]] static core::Status create(ThreadRuntime& runtime, const NewThread& thread) {
    return runtime.create(thread);
  }
  // thread_id picks the row and correlation labels the events, and nothing compares the two, so
  // both must name the same thread.
  [[nodiscard]] static core::Status resume(ThreadRuntime& runtime, std::string_view thread_id, std::string_view cwd,
                                           std::string_view workspace_name, std::string_view now,
                                           const core::events::EventCorrelation& correlation) {
    return runtime.resume(thread_id, cwd, workspace_name, now, correlation);
  }
  [[nodiscard]] static core::Status set_status(ThreadRuntime& runtime,
                                               const core::events::EventCorrelation& correlation, ThreadStatus status,
                                               std::optional<std::string_view> detail) {
    return runtime.set_status(correlation, status, detail);
  }
  // Needs a record already loaded, because a new handle takes its workspace and provider ids from
  // it. An existing handle is returned unchanged even if the record differs.
  [[nodiscard]] static std::shared_ptr<ThreadHandle> handle_for(ThreadRuntime& runtime, const ThreadRecord& record) {
    return runtime.handle_for(record);
  }
  static void forget_handle(ThreadRuntime& runtime, std::string_view thread_id) { runtime.forget_handle(thread_id); }
  [[nodiscard]] static core::Status start(ThreadRuntime& runtime, const ThreadRecord& record,
                                          const ProviderEntry& entry, std::optional<std::string> resume_session_id,
                                          std::optional<std::string> first_message, std::optional<std::string> notice) {
    return runtime.start(record, entry, std::move(resume_session_id), std::move(first_message), std::move(notice));
  }
  // For a caller that has already locked the handle, for example to check its state first and
  // start without letting anyone in between.
  [[nodiscard]] static core::Status start_locked(ThreadRuntime& runtime, ThreadHandle& handle, ThreadHandleState& state,
                                                 const ThreadRecord& record, const ProviderEntry& entry,
                                                 std::optional<std::string> resume_session_id,
                                                 std::optional<std::string> first_message,
                                                 std::optional<std::string> notice) {
    return runtime.start_locked(handle, state, record, entry, std::move(resume_session_id), std::move(first_message),
                                std::move(notice));
  }
  // The text is only viewed, so it must stay valid until the call returns.
  [[nodiscard]] static core::Status send(ThreadRuntime& runtime, ThreadHandle& handle, ThreadHandleState& state,
                                         std::string_view text) {
    return runtime.send(handle, state, text);
  }
  [[nodiscard]] static core::Status record_kept_end(ThreadRuntime& runtime, ThreadHandle& handle,
                                                    ThreadHandleState& state) {
    return runtime.record_kept_end(handle, state);
  }
  // Keeps a write the database refused for the worker to record (the thread shows that output
  // was lost); false when it was no write failure.
  static bool keep_unsaved(ThreadRuntime& runtime, ThreadHandle& handle, ThreadHandleState& state,
                           const core::ZepError& error) {
    // The result may be ignored, as stop_on_quit does when it keeps what a worker couldn't store
    // in time.
    return runtime.keep_unsaved(handle, state, error);
  }
  // An exception leaving this call would end the process, since it is declared noexcept.
  static void note_unsaved_change(ThreadRuntime& runtime) noexcept { runtime.note_unsaved_change(); }
  // Gets the state without its handle and so can't lock anything itself; the caller's lock has to
  // cover the call.
  static void release_pending_approvals(ThreadRuntime& runtime, ThreadHandleState& state) {
    runtime.release_pending_approvals(state);
  }
  [[nodiscard]] static std::uint64_t open_stream(ThreadRuntime& runtime, const std::string& thread_id,
                                                 const StreamSubscriber& subscriber) {
    return runtime.open_stream(thread_id, subscriber);
  }
};

}  // namespace zephalt::threads
