#pragma once
// What the window asks of threads, every operation in one style: a function over the runtime that
// checks its arguments and answers a value whose to_json() is what the window receives. Creating a
// thread; controlling it (send, resume, interrupt, stop, rename, archive); reading it (one, a list,
// a page of messages with its read mark, a page of tool calls); the thread stream of a web view and
// the options of the new-thread form. The commands in the desktop host read their arguments and
// call these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zephalt/base/error.hpp"
#include "zephalt/permissions/service.hpp"
#include "zephalt/providers/provider.hpp"
#include "zephalt/threads/runtime.hpp"
#include "zephalt/threads/start.hpp"

namespace zephalt::threads {

inline constexpr std::string_view kStoppedByYou = "Stopped by you";
inline constexpr std::string_view kInterruptedByYou = "Interrupted by you";
inline constexpr std::string_view kNewSessionNotice =
    "Started a new provider session. The earlier conversation couldn't be restored, so the provider won't remember "
    "the messages above.";
inline constexpr std::size_t kModelMaxChars = 128;
// The largest page of messages or tool calls.
inline constexpr std::uint32_t kMaxPageSize = 500;
inline constexpr std::size_t kProviderIdMaxChars = 64;

// The arguments of a new thread as the window sends them.
struct CreateThreadRequest {
  std::string provider_id;
  std::string workspace_id;
  std::optional<std::string> model;
  PermissionMode permission_mode = PermissionMode::Approve;
  std::string prompt;
  std::optional<std::string> name;
};

// "invalid_provider" unless the id is 1 to 64 characters of a-z, 0-9 and "-", not starting or
// ending with "-".
[[nodiscard]] core::Status validate_provider_id(std::string_view provider_id);
// The trimmed model, none when blank; "invalid_model" when longer than 128 characters or holding a
// character outside ASCII letters, digits and - . / : @ [ ] _.
[[nodiscard]] core::Result<std::optional<std::string>> validate_model(std::optional<std::string_view> model);
// Plan, approve and auto pass; "bypass_not_allowed_at_create" / "custom_not_allowed_at_create".
[[nodiscard]] core::Status validate_create_mode(PermissionMode mode);

// ---- creation and control ----

// Checks every argument in a fixed order before anything is stored, records the thread and starts
// its agent session. An agent that cannot start leaves the thread failed and answers its view.
[[nodiscard]] core::Result<ThreadView> create_thread(ThreadRuntime& runtime, const CreateThreadRequest& request);

// The checks of a message from the window, then the live session takes it; answers the thread's
// view. Refused while the thread waits for a permission decision.
[[nodiscard]] core::Result<ThreadView> send_message(ThreadRuntime& runtime, std::string_view thread_id,
                                                    std::string_view text);

// A new agent session for a thread without one, or a paused thread's continuation. A blank text
// counts as none. The live-session check, the status update and the start run under the thread's
// handle lock, so concurrent resumes and an archive in between cannot interleave.
[[nodiscard]] core::Result<ThreadView> resume_thread(ThreadRuntime& runtime, std::string_view thread_id,
                                                     std::optional<std::string_view> text);

// Ends the current turn and keeps the session: the thread becomes idle with "Interrupted by you".
// An agent that doesn't confirm is ended by its session: the answer and the thread's views show it
// interrupted with that text at once, and its worker records the end once it reaches the agent's
// last events (after another program's hold on the database, if one holds it).
[[nodiscard]] core::Result<ThreadView> interrupt_thread(ThreadRuntime& runtime, std::string_view thread_id);

// Ends the session with "Stopped by you".
[[nodiscard]] core::Result<ThreadView> stop_thread(ThreadRuntime& runtime, std::string_view thread_id);

// The name is normalised and checked; an unchanged name records nothing.
[[nodiscard]] core::Result<ThreadView> rename_thread(ThreadRuntime& runtime, std::string_view thread_id,
                                                     std::string_view name);

// Refused while a session is live; otherwise marks the thread archived (keeping the first time),
// records "thread.archived" and forgets the thread's handle, all under the handle's lock.
[[nodiscard]] core::Result<ThreadView> archive_thread(ThreadRuntime& runtime, std::string_view thread_id);

// ---- reading ----

// The thread's view.
[[nodiscard]] core::Result<ThreadView> get_thread(ThreadRuntime& runtime, std::string_view thread_id);

// The views of one workspace's threads or of all, most recent activity first.
[[nodiscard]] core::Result<std::vector<ThreadView>> list_threads(ThreadRuntime& runtime,
                                                                 std::optional<std::string_view> workspace_id,
                                                                 bool include_archived);

// A page of the thread's newest messages, oldest first. The first page (no cursor) marks the thread
// as read under the same connection lock.
[[nodiscard]] core::Result<std::vector<MessageRecord>> read_messages(ThreadRuntime& runtime, std::string_view thread_id,
                                                                     std::uint32_t limit,
                                                                     std::optional<std::string_view> before);

// A page of the thread's newest tool calls (with a cursor, of those recorded before that tool call),
// oldest first. Pages through the thread in step with its messages: both share one record order.
[[nodiscard]] core::Result<std::vector<ToolCallRecord>> read_tool_calls(
    ThreadRuntime& runtime, std::string_view thread_id, std::uint32_t limit,
    std::optional<std::string_view> before = std::nullopt);

// ---- the thread stream ----

// Registers a web view's thread stream: replays the text received so far of each unfinished
// assistant message, then registers, under the thread's handle lock. The web view's earlier stream
// is unsubscribed; when two subscriptions of one web view race, the newer one stays.
[[nodiscard]] core::Result<std::uint64_t> subscribe_thread_stream(ThreadRuntime& runtime, ThreadCommandState& slot,
                                                                  std::string_view webview_label,
                                                                  std::string_view thread_id,
                                                                  const StreamSubscriber& subscriber);
// The web view's page is loading anew: its stream ends.
void drop_thread_stream(ThreadRuntime& runtime, ThreadCommandState& slot, std::string_view webview_label);

// ---- options ----

// What the new-thread form can offer.
struct ProviderOption {
  std::string id;
  std::string display_name;
  std::optional<std::string> account_label;
  providers::ProviderCapabilities capabilities;
};
struct ThreadOptions {
  std::vector<ProviderOption> providers;  // by provider id
  std::vector<WorkspaceRef> workspaces;   // those whose folder is available
  PermissionMode default_mode = PermissionMode::Approve;

  // {"providers": [{"id", "displayName", "accountLabel", "models", "supportsResume",
  // "supportsInterrupt", "hostApprovals", "permissionMappings"}], "workspaces": [{"id", "name"}],
  // "permissionModes": ["plan", "approve", "auto"], "defaultPermissionMode"}.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};
// The default mode is the stored one when it is plan, approve or auto; otherwise, or when the
// settings cannot be read, approve.
[[nodiscard]] core::Result<ThreadOptions> thread_options(ThreadRuntime& runtime,
                                                         permissions::PermissionService* permissions);

}  // namespace zephalt::threads
