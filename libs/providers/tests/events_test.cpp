/*
 * Pins the exact text that provider events and errors turn into. One list of sample events feeds
 * two tests: the first compares each event's JSON with the table row at the same position, the
 * second checks that the samples reach every kind and that the JSON value and the text form agree.
 * The error tests need no data file and keep the expected codes and texts beside the calls. A new
 * event kind therefore needs a sample in the list and a row at the same place in the table.
 */
#include "zephalt/providers/events.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/table.hpp"
#include "zephalt/providers/session.hpp"

namespace zephalt::providers {
namespace {

using core::ThreadStatus;

// Every kind once with values and, where a member is optional, once without; the golden lines of
// thread_events.jsonl follow the same order.
std::vector<ThreadEvent> sample_events() {
  permissions::NormalizedAction action{
      "r1", "t1", "w1", "claude-code", permissions::FileWriteAction{"src/a.txt"}, "Edit", "2025-01-01T00:00:00.000Z"};
  // Some values are chosen to strain the writer: a message with quotes, a newline, a control byte
  // and a byte that is not UTF-8, and 2^64 - 1, which neither a signed 64-bit number nor a double
  // can hold exactly.
  return {
      event::SessionStarted{"sess-1", "opus"},
      event::SessionStarted{"sess-2", std::nullopt},
      event::Status{ThreadStatus::Thinking, std::nullopt},
      event::Status{ThreadStatus::RunningCommand, "Run ls"},
      event::MessageDelta{"m1", "Hel"},
      event::MessageCompleted{"m1", "Hello \"you\"\n\x01\xff"},
      event::ToolRequested{"tc1", "Bash", "Run ls"},
      event::ToolStarted{"tc1"},
      event::ToolCompleted{"tc1", true, "done"},
      event::ToolCompleted{"tc2", false, std::nullopt},
      event::ApprovalRequired{"r1", action},
      event::FileChanged{"a.txt", FileChangeKind::Created},
      event::FileChanged{"b.txt", FileChangeKind::Deleted},
      event::Usage{UsageReport{12, 34, std::nullopt}},
      event::Usage{UsageReport{std::nullopt, std::nullopt, 18446744073709551615ULL}},
      event::TurnCompleted{true},
      event::Error{"interrupt_unconfirmed", "The turn didn't stop.", true},
      event::Exited{-1},
      event::Exited{std::nullopt},
      event::Exited{137},
  };
}

TEST(ThreadEvent, JsonMatchesGoldenLines) {
  const auto events = sample_events();
  const auto rows = testing::read_table("thread_events.jsonl");
  // Position is the only link between an event and its row, so unequal counts must end the test
  // before rows[i] is read past the end. The list holds 20 events, so the table needs 20 rows.
  ASSERT_EQ(rows.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].to_json(), rows[i].cells[0]) << "thread_events.jsonl line " << rows[i].line;
  }
}

TEST(ThreadEvent, EveryKindHasItsPlaceAndName) {
  // One flag per kind, set through the event's index. A kind that is added without a sample keeps
  // its flag false and is reported by name in the loop at the end.
  std::vector<bool> seen(kThreadEventKindCount, false);
  for (const ThreadEvent& e : sample_events()) {
    seen[e.index()] = true;
    // Looks at the first key and not merely for the key, so the order of the members counts too.
    EXPECT_EQ(e.to_json_value().begin().key(), "kind");
    EXPECT_EQ(e.to_json_value()["kind"], e.kind_name());
    // Any writer can write the value: bytes that are not UTF-8 were repaired already.
    EXPECT_EQ(e.to_json_value().dump(), e.to_json()) << e.kind_name();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << thread_event_kind_name(i);
  // Fixes both ends of the numbering, 0 and 12 for 13 kinds. A kind put in front of either one
  // shifts the later numbers and fails here.
  EXPECT_EQ(thread_event_kind_name(0), "session_started");
  EXPECT_EQ(thread_event_kind_name(12), "exited");
}

TEST(ProviderCallError, CodesDisplayTextsAndUserMessages) {
  struct Case {
    ProviderCallError error;
    std::string code;
    std::string display;
    std::string message;
  };
  // The last three factories take a detail. It is appended to the display text after a colon but
  // stays out of the user message: "broken pipe" shows in the former only.
  const std::vector<Case> cases{
      {ProviderCallError::not_installed(), "provider_not_installed", "the provider is not installed",
       "Claude Code isn't installed on this computer."},
      {ProviderCallError::not_authenticated(), "provider_not_authenticated", "the provider is not signed in",
       "Claude Code isn't signed in. Sign in with Claude Code, then resume this thread."},
      {ProviderCallError::unsupported(), "provider_unsupported", "the provider does not support this operation",
       "Claude Code doesn't support that."},
      {ProviderCallError::session_ended(), "provider_session_ended", "the session has ended",
       "The Claude Code session has ended. Resume the thread to continue."},
      {ProviderCallError::start_failed("Claude Code needs to be updated."), "provider_start_failed",
       "the provider failed to start: Claude Code needs to be updated.",
       "Claude Code couldn't start. Check that it works in a terminal, then resume this thread."},
      {ProviderCallError::io("broken pipe"), "provider_io_failed", "provider I/O failed: broken pipe",
       "Zephalt lost contact with Claude Code. Your conversation is saved; resume the thread to continue."},
      {ProviderCallError::protocol("bad line"), "provider_protocol_error",
       "the provider sent output Zephalt could not understand: bad line",
       "Claude Code sent output Zephalt couldn't understand. Your conversation is saved; resume the thread to "
       "continue."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    const auto [code, message] = c.error.code_and_message("Claude Code");
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    // The conversion must keep the code and the user message unchanged, and the display text moves
    // to the cause after the arrow in full_text(), so the detail is still there for diagnosis.
    const core::ZepError zep = c.error.to_zep_error("Claude Code");
    EXPECT_EQ(zep.category(), core::ErrorKind::Provider);
    EXPECT_EQ(zep.code(), c.code);
    EXPECT_EQ(zep.message(), c.message);
    EXPECT_EQ(zep.full_text(), "Provider/" + c.code + ": " + c.message + " <- " + c.display);
  }
}

TEST(SessionRequestError, DisplayTexts) {
  EXPECT_EQ(session_request_error_text(SessionRequestError::Model), "the model name is not valid");
  EXPECT_EQ(session_request_error_text(SessionRequestError::SessionId), "the session id is not valid");
  // One value covers both a relative path and a folder that does not exist, so the text has to
  // name both conditions.
  EXPECT_EQ(session_request_error_text(SessionRequestError::WorkingFolder),
            "the working directory must be an existing absolute folder");
}

}  // namespace
}  // namespace zephalt::providers
