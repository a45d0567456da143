#include "zephalt/providers/claude/normalize.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/log_recorder.hpp"
#include "support/table.hpp"
#include "zephalt/base/utf8.hpp"

namespace zephalt::providers::claude {
namespace {

using nlohmann::json;

// Records the events and the session calls in one list, in the order they happen. Session calls
// are recorded as {"host": ...} objects; the session id and the receipt only when they change.
class RecordingHost final : public NormalizerHost {
 public:
  std::vector<json> out;
  std::optional<std::string> session_id;
  bool receipt = false;

  void emit(ThreadEvent event) override {
    const std::string text = event.to_json();
    EXPECT_TRUE(core::is_valid_utf8(text)) << text;
    out.push_back(json::parse(text));
  }
  void adopt_session_id(const std::string& id) override {
    if (session_id == id) return;
    session_id = id;
    out.push_back({{"host", "session_id"}, {"id", id}});
  }
  void set_interrupt_receipt() override {
    if (receipt) return;
    receipt = true;
    out.push_back({{"host", "interrupt_receipt"}});
  }
  void complete_interrupt(const std::string& request_id, bool success) override {
    out.push_back({{"host", "interrupt_answer"}, {"request_id", request_id}, {"ok", success}});
  }
  void stop_for_host_request() override { out.push_back({{"host", "stop"}}); }
};

// Each case: {"case", "lines": [a string is sent as written, anything else compactly], "events"}.
TEST(ClaudeNormalizer, GoldenCases) {
  const auto rows = testing::read_table("claude_stream.jsonl");
  ASSERT_GT(rows.size(), 20u);
  for (const auto& row : rows) {
    const json c = json::parse(row.cells[0], nullptr, false);
    ASSERT_TRUE(c.is_object()) << "claude_stream.jsonl line " << row.line;
    RecordingHost host;
    NormalizerState state;
    for (const json& line : c.at("lines")) {
      normalize_claude_line(host, state, line.is_string() ? line.get<std::string>() : line.dump());
    }
    EXPECT_EQ(json(host.out), c.at("events")) << "claude_stream.jsonl line " << row.line << " (" << c.value("case", "")
                                              << ")\n got: " << json(host.out).dump();
  }
}

TEST(ClaudeNormalizer, UnreadableLinesAreCountedLoggedAndNoticedFiveTimes) {
  testing::LogRecorder log;
  RecordingHost host;
  NormalizerState state;
  const std::vector<std::string> lines{"not json",
                                       "[1]",
                                       R"({"type":7})",
                                       R"({"a":1} x)",
                                       R"({"type":"result"})",
                                       R"({"type":"stream_event","event":"x"})"};
  for (const auto& line : lines) normalize_claude_line(host, state, line);
  ASSERT_EQ(host.out.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(host.out[i]["message"], "Claude Code sent a line Zephalt couldn't read. It was skipped.");
  }
  EXPECT_EQ(host.out[4]["message"],
            "Claude Code keeps sending output Zephalt can't read. Further unreadable lines are skipped silently.");
  EXPECT_EQ(state.unreadable_lines, 6u);

  const auto records = log.with_event("provider.stream_parse_error", "WARN");
  ASSERT_EQ(records.size(), 6u);
  const std::vector<std::string> texts{
      "line is not valid JSON", "line is not a JSON object",           "message has no type",
      "line is not valid JSON", "result message is missing `subtype`", "stream_event message is missing `event`"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(records[i]["fields"]["error"], texts[i]);
    EXPECT_EQ(records[i]["fields"]["provider_id"], "claude-code");
    EXPECT_EQ(records[i]["target"], "zephalt_providers::claude::normalize");
  }

  // The counter saturates instead of wrapping back into the notices.
  state.unreadable_lines = std::numeric_limits<std::uint32_t>::max();
  normalize_claude_line(host, state, "{");
  EXPECT_EQ(state.unreadable_lines, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(host.out.size(), 5u);
}

TEST(ClaudeNormalizer, ALineNestedTooDeepIsUnreadable) {
  for (const std::size_t levels : {120, 70000, 100000}) {
    SCOPED_TRACE(levels);
    testing::LogRecorder log;
    RecordingHost host;
    NormalizerState state;
    // A tool call whose input nests `levels` deep inside the line's own five levels.
    std::string input(levels, '[');
    input += std::string(levels, ']');
    normalize_claude_line(host, state,
                          R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tu1",)"
                          R"("name":"Bash","input":{"command":"ls","deep":)" +
                              input + "}}]}}");
    if (levels < 128) {
      EXPECT_EQ(state.unreadable_lines, 0u);
      continue;
    }
    EXPECT_EQ(state.unreadable_lines, 1u);
    const auto records = log.with_event("provider.stream_parse_error", "WARN");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["fields"]["error"], "line nests deeper than 128 levels");
  }
}

TEST(ClaudeNormalizer, HostRequestIsLoggedOnTheSessionTarget) {
  testing::LogRecorder log;
  RecordingHost host;
  NormalizerState state;
  normalize_claude_line(host, state,
                        R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})");
  normalize_claude_line(host, state, R"({"type":"control_request"})");
  const auto records = log.with_event("provider.unexpected_control_request", "WARN");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["target"], "zephalt_providers::claude::session");
  EXPECT_EQ(records[0]["fields"]["subtype"], "can_use_tool");
  EXPECT_EQ(records[0]["fields"]["provider_id"], "claude-code");
  EXPECT_TRUE(records[1]["fields"]["subtype"].is_null());
  ASSERT_EQ(host.out.size(), 4u);
  EXPECT_EQ(host.out[1], json({{"host", "stop"}}));
}

