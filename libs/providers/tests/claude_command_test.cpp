/*
 * Checks how a session request becomes a command line, and the text sent to the running program.
 * The command tests fill a StartSessionRequest, pass it with a fixed new id to
 * claude_session_command, and compare either the whole argument list or the error. A real
 * temporary directory serves as the working folder, since the folder cases depend on what exists
 * on disk. The message tests need no folder and compare exact results.
 */
#include "zephalt/providers/claude/command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "zephalt/providers/claude/capabilities.hpp"

namespace zephalt::providers::claude {
namespace {

using core::PermissionMode;

const std::string kNewId = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";

// Every start line opens with these, in this order.
const std::string kFixed =
    "-p --input-format stream-json --output-format stream-json --verbose --include-partial-messages "
    "--permission-prompts none --strict-mcp-config";

// Splits kFixed at blanks, so no fixed argument may contain one. The mode arguments and deny rules
// come from the library's own functions: a comparison with this list proves their place in the
// order, not their content.
std::vector<std::string> expected_args(PermissionMode mode, std::vector<std::string> tail) {
  std::vector<std::string> args;
  std::istringstream words(kFixed);
  for (std::string word; words >> word;) args.push_back(word);
  for (auto& a : claude_mode_args(mode)) args.push_back(a);
  args.emplace_back("--disallowedTools");
  for (auto& r : claude_deny_rules(mode)) args.push_back(r);
  for (auto& t : tail) args.push_back(t);
  return args;
}

TEST(ClaudeSessionCommand, ArgumentsPerModeModelAndResume) {
  testing::TempDir dir;
  StartSessionRequest request;
  request.working_folder = dir.path().string();

  request.permission_mode = PermissionMode::Plan;
  auto line = claude_session_command(request, kNewId);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->session_id, kNewId);
  // kFixed gives ten words, indexes 0 to 9, so the mode's options start at index 10 in the literal
  // check below.
  EXPECT_EQ(line->args, expected_args(PermissionMode::Plan, {"--session-id", kNewId}));
  // The mode's own options sit right after the fixed ones.
  EXPECT_EQ(std::vector<std::string>(line->args.begin() + 10, line->args.begin() + 14),
            (std::vector<std::string>{"--restricted", "--permission-mode", "plan", "--disallowedTools"}));

  request.permission_mode = PermissionMode::Bypass;
  request.model = "claude-opus-4-1[1m]";
  line = claude_session_command(request, kNewId);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->args,
            expected_args(PermissionMode::Bypass, {"--model", "claude-opus-4-1[1m]", "--session-id", kNewId}));

  for (PermissionMode mode : {PermissionMode::Approve, PermissionMode::Auto, PermissionMode::Custom}) {
    request.permission_mode = mode;
    // The request is reused, and the Bypass case above left a model in it that would add --model
    // here.
    request.model.reset();
    request.resume_session_id = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";  // upper case passes unchanged
    line = claude_session_command(request, kNewId);
    ASSERT_TRUE(line.has_value());
    // When resuming, the session keeps the resumed id; kNewId appears neither here nor in the
    // arguments.
    EXPECT_EQ(line->session_id, "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    EXPECT_EQ(line->args, expected_args(mode, {"--resume", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"}));
  }
}

TEST(ClaudeSessionCommand, ChecksRunInOrder) {
  testing::TempDir dir;
  struct Case {
    std::string folder;
    std::optional<std::string> model;
    std::optional<std::string> resume;
    SessionRequestError error;
  };
  const std::string ok = dir.path().string();
  const std::string file = (dir.path() / "f.txt").string();
  { std::ofstream(file) << "x"; }
  // The order shows in the rows with several bad values: the first has all three wrong and reports
  // the folder, while the fifth has a good folder and reports the model before the id.
  const std::vector<Case> cases{
      {"relative/path", "-bad", "nope", SessionRequestError::WorkingFolder},
      {"", std::nullopt, std::nullopt, SessionRequestError::WorkingFolder},
      {ok + "/missing", std::nullopt, std::nullopt, SessionRequestError::WorkingFolder},
      {file, std::nullopt, std::nullopt, SessionRequestError::WorkingFolder},
      {ok, "-bad", "nope", SessionRequestError::Model},
      {ok, "", std::nullopt, SessionRequestError::Model},
      {ok, "has blank", std::nullopt, SessionRequestError::Model},
      {ok, std::string(129, 'm'), std::nullopt, SessionRequestError::Model},
      {ok, "opus", "nope", SessionRequestError::SessionId},
      {ok, std::nullopt, "--resume", SessionRequestError::SessionId},
  };
  for (const Case& c : cases) {
    StartSessionRequest request;
    request.working_folder = c.folder;
    request.model = c.model;
    request.resume_session_id = c.resume;
    const auto line = claude_session_command(request, kNewId);
    ASSERT_FALSE(line.has_value()) << c.folder << " " << c.model.value_or("-");
    EXPECT_EQ(line.error(), c.error) << c.folder << " " << c.model.value_or("-");
  }
  // With no model and no resume id, the new id is the only bad value left, so it is checked too.
  StartSessionRequest request;
  request.working_folder = ok;
  EXPECT_EQ(claude_session_command(request, "not-an-id").error(), SessionRequestError::SessionId);
}

TEST(ClaudeSessionCommand, MessageChecks) {
  EXPECT_EQ(check_message_text(""), ProviderCallError::io("The message is empty."));
  // The no-break space and the ideographic space count as blank, like the ASCII ones.
  EXPECT_EQ(check_message_text(" \t\r\n\u00a0\u3000"), ProviderCallError::io("The message is empty."));
  // The limit is inclusive: 1,048,576 bytes pass and one more is refused.
  EXPECT_EQ(check_message_text(std::string(1'048'577, 'x')), ProviderCallError::io("The message is too long to send."));
  EXPECT_EQ(check_message_text(std::string(1'048'576, 'x')), std::nullopt);
  EXPECT_EQ(check_message_text(" hi "), std::nullopt);
}

TEST(ClaudeSessionCommand, InputLines) {
  // The text keeps its outer blanks and line feed, the latter escaped. The match is exact, so key
  // order counts and the result carries no line feed of its own.
  EXPECT_EQ(claude_user_message_line("  hi \"there\"\n"),
            R"({"message":{"content":"  hi \"there\"\n","role":"user"},"parent_tool_use_id":null,"type":"user"})");
  // A lone 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. A raw string would not
  // process these hex escapes.
  EXPECT_EQ(
      claude_user_message_line("a\xff"),
      "{\"message\":{\"content\":\"a\xEF\xBF\xBD\",\"role\":\"user\"},\"parent_tool_use_id\":null,\"type\":\"user\"}");
  EXPECT_EQ(
      claude_interrupt_request_line(kNewId),
      R"({"request":{"subtype":"interrupt"},"request_id":"0b1c2d3e-4f50-4617-8899-aabbccddeeff","type":"control_request"})");
}

}  // namespace
}  // namespace zephalt::providers::claude
