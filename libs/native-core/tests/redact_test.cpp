#include "zephalt/base/redact.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <filesystem>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/table.hpp"
#include "zephalt/base/utf8.hpp"

using zephalt::core::redact;
using zephalt::core::redaction_rules;

namespace {

std::vector<nlohmann::json> read_jsonl(const std::string& path) {
  std::vector<nlohmann::json> rows;
  for (const auto& row : zephalt::testing::read_table_file(path)) rows.push_back(nlohmann::json::parse(row.cells[0]));
  return rows;
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// What redaction means, done the plain way: every rule in order, each replacing all its matches
// in the text the earlier ones produced.
std::string redact_rule_by_rule(std::string text) {
  zephalt::core::make_valid_utf8(text);
  for (const auto& rule : redaction_rules())
    re2::RE2::GlobalReplace(&text, *rule.pattern, re2::StringPiece(rule.replacement.data(), rule.replacement.size()));
  return text;
}

}  // namespace

TEST(Redact, AllSeventeenRulesCompileInOrder) {
  const auto& rules = redaction_rules();
  ASSERT_EQ(rules.size(), 17u);
  for (std::size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i].number, static_cast<int>(i + 1));
}

TEST(Redact, CaseTable) {
  const auto rows = read_jsonl(std::string(ZEPHALT_TEST_DATA_DIR) + "/redaction_cases.jsonl");
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(redact(row["in"].get<std::string>()), row["out"].get<std::string>())
        << "redaction_cases.jsonl line " << (i + 1) << ": " << row["name"].get<std::string>();
  }
}

// Text from outside (an agent tool's standard error) may hold bytes that are not UTF-8; a secret
// next to one is redacted all the same, and the result is valid UTF-8.
TEST(Redact, BytesThatAreNotUtf8NeitherHideASecretNorSurvive) {
  struct Case {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  for (const Case& c : {Case{"-----BEGIN RSA PRIVATE KEY-----\nMII\xff"
                             "abc\n-----END RSA PRIVATE KEY----- after",
                             "[REDACTED] after"},
                        Case{"https://user:pa\xffss@host/x", "https://[REDACTED]@host/x"},
                        Case{"api_key=ab\xc3(cdef tail", "api_key=[REDACTED] tail"},
                        Case{"plain \xed\xa0\x80 text", "plain " + fffd + fffd + fffd + " text"}}) {
    EXPECT_EQ(redact(c.in), c.out) << c.in;
  }
}

TEST(Redact, TextWithoutSecretComesBackUncopied) {
  std::string text(200, 'a');  // long enough to live on the heap
  const char* before = text.data();
  std::string out = redact(std::move(text));
  EXPECT_EQ(out.data(), before);
  EXPECT_EQ(out, std::string(200, 'a'));
}

TEST(Redact, MegabyteInputsAreHandledWhole) {
  // Shapes that make a backtracking engine quadratic: a long run of name characters that never
  // reaches a separator, and a begin line followed by a long body without an end line.
  std::string names(1 << 20, 'k');
  EXPECT_EQ(redact(names), names);
  std::string body = "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(1 << 20, 'A');
  EXPECT_EQ(redact(body), "[REDACTED]");
}

TEST(Redact, ConcurrentFirstUseSeesOneRuleList) {
  std::vector<std::thread> threads;
  std::vector<std::string> out(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&out, i] { out[i] = redact("password=hunter22"); });
  for (auto& t : threads) t.join();
  for (const auto& o : out) EXPECT_EQ(o, "password=[REDACTED]");
}

