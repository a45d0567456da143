/*
 * Checks how a command's arguments are read into C++ types and how command failures look to the
 * page and in the log. Rows of command_args.jsonl name a type, which read_as maps to the matching
 * template instance, turning the outcome back into JSON or error text for comparison. The
 * remaining tests fix the two JSON forms of CommandError and what log_command_failure keeps for
 * the page and writes to the log.
 */
#include "zephalt/desktop/command.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_channel.hpp"
#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "zephalt/core/settings.hpp"

namespace {

using namespace zephalt::desktop;
using zephalt::core::SettingsPatch;
using zephalt::testing::FakeChannelResolver;

// Reads the argument "k" of command "probe" as the row's type; gives the value as JSON, or the
// host's text error.
std::expected<nlohmann::json, std::string> read_as(const std::string& type, const CommandCall& call) {
  // Shared ending for the branches below: a failed read must be of the invalid-args kind and gives
  // its text, while a value goes through the branch's own conversion to JSON.
  auto out = [](auto result, auto to_json) -> std::expected<nlohmann::json, std::string> {
    if (!result) {
      EXPECT_TRUE(result.error().is_invalid_args());
      return std::unexpected(result.error().text());
    }
    return to_json(*result);
  };
  auto same = [](const auto& v) { return nlohmann::json(v); };
  // An empty optional becomes JSON null, so a row can expect null for it.
  auto optional = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  if (type == "string") return out(string_command_arg(call, "probe", "k"), same);
  if (type == "optional_string")
    return out(command_arg_value<std::optional<std::string>>(call, "probe", "k"), optional);
  if (type == "u16") return out(command_arg_value<std::uint16_t>(call, "probe", "k"), same);
  if (type == "u32") return out(command_arg_value<std::uint32_t>(call, "probe", "k"), same);
  if (type == "u64") return out(command_arg_value<std::uint64_t>(call, "probe", "k"), same);
  if (type == "i64") return out(command_arg_value<std::int64_t>(call, "probe", "k"), same);
  if (type == "optional_i64") return out(command_arg_value<std::optional<std::int64_t>>(call, "probe", "k"), optional);
  if (type == "object") return out(command_arg_value<nlohmann::json>(call, "probe", "k"), same);
  if (type == "channel") {
    // A handle is reduced to whether it holds a channel, which a row can state as plain text.
    return out(command_arg_value<ChannelHandle>(call, "probe", "k"),
               [](const ChannelHandle& c) { return nlohmann::json(c ? "channel" : "none"); });
  }
  if (type == "patch") {
    // Of the patch only the theme is rendered, and a patch without one gives {}. A row can't see
    // other settings through this type.
    return out(command_arg_value<SettingsPatch>(call, "probe", "k"), [](const SettingsPatch& p) {
      nlohmann::json j = nlohmann::json::object();
      if (p.theme) j["theme"] = std::string(zephalt::core::enum_name(*p.theme));
      return j;
    });
  }
  // A misspelt type in the table fails the test here; the return after it only satisfies the
  // signature.
  ADD_FAILURE() << "unknown type " << type;
  return std::unexpected(std::string());
}

TEST(CommandArgs, Table) {
  // Created before the rows are read so that it covers them all; the check at the end proves that
  // argument errors leave no log record.
  zephalt::testing::LogRecorder logs;
  FakeChannelResolver channels;
  (void)channels.make();  // channel 1
  for (const auto& [line_no, cells] : zephalt::testing::read_table("command_args.jsonl")) {
    const std::string& line = cells[0];
    SCOPED_TRACE("command_args.jsonl line " + std::to_string(line_no));
    const auto row = nlohmann::json::parse(line);
    CommandCall call;
    call.channels = &channels;
    // A raw row sends three bytes in place of JSON arguments, to test reading a named argument
    // from a payload that has none.
    if (row.value("raw", false)) {
      call.payload = std::vector<std::uint8_t>{1, 2, 3};
    } else {
      call.payload = row["args"];
    }
    const auto got = read_as(row["type"], call);
    if (row.contains("error")) {
      ASSERT_FALSE(got) << got->dump();
      // Rows hold just the tail of the message. For "missing required key k" the full text would
      // be "invalid args `k` for command `probe`: missing required key k".
      EXPECT_EQ(got.error(), "invalid args `k` for command `probe`: " + row["error"].get<std::string>());
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, row["value"]);
    }
  }
  EXPECT_TRUE(logs.records().empty());
}

// The page can tell the kinds apart by JSON type: an IpcError is an object with four keys, and an
// argument error is a bare string.
TEST(CommandError, PageFormOfBothKinds) {
  const CommandError ipc(zephalt::core::IpcError{zephalt::core::ErrorKind::Terminal, "terminal_busy", "Busy.", true});
  EXPECT_EQ(ipc.to_json().dump(),
            R"({"category":"terminal","code":"terminal_busy","message":"Busy.","retryable":true})");
  const auto text =
      CommandError::invalid_args(invalid_args_text("id", "events_unsubscribe", "missing required key id"));
  EXPECT_EQ(text.to_json().dump(), R"("invalid args `id` for command `events_unsubscribe`: missing required key id")");
}

// The cause "database is locked" appears in the log record's error field, while the IpcError given
// back has no place for it: the page sees just the category, code, message and retryable flag.
TEST(LogCommandFailure, LogsOnceAndKeepsCategoryCodeMessageAndFlag) {
  zephalt::testing::LogRecorder logs;
  using zephalt::core::ErrorKind;
  auto error = zephalt::core::ZepError(ErrorKind::Database, "database_busy", "Busy.")
                   .with_cause(zephalt::core::TextCause("database is locked"))
                   .retryable();
  const auto ipc = log_command_failure("settings_update", std::move(error));
  EXPECT_EQ(ipc, (zephalt::core::IpcError{ErrorKind::Database, "database_busy", "Busy.", true}));
  const auto records = logs.with_event("ipc.command_failed", "ERROR");
  // Exactly one record, since a second would report the same failure twice.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["target"], "zephalt_core::runtime");
  EXPECT_EQ(records[0]["fields"]["command"], "settings_update");
  EXPECT_EQ(records[0]["fields"]["error_code"], "database_busy");
  EXPECT_NE(records[0]["fields"]["error"].get<std::string>().find("database is locked"), std::string::npos);
}

}  // namespace
