/*
 * Checks how a call made by name reaches its command and how the answer comes back.
 * DispatchFixture sets a Dispatcher over two small pools, and Call turns the responder into a
 * future, so a test can wait for an answer and see which thread gave it. An unknown name makes
 * invoke return false with nothing answered; bad arguments, missing services and a stopped pool
 * make it return true and send the refusal through the responder. The nesting cases start one step
 * earlier, from message text passed to read_call_message.
 */
#include "zephalt/desktop/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/desktop_harness.hpp"
#include "support/table.hpp"
#include "zephalt/desktop/call_message.hpp"
#include "zephalt/desktop/host_commands.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::testing::DesktopHarness;

// What one call answered, and on which thread.
struct Answer {
  CommandResult result;
  std::thread::id thread;
};

// The responder captures this object's address, so a Call must stay in place until its answer has
// arrived. A second answer would make set_value throw, because a promise can be set once.
struct Call {
  std::promise<Answer> promise;
  // Initialised from promise, which therefore has to be declared before it.
  std::future<Answer> future = promise.get_future();
  Responder responder() {
    // The thread id is read inside the callback, so it names the thread that answers and not the
    // one that made the call.
    return [this](CommandResult result) { promise.set_value(Answer{std::move(result), std::this_thread::get_id()}); };
  }
};

class WindowStub final : public WindowControl {
 public:
  zephalt::core::Status show() override { return {}; }
  zephalt::core::Status focus() override { return {}; }
  zephalt::core::Status unminimise() override { return {}; }
  zephalt::core::Result<bool> visible() override { return true; }
  void set_theme(std::optional<bool>) override {}
};

// Members are destroyed in reverse order: the dispatcher goes first, then the pools, then the
// window and the harness whose addresses it was given. Keep the dispatcher last.
struct DispatchFixture {
  DesktopHarness h;
  WindowStub window;
  TaskPool workers{"test-worker", 2, 2};
  TaskPool blocking{"test-blocking", 0, 4};
  Dispatcher dispatcher{Services{.app = &h.state, .views = &h.views, .window = &window}, workers, blocking};

  bool invoke(std::string_view name, nlohmann::json args, Call& call) {
    // The null argument is the channel resolver, which these calls do without.
    return dispatcher.invoke(name, h.call(std::move(args)), nullptr, call.responder());
  }
};

TEST(Dispatcher, TableNamesEveryCommandWithItsPlace) {
  const auto rows = zephalt::testing::read_table("commands.tsv");
  // The count is fixed on purpose of the comparison: adding a command means changing the table
  // file, the command table and this number together.
  ASSERT_EQ(rows.size(), 49u);
  const auto table = command_table();
  // Stops the test before the loop could index past the end of the shorter list. Rows are then
  // compared by position, so the order of the two tables must match.
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("commands.tsv line " + std::to_string(rows[i].line));
    ASSERT_EQ(rows[i].cells.size(), 3u);
    EXPECT_EQ(table[i].name, rows[i].cells[0]);
    EXPECT_EQ(table[i].runs == Runs::Main, rows[i].cells[1] == "main");
    EXPECT_EQ(table[i].body != nullptr, rows[i].cells[2] == "yes");
    // Compares addresses: the lookup must return the table's own entry. A name listed twice would
    // fail for one of its two rows.
    EXPECT_EQ(find_command(rows[i].cells[0]), &table[i]);
  }
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  DispatchFixture f;
  // Names must match exactly, so a capital letter, a trailing space and empty text all miss.
  for (const char* name : {"no_such_command", "Boot", "boot ", "", "plugin:window|set_theme"}) {
    Call call;
    EXPECT_FALSE(f.invoke(name, nlohmann::json::object(), call)) << name;
    // A zero wait reads the future's state without blocking; timeout means that the responder has
    // not been called.
    EXPECT_EQ(call.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "nothing answered";
  }
  EXPECT_EQ(command_not_found("no_such_command").text(), "Command no_such_command not found");
}

