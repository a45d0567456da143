#pragma once
// The thread commands: creating a thread, controlling it (send, resume, interrupt, stop, rename,
// archive), reading it (one, a list, a page of messages, a page of tool calls), its text stream to
// a web view and the options of the new-thread form. All run on the worker pool. Without a thread
// runtime every one answers "threads_unavailable" without a log record.

#include "zephalt/desktop/app_state.hpp"
#include "zephalt/desktop/channel.hpp"
#include "zephalt/desktop/command.hpp"
#include "zephalt/providers/registry.hpp"
#include "zephalt/threads/runtime.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::desktop {

// "providerId", "workspaceId", "model"?, "permissionMode", "prompt", "name"?: the new thread's view.
// Runs provider detection once per process first.
[[nodiscard]] CommandResult thread_create(AppState& state, providers::ProviderRegistry& registry,
                                          threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId", "text": the thread's view after the message was handed to its session.
[[nodiscard]] CommandResult thread_send(threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId", "text"?: the thread's view after a new session started or a paused one continued.
[[nodiscard]] CommandResult thread_resume(AppState& state, providers::ProviderRegistry& registry,
                                          threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId": the view of the thread, idle with its session kept.
[[nodiscard]] CommandResult thread_interrupt(threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId": the view of the thread, interrupted.
[[nodiscard]] CommandResult thread_stop(threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId", "name": the view of the renamed thread.
[[nodiscard]] CommandResult thread_rename(threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId": the view of the archived thread.
[[nodiscard]] CommandResult thread_archive(threads::ThreadCommandState& threads, const CommandCall& call);

// "threadId": the thread's view.
[[nodiscard]] CommandResult thread_get(threads::ThreadCommandState& threads, const CommandCall& call);
// "workspaceId"?, "includeArchived"?: an array of views, most recent activity first.
[[nodiscard]] CommandResult thread_list(threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId", "limit", "before"?: an array of messages, oldest first; the first page marks the
// thread as read.
[[nodiscard]] CommandResult thread_messages(threads::ThreadCommandState& threads, const CommandCall& call);
// "threadId", "limit", "before"?: an array of tool calls, oldest first; "before" (a tool call id)
// pages back in step with the messages' cursor.
[[nodiscard]] CommandResult thread_tool_calls(threads::ThreadCommandState& threads, const CommandCall& call);

// "threadId", "onEvent": the subscriber id of the calling web view's thread stream, which replaces
// the web view's earlier one.
[[nodiscard]] CommandResult thread_stream(threads::ThreadCommandState& threads, const CommandCall& call);
// Writes each event as one JSON message on the channel; false once the channel is gone. Only
// serialises and enqueues, so it may run under the thread's locks.
[[nodiscard]] threads::StreamSubscriber thread_stream_callback(ChannelHandle channel);
// The web view's page starts loading again: its thread stream ends.
void drop_webview_thread_stream(threads::ThreadCommandState& threads, std::string_view webview_label);

// No arguments: the providers, workspaces and permission modes the new-thread form can offer.
[[nodiscard]] CommandResult thread_options(AppState& state, providers::ProviderRegistry& registry,
                                           threads::ThreadCommandState& threads, const CommandCall& call);

}  // namespace zephalt::desktop