// A stray byte that is not UTF-8 costs the character, not the line.
TEST(ClaudeNormalizer, InvalidBytesBecomeReplacementCharacters) {
  RecordingHost host;
  NormalizerState state;
  normalize_claude_line(host, state,
                        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})");
  normalize_claude_line(host, state,
                        "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":"
                        "\"text_delta\",\"text\":\"a\xff\xc3"
                        "b\"}}}");
  ASSERT_EQ(host.out.size(), 2u);
  EXPECT_EQ(host.out[1]["text"], "a\uFFFD\uFFFDb");
  EXPECT_EQ(state.unreadable_lines, 0u);
}

TEST(ClaudeNormalizer, Preview) {
  const std::string a200(200, 'a');
  const std::string e = "\u00e9";  // two bytes, one character
  std::string e160, e161;
  for (int i = 0; i < 160; ++i) e160 += e;
  e161 = e160 + e;
  const std::string ell = "\u2026";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"ls -la", "ls -la"},
      {"  ls  \t", "ls"},
      {a200, std::string(159, 'a') + ell},
      {a200 + "\nsecond", std::string(159, 'a') + ell},
      {"make\nmake install", "make " + ell},
      {"make\r\nmake install", "make " + ell},
      {"make\n\n  ", "make"},
      {"\nrest", ""},
      {"\nrest\nmore", " " + ell},
      {"", ""},
      {e160, e160},
      {e161, e160.substr(0, 159 * 2) + ell},
  };
  for (const Case& c : cases) EXPECT_EQ(preview(c.in), c.out) << c.in;
}

TEST(ClaudeNormalizer, CodeSuffixAndRetryReason) {
  EXPECT_EQ(code_suffix("Bad Thing: oops!"), "bad_thing__oops_");
  EXPECT_EQ(code_suffix(std::string(60, 'X')), std::string(48, 'x'));
  EXPECT_EQ(code_suffix("r\u00e9sum\u00e9 9"), "r_sum__9");  // one "_" per character, not per byte
  EXPECT_EQ(code_suffix(""), "");

  EXPECT_EQ(retry_reason("authentication_failed"), "an authentication failure");
  EXPECT_EQ(retry_reason("server_error"), "a server error");
  EXPECT_EQ(retry_reason("rate_limit"), "a rate limit");
  EXPECT_EQ(retry_reason("overloaded"), "the service being overloaded");
  EXPECT_EQ(retry_reason("Rate_Limit"), "an API error");
}