TEST(Dispatcher, MainThreadCommandsAnswerBeforeInvokeReturnsPoolCommandsOnAPoolThread) {
  DispatchFixture f;
  Call boot;
  ASSERT_TRUE(f.invoke("boot", nlohmann::json::object(), boot));
  // Being ready without any wait shows that the command ran inside invoke. The thread id below
  // confirms it.
  ASSERT_EQ(boot.future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered inline";
  const Answer booted = boot.future.get();
  EXPECT_EQ(booted.thread, std::this_thread::get_id());
  ASSERT_TRUE(booted.result) << zephalt::testing::describe(booted.result);
  EXPECT_TRUE((*booted.result)["startupError"].is_null());

  Call settings;
  ASSERT_TRUE(f.invoke("settings_get", nlohmann::json::object(), settings));
  // Blocks until the pool has run the command, so no sleep or polling is needed.
  const Answer got = settings.future.get();
  EXPECT_NE(got.thread, std::this_thread::get_id());
  ASSERT_TRUE(got.result) << zephalt::testing::describe(got.result);
  EXPECT_TRUE(got.result->contains("theme"));
}

TEST(Dispatcher, BadArgumentsAndMissingServicesAnswerTheHostText) {
  DispatchFixture f;
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string text;
  };
  // The first three are faults in the arguments: a wrong type, a value out of range and a missing
  // key. The last two fail because DispatchFixture fills in just app, views and window among the
  // services.
  const std::vector<Case> cases{
      {"events_unsubscribe",
       {{"id", "seven"}},
       "invalid args `id` for command `events_unsubscribe`: invalid type: found a string, expected an unsigned "
       "64-bit integer"},
      {"events_recent",
       {{"limit", -1}},
       "invalid args `limit` for command `events_recent`: invalid value: integer -1, expected an integer from 0 to "
       "4294967295"},
      {"terminal_write", nlohmann::json::object(),
       "invalid args `terminalId` for command `terminal_write`: missing required key terminalId"},
      {"thread_get", {{"threadId", "t"}}, "state not managed for `ThreadCommandState` on command `thread_get`"},
      {"providers_list", nlohmann::json::object(),
       "state not managed for `ProviderRegistry` on command `providers_list`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    // The names are known, so invoke accepts the call and the fault arrives as its answer.
    ASSERT_TRUE(f.invoke(c.name, c.args, call));
    const Answer answer = call.future.get();
    ASSERT_FALSE(answer.result);
    // A missing service is answered with the same kind of error as a bad argument, so this check
    // holds for all five cases.
    ASSERT_TRUE(answer.result.error().is_invalid_args()) << zephalt::testing::describe(answer.result);
    EXPECT_EQ(answer.result.error().text(), c.text);
  }
}

// A value nested `levels` deep: "[[...]]" or {"a":{"a":...}}.
std::string nested(std::size_t levels, bool object) {
  std::string text;
  // An object level takes six characters, five to open and one to close; an array level takes two.
  // As an example, nested(2, true) gives {"a":{"a":1}} and nested(2, false) gives [[1]].
  text.reserve(levels * 6);
  for (std::size_t i = 0; i < levels; ++i) text += object ? "{\"a\":" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += object ? '}' : ']';
  return text;
}

// The parts are pasted in without escaping, so command and argument must be plain names and value
// must already be JSON text.
std::string call_text(std::string_view command, std::string_view argument, const std::string& value) {
  return R"({"cmd":")" + std::string(command) + R"(","args":{")" + std::string(argument) + R"(":)" + value +
         R"(},"key":"k","page":"p"})";
}

TEST(Dispatcher, AnArgumentNestedTooDeepIsRefusedWithTheInvalidArgumentsText) {
  DispatchFixture f;
  const auto rows = zephalt::testing::read_table("deep_arguments.tsv");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE("deep_arguments.tsv line " + std::to_string(row.line));
    // The cells are the command, the argument, the number of levels and the form of the value; a
    // last cell other than "object" means arrays.
    ASSERT_EQ(row.cells.size(), 4u);
    const std::string& command = row.cells[0];
    const std::string& argument = row.cells[1];
    auto message =
        read_call_message(call_text(command, argument, nested(std::stoul(row.cells[2]), row.cells[3] == "object")));
    // The message is still read, with its name, key and page intact, although one argument is too
    // deep. The refusal comes later, when the dispatcher gets the call.
    ASSERT_TRUE(message);
    EXPECT_EQ(message->name, command);
    EXPECT_EQ(message->key, "k");
    EXPECT_EQ(message->page, "p");
    Call call;
    ASSERT_TRUE(f.dispatcher.invoke(command, command_call(*message, "main"), nullptr, call.responder()));
    const Answer answer = call.future.get();
    ASSERT_FALSE(answer.result);
    ASSERT_TRUE(answer.result.error().is_invalid_args()) << zephalt::testing::describe(answer.result);
    EXPECT_EQ(answer.result.error().text(),
              "invalid args `" + argument + "` for command `" + command + "`: the value nests deeper than 128 levels");
  }
}