// Secret-shaped strings from two outside scanners' test tables. Their labels are other tools'
// verdicts, so each text is judged by our rules: whatever a rule matches in the text (apart from
// the part the rule keeps) must occur fewer times in the result (the same word may also stand
// elsewhere, as a member name for instance), and a second pass finds nothing new.
TEST(Redact, OutsideSecretSweep) {
  if (!std::filesystem::is_directory(ZEPHALT_FIXTURES_DIR)) {
    GTEST_SKIP() << "the shared fixtures are not beside this checkout: " << ZEPHALT_FIXTURES_DIR;
  }
  const auto rows = read_jsonl(std::string(ZEPHALT_FIXTURES_DIR) + "/secrets/redaction_cases.jsonl");
  ASSERT_GT(rows.size(), 100u);
  int redacted = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string text = rows[i]["text"].get<std::string>();
    const std::string out = redact(text);
    if (out != text) ++redacted;
    EXPECT_EQ(redact(out), out) << "fixture line " << (i + 1) << " changes again on a second pass";
    for (const auto& rule : redaction_rules()) {
      re2::StringPiece whole;
      std::size_t pos = 0;
      while (pos <= text.size() && rule.pattern->Match(text, pos, text.size(), re2::RE2::UNANCHORED, &whole, 1)) {
        std::string secret(whole.data(), whole.size());
        if (rule.pattern->NumberOfCapturingGroups() > 0) {
          re2::StringPiece groups[2];
          rule.pattern->Match(text, static_cast<std::size_t>(whole.data() - text.data()), text.size(),
                              re2::RE2::ANCHOR_START, groups, 2);
          secret = std::string(groups[0].data() + groups[1].size(), groups[0].size() - groups[1].size());
          if (!secret.empty() && secret.back() == '@' && rule.number <= 3) secret.pop_back();
        }
        // A secret that is itself only markers, or too short to tell apart from the kept text, says nothing.
        if (secret.size() >= 6 && secret.find("[REDACTED]") == std::string::npos) {
          EXPECT_LT(occurrences(out, secret), occurrences(text, secret))
              << "fixture line " << (i + 1) << ": rule " << rule.number << " secret survives: " << secret;
        }
        pos = static_cast<std::size_t>(whole.data() - text.data()) + std::max<std::size_t>(whole.size(), 1);
      }
    }
  }
  EXPECT_GT(redacted, 50);
}

// Redaction skips rules the combined pass rules out and finds a kept group's end without a
// backtracking search; the result must be the plain rule-by-rule one. Inputs: the case table,
// the outside secrets, texts where the kept part's own longest reach is not where the group ends
// (spaces the value may also hold), and texts joined at random from pieces that put markers,
// separators, quotes, odd spaces and tokens next to each other.
TEST(Redact, SameAsPlainRuleByRule) {
  std::vector<std::string> inputs;
  for (const auto& row : read_jsonl(std::string(ZEPHALT_TEST_DATA_DIR) + "/redaction_cases.jsonl"))
    inputs.push_back(row["in"].get<std::string>());
  if (std::filesystem::is_directory(ZEPHALT_FIXTURES_DIR)) {
    for (const auto& row : read_jsonl(std::string(ZEPHALT_FIXTURES_DIR) + "/secrets/redaction_cases.jsonl"))
      inputs.push_back(row["text"].get<std::string>());
  }
  std::vector<std::string> pieces;
  for (const auto& row : read_jsonl(std::string(ZEPHALT_TEST_DATA_DIR) + "/redaction_differential.jsonl")) {
    if (row.contains("text")) inputs.push_back(row["text"].get<std::string>());
    if (row.contains("piece")) pieces.push_back(row["piece"].get<std::string>());
  }
  ASSERT_FALSE(pieces.empty());
  pieces.emplace_back("\xff");
  std::mt19937 rng(11);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (std::uint32_t k = 1 + rng() % 8; k > 0; --k) text += pieces[rng() % pieces.size()];
    inputs.push_back(std::move(text));
  }
  int differ = 0;
  for (const auto& in : inputs) {
    const std::string want = redact_rule_by_rule(in);
    if (redact(in) != want && ++differ <= 10)
      ADD_FAILURE() << "input: " << in << "\nwant:  " << want << "\ngot:   " << redact(in);
  }
  EXPECT_EQ(differ, 0);
}
