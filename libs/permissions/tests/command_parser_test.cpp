/*
 * Renders what parse_shell returns as compact strings and compares them with expected ones from a
 * table, then holds the parser to general rules on input too large or too odd to spell out.
 * expect_sound carries those rules and is shared by the fixture corpus and the random lines. The
 * long-line test adds exact counts and size bounds, so a parser that loses words or keeps
 * overlapping substitutions fails there. Most inputs run in both parse modes.
 */
#include "zephalt/permissions/command/parser.hpp"

#include <gtest/gtest.h>
#include <filesystem>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace zephalt::permissions::command;

// Brackets make empty words and inner spaces visible: an empty quoted word shows as []Q. The flags
// come in the fixed order D, G, Q, which expected strings must follow.
std::string render(const ShellWord& w) {
  std::string out = "[" + w.text + "]";
  if (w.dynamic) out += 'D';
  if (w.has_glob) out += 'G';
  if (w.quoted) out += 'Q';
  return out;
}

// Words come first and redirections last, whatever their order in the line, so a table row can't
// tell "ls >out" from a redirection written before the word.
std::string render(const SimpleCommand& c) {
  std::string out = c.after_pipe ? "|" : "";
  auto add = [&](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  for (const auto& w : c.words) add(render(w));
  for (const auto& r : c.redirections) {
    // A kind that is neither Input nor Output shows as "<<".
    const char* op = r.kind == RedirectionKind::Input ? "<" : r.kind == RedirectionKind::Output ? ">" : "<<";
    add(op + render(r.target));
  }
  return out;
}

std::vector<std::string> render(const std::vector<SimpleCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(render(c));
  return out;
}

// A function that returns a value can't use a fatal gtest assertion, so an unreadable file records
// a failure and yields an empty list. Callers that index the result need their own size check.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ShellParser, CaseTable) {
  const auto lines = read_lines(std::string(ZEPHALT_TEST_DATA_DIR) + "/parser_cases.jsonl");
  ASSERT_FALSE(lines.empty());
  for (std::size_t n = 0; n < lines.size(); ++n) {
    // Blank lines are skipped but still counted, so n + 1 in the trace stays the line number in
    // the table.
    if (lines[n].empty()) continue;
    const auto row = nlohmann::json::parse(lines[n]);
    const std::string line = row.at("line");
    const std::string mode = row.at("mode");
    const auto commands = row.at("commands").get<std::vector<std::string>>();
    const auto substitutions = row.at("substitutions").get<std::vector<std::string>>();
    const auto issues = row.at("issues").get<std::vector<std::string>>();
    std::vector<ParseMode> modes;
    // The two tests exclude rather than select: "path" leaves Path, "shell" leaves Shell, and
    // another value runs the row in both modes with the same expected result.
    if (mode != "path") modes.push_back(ParseMode::Shell);
    if (mode != "shell") modes.push_back(ParseMode::Path);
    for (ParseMode m : modes) {
      SCOPED_TRACE("parser_cases.jsonl line " + std::to_string(n + 1) + " (" + row.at("case").get<std::string>() +
                   "), " + (m == ParseMode::Shell ? "shell" : "path") + " mode");
      const ParsedCommand parsed = parse_shell(line, m);
      EXPECT_EQ(render(parsed.commands), commands);
      EXPECT_EQ(parsed.substitutions, substitutions);
      EXPECT_EQ(parsed.issues, issues);
    }
  }
}

TEST(ShellParser, ScanParenthesisedFindsTheClosingParenthesis) {
  const std::string text = "$(a (b) 'c)' \"d)\" \\) e) tail";
  // The scan starts at offset 2, just past "$(". The pair around b nests and closes itself, while
  // the parentheses in single quotes, in double quotes and after the backslash don't count, so the
  // match is the one before " tail".
  const auto found = scan_parenthesised(text, 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->inner, "a (b) 'c)' \"d)\" \\) e");
  // close is the index of the closing parenthesis itself, not of the character after it.
  EXPECT_EQ(text.substr(found->close), ") tail");
  // The one ")" here closes the nested "(b", which leaves the outer level open. In the next line
  // the one ")" is quoted.
  EXPECT_FALSE(scan_parenthesised("$(a (b)", 2).has_value());
  EXPECT_FALSE(scan_parenthesised("$(a ')'", 2).has_value());
}

