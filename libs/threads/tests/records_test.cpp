// Thread records on disk and as the page sees them: the schema's constraints, the view, the list
// and the pages of messages and tool calls.

#include <chrono>

#include <gtest/gtest.h>

#include "support/thread_bed.hpp"
#include "zephalt/base/ids.hpp"
#include "zephalt/threads/commands.hpp"
#include "zephalt/threads/rows.hpp"

namespace zephalt::threads {
namespace {

using core::MessageRole;
using core::ThreadStatus;
using testing::ThreadBed;

// Each statement breaks one constraint and goes straight to the database, past the checks of the
// runtime. What is refused here can't be stored by any other code path that writes with the checks
// on.
TEST(ThreadSchema, ChecksRefuseWhatNoReaderUnderstands) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  // 'Idle' shows that statuses are case-sensitive, and 1.5 that an integer column doesn't take a
  // fraction. The profile is refused because the thread is in approve mode, and the second message
  // because its thread doesn't exist.
  const std::vector<std::string> refused{
      "UPDATE threads SET status = 'sleeping' WHERE id = '" + id + "'",
      "UPDATE threads SET status = 'Idle' WHERE id = '" + id + "'",
      "UPDATE threads SET permission_mode = 'yolo' WHERE id = '" + id + "'",
      "UPDATE threads SET permission_profile_id = 'p' WHERE id = '" + id + "'",
      "UPDATE threads SET pending_approvals = -1 WHERE id = '" + id + "'",
      "UPDATE threads SET input_tokens = -1 WHERE id = '" + id + "'",
      "UPDATE threads SET cost_usd_micros = -5 WHERE id = '" + id + "'",
      "UPDATE threads SET name = '' WHERE id = '" + id + "'",
      "UPDATE threads SET name = '" + std::string(201, 'n') + "' WHERE id = '" + id + "'",
      "UPDATE threads SET input_tokens = 1.5 WHERE id = '" + id + "'",
      "INSERT INTO thread_messages (id, thread_id, role, content, created_at) VALUES ('m', '" + id +
          "', 'tool', 'x', 't')",
      "INSERT INTO thread_messages (id, thread_id, role, content, created_at) VALUES ('m', 'no-such-thread', "
      "'user', 'x', 't')",
      "INSERT INTO tool_calls (id, thread_id, provider_call_id, tool, summary, status, requested_at) VALUES ('c', '" +
          id + "', 'p', 't', 's', 'paused', 't')",
      "INSERT INTO thread_files (thread_id, path, change, changed_at) VALUES ('" + id + "', 'a', 'renamed', 't')",
  };
  for (const auto& sql : refused) {
    auto db = bed.core->lock_db();
    EXPECT_FALSE(db->execute(sql)) << sql;
  }
  // Allowed edges: a name of 200 characters, a Custom profile on a custom thread.
  bed.exec("UPDATE threads SET name = '" + std::string(200, 'n') + "' WHERE id = '" + id + "'");
  // Mode and profile change in one statement, since the check looks at both columns. Setting the
  // profile first would fail, as it does in the list above.
  bed.exec("UPDATE threads SET permission_mode = 'custom', permission_profile_id = 'p' WHERE id = '" + id + "'");
  // Deleting a thread takes its rows with it; a removed workspace leaves threads alone.
  bed.add_message(id, MessageRole::User);
  // The workspace goes first: the thread has to survive that and still hold its message when it is
  // deleted in turn.
  bed.exec("DELETE FROM workspaces");
  EXPECT_EQ(bed.number("SELECT count(*) FROM threads"), 1);
  bed.exec("DELETE FROM threads");
  EXPECT_EQ(bed.number("SELECT count(*) FROM thread_messages"), 0);
}

TEST(ThreadSchema, UnreadableStoredRowsFailAsDatabaseErrors) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  // A second, readable thread shows that one bad row fails the whole list and isn't quietly left
  // out of it.
  bed.add_thread();
  // Ordinary writes can't produce such a row, so the checks are lifted for this one update and
  // switched back on at once.
  bed.exec("PRAGMA ignore_check_constraints = ON; UPDATE threads SET status = 'sleeping' WHERE id = '" + id +
           "'; PRAGMA ignore_check_constraints = OFF;");
  auto list = list_threads(*bed.runtime, std::nullopt, false);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code(), "database_error");
  auto one = get_thread(*bed.runtime, id);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code(), "database_error");
  EXPECT_EQ(bed.text("SELECT status FROM threads WHERE id = '" + id + "'"), "sleeping") << "nothing is repaired";

  // 4294967296 is one more than an unsigned 32-bit number can hold. The column itself accepts it,
  // so the reader has to refuse it and not cut it down to 0. The status becomes valid again in the
  // same update, which leaves the count as the only fault.
  bed.exec(
      "PRAGMA ignore_check_constraints = ON; UPDATE threads SET status = 'idle', pending_approvals = 4294967296"
      " WHERE id = '" +
      id + "'; PRAGMA ignore_check_constraints = OFF;");
  EXPECT_EQ(get_thread(*bed.runtime, id).error().code(), "database_error") << "a count beyond 32 bits";
}