TEST(ClaudeNormalizer, ToolSummaries) {
  using core::ThreadStatus;
  struct Case {
    std::string tool;
    json input;
    std::string summary;
    ThreadStatus status;
  };
  const std::vector<Case> cases{
      {"Read", {{"file_path", "src/a.cpp"}}, "Read src/a.cpp", ThreadStatus::RunningTool},
      {"Glob", {{"pattern", "**/*.ts"}}, "Search files for **/*.ts", ThreadStatus::RunningTool},
      {"Grep", {{"pattern", "TODO"}}, "Search files for TODO", ThreadStatus::RunningTool},
      {"Edit", {{"file_path", "a.txt"}}, "Edit a.txt", ThreadStatus::Editing},
      {"Write", {{"file_path", "b.txt"}}, "Write b.txt", ThreadStatus::Editing},
      {"NotebookEdit", {{"notebook_path", "n.ipynb"}}, "Edit n.ipynb", ThreadStatus::Editing},
      {"WebFetch", {{"url", "https://x.test/"}}, "Fetch https://x.test/", ThreadStatus::RunningTool},
      {"WebSearch", {{"query", "fmt"}}, "Search the web for fmt", ThreadStatus::RunningTool},
      {"Bash", {{"command", "make\nmake test"}}, "Run make \u2026", ThreadStatus::RunningCommand},
      {"PowerShell", {{"command", "dir"}}, "Run dir", ThreadStatus::RunningCommand},
      {"Bash", json(nullptr), "Run ", ThreadStatus::RunningCommand},
      {"Read", {{"file_path", 7}}, "Read ", ThreadStatus::RunningTool},
      {"Write", json::array({"b.txt"}), "Write ", ThreadStatus::Editing},
      {"bash", {{"command", "ls"}}, "Use bash", ThreadStatus::RunningTool},
      {"mcp__srv__go", json::object(), "Use mcp__srv__go", ThreadStatus::RunningTool},
  };
  for (const Case& c : cases) {
    const auto [summary, status] = tool_summary(c.tool, c.input);
    EXPECT_EQ(summary, c.summary) << c.tool;
    EXPECT_EQ(status, c.status) << c.tool;
  }
}

TEST(ClaudeNormalizer, ModelNames) {
  for (const std::string& ok :
       std::vector<std::string>{"opus", "claude-opus-4-1[1m]", "a.b_c:d", std::string(128, 'm')}) {
    EXPECT_TRUE(is_valid_model_name(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "-x", "a b", "a;b", "<synthetic>", std::string(129, 'm')}) {
    EXPECT_FALSE(is_valid_model_name(bad)) << bad;
  }
}

// Every recorded line goes through (nothing crashes, every event is valid JSON text), and each
// real capture gives the events of claude_captures.jsonl.
TEST(ClaudeNormalizer, RecordedStreams) {
  const std::filesystem::path folder = std::filesystem::path(ZEPHALT_FIXTURES_DIR) / "agent-stream";
  if (!std::filesystem::is_directory(folder)) {
    GTEST_SKIP() << "the shared fixtures are not beside this checkout: " << ZEPHALT_FIXTURES_DIR;
  }
  std::map<std::string, json> golden;
  const auto rows = testing::read_table("claude_captures.jsonl");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const json c = json::parse(row.cells[0]);
    golden[c.at("file").get<std::string>()] = c.at("events");
  }
  std::size_t files = 0;
  std::set<std::string> checked;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    std::ifstream in(entry.path());
    RecordingHost host;
    NormalizerState state;
    for (std::string line; std::getline(in, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      normalize_claude_line(host, state, line);
    }
    const std::string name = entry.path().filename().string();
    if (const auto it = golden.find(name); it != golden.end()) {
      checked.insert(name);
      EXPECT_EQ(json(host.out), it->second) << name << "\n got: " << json(host.out).dump();
    }
  }
  EXPECT_GE(files, 10u);
  EXPECT_EQ(checked.size(), golden.size()) << "a capture named in claude_captures.jsonl is missing";
}

// A turn that ends on a result line too long to read ends as any turn does: an interrupt confirmed
// during it does not carry over and hide the next turn's error.
TEST(ClaudeNormalizer, ATooLongResultEndsTheTurnAndItsInterrupt) {
  RecordingHost host;
  NormalizerState state;
  normalize_claude_line(host, state,
                        R"({"type":"control_response","response":{"request_id":"r1","subtype":"success"}})");
  normalize_too_long_line(host, state, R"({"type":"result","subtype":"success","result":"aaaa)", "aaaa\"}");
  host.out.clear();
  normalize_claude_line(host, state, R"({"type":"result","subtype":"error_during_execution","is_error":true})");
  ASSERT_FALSE(host.out.empty());
  EXPECT_EQ(host.out.front().value("kind", ""), "usage") << json(host.out).dump();
  const bool error_shown = std::any_of(host.out.begin(), host.out.end(), [](const json& e) {
    return e.value("kind", "") == "error" && e.value("code", "") == "turn_error_during_execution";
  });
  EXPECT_TRUE(error_shown) << json(host.out).dump();
}

}  // namespace
}  // namespace zephalt::providers::claude