// Every substitution the parser keeps is a piece of the line itself, so that
// a nested analysis reads exactly what the shell would run.
void expect_sound(const std::string& line, ParseMode mode, const std::string& where) {
  const ParsedCommand parsed = parse_shell(line, mode);
  for (const auto& sub : parsed.substitutions) EXPECT_NE(line.find(sub), std::string::npos) << where << ": " << sub;
  for (const auto& c : parsed.commands) EXPECT_FALSE(c.words.empty() && c.redirections.empty()) << where;
  // The result is dropped: this checks that a kept substitution can itself be parsed without
  // crashing, one level down.
  for (const auto& sub : parsed.substitutions) (void)parse_shell(sub, mode);
}

// Empty cells in the middle are kept but a trailing one is lost: "a\t\tb" gives three cells, "a\t"
// gives one. Rows can therefore be shorter than the header, and column lookups must check the
// size.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, '\t')) cells.push_back(cell);
  return cells;
}

TEST(ShellParser, ParsesEveryFixtureLine) {
  if (!std::filesystem::is_directory(ZEPHALT_FIXTURES_DIR)) {
    GTEST_SKIP() << "the shared fixtures are not beside this checkout: " << ZEPHALT_FIXTURES_DIR;
  }
  const std::string dir = std::string(ZEPHALT_FIXTURES_DIR) + "/commands/";
  std::vector<std::pair<std::string, std::string>> corpus;  // where, line
  // A failed ASSERT in this lambda leaves the lambda, not the test, so the corpus may then be
  // short when the loop below is reached.
  auto add_tsv = [&](const std::string& file, const std::vector<std::string>& columns) {
    const auto lines = read_lines(dir + file);
    ASSERT_GT(lines.size(), 1u) << file;
    const auto header = split_tabs(lines[0]);
    for (const auto& column : columns) {
      const auto it = std::find(header.begin(), header.end(), column);
      ASSERT_NE(it, header.end()) << file << " " << column;
      const auto index = static_cast<std::size_t>(it - header.begin());
      for (std::size_t n = 1; n < lines.size(); ++n) {
        const auto cells = split_tabs(lines[n]);
        if (index < cells.size()) corpus.emplace_back(file + ":" + std::to_string(n + 1), cells[index]);
      }
    }
  };
  add_tsv("atomic_red_team_selected.tsv", {"command_line"});
  add_tsv("tldr_selected_commands.tsv", {"command_template", "command_filled"});
  for (const auto& [where, argv] : [&] {
         std::vector<std::pair<std::string, std::string>> rows;
         const auto lines = read_lines(dir + "codex_command_safety_cases.tsv");
         for (std::size_t n = 1; n < lines.size(); ++n)
           rows.emplace_back("codex:" + std::to_string(n + 1), split_tabs(lines[n]).at(0));
         return rows;
       }()) {
    std::string joined;
    // Words are joined by spaces without quoting, so an argument holding a space splits again.
    // That is enough here, as the corpus needs varied text and not the original argv.
    for (const auto& word : nlohmann::json::parse(argv)) joined += word.get<std::string>() + " ";
    corpus.emplace_back(where, joined);
  }
  const auto jsonl = read_lines(dir + "tree_sitter_bash_corpus_inputs.jsonl");
  for (std::size_t n = 0; n < jsonl.size(); ++n)
    corpus.emplace_back("tree-sitter:" + std::to_string(n + 1),
                        nlohmann::json::parse(jsonl[n]).at("input").get<std::string>());

  ASSERT_GT(corpus.size(), 2000u);
  for (const auto& [where, line] : corpus) {
    expect_sound(line, ParseMode::Shell, where);
    expect_sound(line, ParseMode::Path, where);
  }
}