// The view is compared as a whole first. After that single columns are changed to show where each
// value comes from: the row, the counted messages and files, or the current names.
TEST(ThreadView, JsonShowsCurrentNamesCountsAndError) {
  ThreadBed bed;
  const std::string id = bed.add_thread(ThreadStatus::Idle, "Fix Login Bug");
  // The roles are mixed on purpose. Only the three assistant messages count as unread; the user's
  // own and the system's don't.
  bed.add_message(id, MessageRole::User);
  const std::string first_answer = bed.add_message(id, MessageRole::Assistant);
  bed.add_message(id, MessageRole::Assistant);
  bed.add_message(id, MessageRole::System);
  bed.add_message(id, MessageRole::Assistant);
  // Three changes to one path and one to another give two changed files. A path counts once, also
  // when its last change was a deletion.
  for (int i = 0; i < 3; ++i) bed.add_file(id, "src/a.ts", i == 2 ? "deleted" : "modified");
  bed.add_file(id, "src/b.ts", "created");
  // Fixed times replace the real ones so that the whole view can be compared as text. The error
  // code is set without its message, which is half an error.
  bed.exec(
      "UPDATE threads SET model = 'sonnet', error_code = 'provider_exited', created_at = "
      "'2026-01-02T03:04:05.006Z', last_activity_at = '2026-01-02T03:04:06.007Z', current_activity = 'Reading'"
      " WHERE id = '" +
      id + "'");
  auto view = get_thread(*bed.runtime, id);
  ASSERT_TRUE(view) << view.error().full_text();
  const nlohmann::ordered_json expected = {
      {"id", id},
      {"name", "Fix Login Bug"},
      {"providerId", "claude-code"},
      {"providerName", "Claude Code"},
      {"model", "sonnet"},
      {"accountLabel", nullptr},
      {"workspaceId", bed.workspace_id},
      {"workspaceName", "project"},
      {"permissionMode", "approve"},
      {"status", "idle"},
      {"currentActivity", "Reading"},
      {"createdAt", "2026-01-02T03:04:05.006Z"},
      {"lastActivityAt", "2026-01-02T03:04:06.007Z"},
      {"pendingApprovals", 0},
      {"unreadMessages", 3},
      {"filesChanged", 2},
      {"branch", nullptr},
      {"error", nullptr},
  };
  // The comparison is on the dumped text of ordered objects, so it fixes the order of the keys as
  // well as their values.
  EXPECT_EQ(view->to_json().dump(), expected.dump()) << "an error code without a message shows no error";

  // Reading up to the first answer leaves the two later ones unread.
  bed.exec("UPDATE threads SET last_read_seq = (SELECT seq FROM thread_messages WHERE id = '" + first_answer +
           "'), error_code = NULL, error_message = 'gone' WHERE id = '" + id + "'");
  auto json = get_thread(*bed.runtime, id)->to_json();
  // Of the three answers the first now lies at the read mark, and a message at the mark counts as
  // read.
  EXPECT_EQ(json["unreadMessages"], 2);
  EXPECT_TRUE(json["error"].is_null()) << "a message without a code shows no error";

  bed.exec("UPDATE threads SET error_code = 'provider_exited' WHERE id = '" + id + "'");
  EXPECT_EQ(get_thread(*bed.runtime, id)->to_json()["error"].dump(), R"({"code":"provider_exited","message":"gone"})");

  // Current names win while they resolve; the snapshots stand in when they don't.
  bed.providers->insert("claude-code", ProviderEntry{std::nullopt, std::nullopt, nullptr, "Claude Code (beta)"});
  bed.exec("UPDATE workspaces SET name = 'renamed'");
  json = get_thread(*bed.runtime, id)->to_json();
  // The thread's row wasn't touched by the two changes above, so these names can only have been
  // looked up at the time of the read.
  EXPECT_EQ(json["providerName"], "Claude Code (beta)");
  EXPECT_EQ(json["workspaceName"], "renamed");
  std::filesystem::remove_all(bed.workspace_root);
  // The workspace is still stored as "renamed", but without its folder it no longer resolves. The
  // view falls back to the name kept in the thread's own row.
  EXPECT_EQ(get_thread(*bed.runtime, id)->to_json()["workspaceName"], "project") << "folder gone";
  bed.exec("DELETE FROM workspaces");
  EXPECT_EQ(get_thread(*bed.runtime, id)->to_json()["workspaceName"], "project") << "workspace removed";

  auto missing = get_thread(*bed.runtime, core::new_id());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "thread_not_found");
  EXPECT_EQ(missing.error().message(), "That thread doesn't exist. It may have been removed.");
  EXPECT_EQ(get_thread(*bed.runtime, "nope").error().code(), "invalid_thread_id");
}