TEST(Dispatcher, ArgumentsUpToTheNestingLimitAreReadWhole) {
  // 128 levels are the argument's own; the message and its "args" add two.
  auto kept = read_call_message(call_text("events_recent", "limit", nested(128, false)));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->deep_argument);
  // Reading does not check types: a nested array is no valid limit, yet it is kept here unchanged
  // down to its innermost 1.
  EXPECT_EQ(kept->args["limit"].dump(), nested(128, false));
  auto cut = read_call_message(call_text("events_recent", "limit", nested(129, false)));
  ASSERT_TRUE(cut);
  // At 129 levels, one past the limit, the message is still returned but names the argument that
  // was too deep.
  EXPECT_EQ(cut->deep_argument, "limit");
  // Two arguments too deep: neither may be read as absent, so the arguments as a whole are refused.
  auto two = read_call_message(R"({"cmd":"plugin:event|emit_to","args":{"target":)" + nested(129, false) +
                               R"(,"event":"e","payload":)" + nested(129, true) + "}}");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->deep_argument, "");

  // Arguments as a whole nested too deep; something else nested too deep is no call at all.
  auto whole = read_call_message(R"({"cmd":"boot","args":)" + nested(200, false) + R"(,"key":"k","page":"p"})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->deep_argument, "");
  EXPECT_FALSE(read_call_message(R"({"cmd":"boot","args":{},"key":)" + nested(200, true) + "}"));
  // A reader that recursed once per level could run out of stack on this text; it must come back
  // with no message instead.
  EXPECT_FALSE(read_call_message(nested(100000, false)));
  EXPECT_FALSE(read_call_message(R"({"cmd":1})"));
  EXPECT_FALSE(read_call_message("not json"));
}

TEST(Dispatcher, AHugeRefusedValueComesBackCut) {
  DispatchFixture f;
  const std::string huge(10'000'000, 'v');
  // The form in which a refusal repeats a long text: its first 64 characters and three dots.
  const std::string shown = std::string(64, 'v') + "...";
  // The huge text stands as a plain value in two cases and as an object's key in the other two,
  // since a refusal may repeat either.
  const struct {
    const char* name;
    nlohmann::json args;
  } cases[] = {
      {"permission_settings_update", {{"defaultMode", huge}}},
      {"thread_set_permission_mode", {{"threadId", "t"}, {"mode", {{huge, nullptr}}}}},
      {"approval_list", {{"status", huge}}},
      {"settings_update", {{"patch", {{huge, "dark"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Call call;
    ASSERT_TRUE(f.invoke(c.name, c.args, call));
    const Answer answer = call.future.get();
    ASSERT_FALSE(answer.result);
    // The description is cut as well, so that a failure does not print ten million characters.
    ASSERT_TRUE(answer.result.error().is_invalid_args()) << zephalt::testing::describe(answer.result).substr(0, 300);
    const std::string& text = answer.result.error().text();
    EXPECT_LT(text.size(), 1000u);
    EXPECT_NE(text.find(shown), std::string::npos) << text;
  }
  // A name no facility knows, as the refusal repeats it.
  EXPECT_EQ(command_not_found(huge).text(), "Command " + shown + " not found");
  // Between the colon and the bar stands the plugin's name; that part is shortened and repeated,
  // and what follows the bar is left out.
  EXPECT_EQ(command_not_found("plugin:" + huge + "|x").text(), "plugin " + shown + " not found");
}

TEST(Dispatcher, APoolCommandAnswersAfterItsPageHasGone) {
  DispatchFixture f;
  Call call;
  {
    // The call (and the page's resolver) are handed over whole; nothing of the caller is kept.
    auto channels = std::make_shared<zephalt::testing::FakeChannelResolver>();
    // The test's own reference to the resolver ends with this block, possibly while the command is
    // still waiting or running. The Call is declared outside because the responder points to it.
    ASSERT_TRUE(f.dispatcher.invoke("workspace_list", f.h.call(), channels, call.responder()));
  }
  const Answer answer = call.future.get();
  ASSERT_TRUE(answer.result) << zephalt::testing::describe(answer.result);
  EXPECT_TRUE(answer.result->is_array());
}

TEST(Dispatcher, AStoppedPoolRefusesTheCallWithAText) {
  DispatchFixture f;
  // True means that the pool came to rest within the five seconds, so the call below meets a pool
  // that has already stopped.
  ASSERT_TRUE(f.workers.stop(std::chrono::seconds(5)));
  Call call;
  ASSERT_TRUE(f.invoke("settings_get", nlohmann::json::object(), call));
  // The promise lives in the Call, so a task dropped without an answer would leave this waiting
  // for ever. The pool's refusal has to reach the responder.
  const Answer answer = call.future.get();
  ASSERT_FALSE(answer.result);
  EXPECT_EQ(answer.result.error().text(), "command settings_get refused: Zephalt is closing");
}

}  // namespace