TEST(ShellParser, HostileLongLines) {
  constexpr std::size_t size = 16384;
  // Adds whole pieces only, so the result may fall short of size but never exceeds it or ends in
  // half a piece.
  auto repeat = [](const std::string& piece) {
    std::string out;
    while (out.size() + piece.size() <= size) out += piece;
    return out;
  };

  // Each "!" is a word of its own.
  const auto bangs = parse_shell(repeat("! "), ParseMode::Shell);
  ASSERT_EQ(bangs.commands.size(), 1u);
  EXPECT_EQ(bangs.commands[0].words.size(), size / 2);

  // Pairs of quotes are empty words; an odd quote at the end stops the parse.
  const auto quotes = parse_shell(repeat("\"\" '' "), ParseMode::Shell);
  ASSERT_EQ(quotes.commands.size(), 1u);
  // The piece is 6 characters, so it fits 16384 / 6 = 2730 times, with two words in each: 5460.
  // Dividing first matters, since size * 2 / 6 would give 5461.
  EXPECT_EQ(quotes.commands[0].words.size(), size / 6 * 2);
  EXPECT_TRUE(quotes.issues.empty());
  const auto odd = parse_shell(std::string(size - 1, '"'), ParseMode::Path);
  EXPECT_EQ(odd.issues, std::vector<std::string>{std::string(issue::unterminated_quote)});

  // Deeply nested substitutions: the outer one is kept whole, once.
  std::string nested;
  for (std::size_t i = 0; i < size / 4; ++i) nested = "$(" + nested + ")";
  const auto subs = parse_shell(nested, ParseMode::Shell);
  ASSERT_EQ(subs.substitutions.size(), 1u);
  // Three characters go: the outer "$(" and its ")".
  EXPECT_EQ(subs.substitutions[0].size(), nested.size() - 3);

  // Openers of every kind, unbalanced or nested: substitutions never overlap
  // much, so nested analyses cannot multiply the text.
  for (const std::string piece :
       {"$(", "<(", "${", "`", "${x:-$(", "\"$(", "${'", "{a,", "${!", "${!a:-$(x)", "${a@P:-"}) {
    SCOPED_TRACE(piece);
    // The second variant adds a run of "}" so that brace openers also meet closers, not just the
    // end of the line.
    for (const std::string& line : {repeat(piece), repeat(piece) + std::string(size, '}')}) {
      for (ParseMode mode : {ParseMode::Shell, ParseMode::Path}) {
        const auto parsed = parse_shell(line, mode);
        EXPECT_LE(parsed.commands.size(), 1u);
        std::size_t kept = 0;
        for (const auto& sub : parsed.substitutions) kept += sub.size();
        // The sum is in bytes, not entries. Keeping the text of each nested level separately would
        // make it grow with the square of the depth.
        EXPECT_LE(kept, 2 * line.size());
      }
    }
  }

  // Nested variable expansions are followed to their end.
  std::string braces;
  for (std::size_t i = 0; i < size / 6; ++i) braces = "${a:-" + braces + "}";
  const auto expansion = parse_shell("echo " + braces + "$(id)", ParseMode::Shell);
  // "id" is found only if the parser leaves the 2730 nested expansions at the right brace;
  // stopping early or late would change the substitutions or the word text below.
  EXPECT_EQ(expansion.substitutions, std::vector<std::string>{"id"});
  EXPECT_TRUE(expansion.issues.empty());
  ASSERT_EQ(expansion.commands.size(), 1u);
  EXPECT_EQ(expansion.commands[0].words.at(1).text, braces + "$(\u2026)");

  // Backslashes and carets by the thousand.
  for (const std::string piece : {"\\", "^", "\\\"", "%a%", "!a!", "2>", "&>"}) {
    SCOPED_TRACE(piece);
    (void)parse_shell(repeat(piece), ParseMode::Shell);
    (void)parse_shell(repeat(piece), ParseMode::Path);
  }
}

// Random lines over the characters the parser gives a meaning to.
TEST(ShellParser, RandomLinesOfSpecialCharacters) {
  const std::string alphabet = " \t\r\n;&|()<>{}'\"$`\\^~*?[]%!#=,.:-@0123a_\x0b";
  // The fixed seed and plain modulo, instead of a standard distribution whose output varies
  // between libraries, give the same lines on each run, so a reported round can be repeated.
  std::mt19937 random(20260414);
  for (int round = 0; round < 300; ++round) {
    // The first 250 rounds stay below 64 characters, and the last 50 may reach 16383. Length 0 is
    // possible, so the empty line can come up too.
    const std::size_t length = random() % (round < 250 ? 64 : 16384);
    std::string line;
    for (std::size_t i = 0; i < length; ++i) line += alphabet[random() % alphabet.size()];
    expect_sound(line, ParseMode::Shell, "round " + std::to_string(round));
    expect_sound(line, ParseMode::Path, "round " + std::to_string(round));
  }
}

TEST(ShellParser, StopKeepsTheCommandSoFar) {
  const auto parsed = parse_shell("git status && rm -rf x \"; echo done", ParseMode::Shell);
  ASSERT_EQ(parsed.commands.size(), 2u);
  // The open quote swallows "; echo done", so no third command appears. Its word stays as an empty
  // quoted one, and the words read before it are kept, which leaves rm visible to whoever reads
  // the result.
  EXPECT_EQ(render(parsed.commands[1]), "[rm] [-rf] [x] []Q");
  EXPECT_EQ(parsed.issues, std::vector<std::string>{std::string(issue::unterminated_quote)});
}

}  // namespace