// The times are set by hand: c is newest, then the archived thread, while a and b share the oldest
// time. The tie has to be settled by id for the order to be the same on every read.
TEST(ThreadList, NewestActivityFirstTiesByIdAndArchivedOnRequest) {
  ThreadBed bed;
  const std::string a = bed.add_thread();
  const std::string b = bed.add_thread();
  const std::string c = bed.add_thread();
  const std::string archived = bed.add_thread();
  bed.exec("UPDATE threads SET last_activity_at = '2026-01-01T00:00:00.000Z' WHERE id IN ('" + a + "', '" + b + "')");
  bed.exec("UPDATE threads SET last_activity_at = '2026-01-03T00:00:00.000Z' WHERE id = '" + c + "'");
  bed.exec(
      "UPDATE threads SET last_activity_at = '2026-01-02T00:00:00.000Z', archived_at = "
      "'2026-01-02T00:00:00.000Z' WHERE id = '" +
      archived + "'");
  auto ids = [&](bool include_archived, std::optional<std::string_view> workspace = std::nullopt) {
    std::vector<std::string> out;
    // The list is kept in a variable of its own, as looping directly over the value of a temporary
    // result would read freed memory. A failed read throws here and fails the test.
    const auto views = list_threads(*bed.runtime, workspace, include_archived).value();
    for (const auto& view : views) out.push_back(view.id);
    return out;
  };
  EXPECT_EQ(ids(false), (std::vector<std::string>{c, b, a})) << "b was made after a, so its id sorts higher";
  EXPECT_EQ(ids(true), (std::vector<std::string>{c, archived, b, a}));
  // A well-formed id of no known workspace filters everything out and is no error, while a
  // malformed one is refused below.
  EXPECT_TRUE(ids(true, core::new_id()).empty());
  // Three of the four threads: the filter on the workspace still leaves out the archived one.
  EXPECT_EQ(ids(false, bed.workspace_id).size(), 3u);
  EXPECT_EQ(list_threads(*bed.runtime, "bad", false).error().code(), "invalid_workspace_id");

  std::filesystem::remove_all(bed.workspace_root);
  bed.exec("UPDATE workspaces SET name = 'renamed'");
  EXPECT_EQ(list_threads(*bed.runtime, std::nullopt, false)->front().workspace_name, "project")
      << "a workspace whose folder is gone shows the stored name";
}

// One row more than the cap is needed to see it work.
TEST(ThreadList, CappedAtTwoThousand) {
  ThreadBed bed;
  bed.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001) "
      "INSERT INTO threads (id, name, provider_id, provider_name, workspace_id, workspace_name, cwd, "
      "permission_mode, status, created_at, last_activity_at) SELECT printf('%036d', i), 't', 'claude-code', "
      "'Claude Code', 'w', 'w', '/', 'approve', 'idle', 'x', printf('%08d', i) FROM n");
  // Zero-padded numbers make text order the same as number order. Row 2001 has the latest activity
  // and comes first, so the row that the cap drops is the oldest, 00000001.
  auto list = list_threads(*bed.runtime, std::nullopt, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2000u);
  EXPECT_EQ(list->front().last_activity_at, "00002001");
}

// Pages are taken from the newest end but each one is returned oldest first, and a cursor names
// the message the page has to end before.
TEST(ThreadPages, MessagesPageBackwardsOldestFirst) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  const std::string other = bed.add_thread();
  std::vector<std::string> ids;
  for (int i = 1; i <= 10; ++i) {
    ids.push_back(bed.add_message(id, i % 2 ? MessageRole::User : MessageRole::Assistant, std::to_string(i)));
    // A foreign message is placed between the fourth and the fifth. It would show up in a page, or
    // take a place in one, if reading weren't limited to the thread.
    if (i == 4) bed.add_message(other, MessageRole::User, "elsewhere");
  }
  auto contents = [](const std::vector<MessageRecord>& page) {
    std::vector<std::string> out;
    for (const auto& m : page) out.push_back(m.content);
    return out;
  };
  // Made before the lock, which is then held to the end of the test. No later step goes through
  // the bed.
  const std::string empty = bed.add_thread();
  auto db = bed.core->lock_db();
  auto newest = read_message_page(*db, id, std::nullopt, 3);
  ASSERT_TRUE(newest);
  EXPECT_EQ(contents(*newest), (std::vector<std::string>{"8", "9", "10"}));
  EXPECT_EQ(newest->front().role, MessageRole::Assistant);
  // The cursor is left out of its own page: ids[7] is message "8", so the three before it are 5, 6
  // and 7.
  auto older = read_message_page(*db, id, ids[7], 3);
  EXPECT_EQ(contents(older.value()), (std::vector<std::string>{"5", "6", "7"}));
  // Only one message lies before the second, so the page is shorter than its limit, without an
  // error.
  EXPECT_EQ(contents(read_message_page(*db, id, ids[1], 3).value()), (std::vector<std::string>{"1"}));
  // This message exists, but in the other thread. It is refused, because its position would
  // otherwise cut this thread's messages at an unrelated place.
  auto foreign = read_message_page(*db, other, ids[7], 3);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), "invalid_cursor");
  EXPECT_EQ(foreign.error().message(), "The message cursor is invalid.");

  EXPECT_EQ(contents(read_message_page(*db, id, std::nullopt, 1).value()), (std::vector<std::string>{"10"}));
  EXPECT_TRUE(read_message_page(*db, empty, std::nullopt, 1).value().empty());
}

// While another program holds the database the newest page is still read; its read mark waits
// for a later read instead of holding the connection through a busy wait.
TEST(ThreadPages, TheNewestPageIsReadWhileAnotherProgramHoldsTheDatabase) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  bed.add_message(id, MessageRole::User, "Go");
  bed.add_message(id, MessageRole::Assistant, "Done.");
  {
    // The hold lasts until the end of this block, so the read after it is the first that can store
    // the mark.
    testing::DatabaseHold hold(bed.core->config().database_path);
    auto page = read_messages(*bed.runtime, id, 10, std::nullopt);
    ASSERT_TRUE(page) << page.error().full_text();
    EXPECT_EQ(page->size(), 2u);
    // A new thread's mark is 0. The page above came back in full although its mark could not be
    // written.
    EXPECT_EQ(bed.number("SELECT last_read_seq FROM threads WHERE id = '" + id + "'"), 0) << "the mark waits";
  }
  // Nothing has to be caught up separately: the next read of the newest page sets the mark.
  ASSERT_TRUE(read_messages(*bed.runtime, id, 10, std::nullopt));
  EXPECT_GT(bed.number("SELECT last_read_seq FROM threads WHERE id = '" + id + "'"), 0);
}

// Once the app closes, the connection waits as briefly as the quit set it: a thread read meanwhile
// leaves that wait, or the quit's writes would each wait the ordinary 5 s for another program.
TEST(ThreadPages, AReadWhileClosingLeavesTheQuitsWait) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  bed.add_message(id, MessageRole::User, "Go");
  // Closing begins before the short wait is set, in the order of a real quit, so the read below
  // already knows that it must leave the wait alone.
  bed.runtime->begin_closing();
  bed.core->lock_db()->set_busy_timeout(200);
  testing::DatabaseHold hold(bed.core->config().database_path);
  // This read wants to store its mark and can't, which is the moment where it could put the
  // ordinary wait back.
  ASSERT_TRUE(read_messages(*bed.runtime, id, 10, std::nullopt));
  const auto begun = std::chrono::steady_clock::now();
  // The write has to fail, as the database is still held; what counts is how soon. With 200 ms it
  // ends far below the bound of 3 s, while a restored wait of 5 s would go past it.
  EXPECT_FALSE(bed.core->lock_db()->execute("UPDATE threads SET name = 'x' WHERE id = ?1", {id}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3)) << "the write waited the ordinary wait";
}

TEST(ThreadPages, ToolCallsCheckTheirLimit) {
  ThreadBed bed;
  const std::string id = bed.add_thread();
  const std::string first = bed.add_tool_call(id, ToolCallStatus::Completed);
  const std::string second = bed.add_tool_call(id, ToolCallStatus::Running);
  // The values just outside the range on either side. The limits themselves, 1 and 500, are
  // accepted further down.
  for (std::uint32_t bad : {0u, 501u}) {
    auto page = read_tool_calls(*bed.runtime, id, bad);
    ASSERT_FALSE(page) << bad;
    EXPECT_EQ(page.error().code(), "invalid_page_size");
    EXPECT_EQ(page.error().message(), "Page size must be between 1 and 500.");
  }
  auto page = read_tool_calls(*bed.runtime, id, 500);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  // The older call comes first in the page.
  EXPECT_EQ((*page)[0].id, first);
  EXPECT_EQ((*page)[1].status, ToolCallStatus::Running);
  // With room for only one, the newest call is kept: the limit cuts from the old end although the
  // page reads oldest first.
  EXPECT_EQ(read_tool_calls(*bed.runtime, id, 1)->front().id, second);
  EXPECT_EQ(read_tool_calls(*bed.runtime, core::new_id(), 5).error().code(), "thread_not_found");
  EXPECT_EQ(read_tool_calls(*bed.runtime, "x", 5).error().code(), "invalid_thread_id");
}

// Tool calls page back like messages, by a tool call id, and a message's cursor pages tool calls
// from the same place in the thread's one record order.
TEST(ThreadPages, ToolCallsPageBackwardsInTheRecordOrder) {
  // Calls and messages of one thread share a single order, so the calls here are mixed with a
  // message and a call of another thread.
  ThreadBed bed;
  const std::string id = bed.add_thread();
  const std::string other = bed.add_thread();
  std::vector<std::string> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(bed.add_tool_call(id, ToolCallStatus::Completed));
    // The message falls between calls[2] and calls[3]. The page read below spans that place and
    // must still hold two calls, so a message takes no place in a page of calls.
    if (i == 2) bed.add_message(id, MessageRole::Assistant, "between");
  }
  const std::string foreign = bed.add_tool_call(other, ToolCallStatus::Completed);
  auto ids = [](const std::vector<ToolCallRecord>& page) {
    std::vector<std::string> out;
    for (const auto& c : page) out.push_back(c.id);
    return out;
  };
  // The cursor's own call is left out, as with messages: before calls[4] come calls[2] and
  // calls[3].
  auto older = read_tool_calls(*bed.runtime, id, 2, calls[4]);
  ASSERT_TRUE(older);
  EXPECT_EQ(ids(*older), (std::vector<std::string>{calls[2], calls[3]}));
  EXPECT_EQ(ids(read_tool_calls(*bed.runtime, id, 5, calls[1]).value()), (std::vector<std::string>{calls[0]}));
  // Nothing lies before the first call. An empty page, and not an error, tells the caller that the
  // start is reached.
  EXPECT_TRUE(read_tool_calls(*bed.runtime, id, 5, calls[0]).value().empty());

  // A call of another thread and a string that is no id at all get the same error, unlike thread
  // ids, where malformed and unknown have separate codes.
  for (const std::string& bad : {foreign, std::string("nope")}) {
    auto refused = read_tool_calls(*bed.runtime, id, 5, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code(), "invalid_cursor");
    EXPECT_EQ(refused.error().message(), "The tool call cursor is invalid.");
  }
}

}  // namespace
}  // namespace zephalt::threads
