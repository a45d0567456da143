/*
 * Makes a short thread name out of a prompt's text. Control runs one way: name_from_prompt picks
 * the first usable line, cuts it to its first sentence, splits that into trimmed words, skips the
 * fillers at the front and then gathers parts until a word or length limit stops it. Table
 * look-ups use the lower-cased word, while the name takes the table's spelling or one made from
 * the typed word. Whenever nothing usable is left, the result is kFallbackThreadName.
 */
#include "zephalt/threads/naming.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "zephalt/threads/text.hpp"

namespace zephalt::threads {
namespace {

// clang-format off
constexpr std::array<std::string_view, 39> kFillers{
    "please", "pls",  "plz",   "hey",  "hi",   "hello", "ok",   "okay",   "so",   "can",
    "could",  "would", "will", "you",  "i",    "i'd",   "i'm",  "we",     "we'd", "want",
    "wanna",  "need", "like",  "to",   "let's", "lets", "help", "me",     "us",   "kindly",
    "just",   "go",   "ahead", "and",  "now",  "also",  "claude", "quickly", "try"};

// Dropped wherever they stand, while kFillers counts only at the front. "please" is in both
// tables, so it also goes from the middle of a sentence.
constexpr std::array<std::string_view, 15> kDeterminers{"a",     "an",    "the",   "my",   "our",
                                                        "your",  "their", "its",   "this", "that",
                                                        "these", "those", "some",  "any",  "please"};

// Written in lower case and never counted as content. Words that are also fillers, such as "to"
// and "and", reach this table only after the first word that isn't a filler.
constexpr std::array<std::string_view, 31> kConnectors{
    "in",   "on",    "at",    "for",   "with",   "from",    "into",   "onto",  "so",    "because", "when",
    "while", "and",  "but",   "or",    "which",  "where",   "by",     "via",   "using", "after",   "before",
    "if",   "then",  "to",    "of",    "about",  "without", "since",  "until", "as"};

// Keys must be lower case, because the look-up compares them with the lower-cased word. An entry
// like "npm" that maps to itself keeps the word from being capitalised as "Npm".
constexpr std::array<std::pair<std::string_view, std::string_view>, 39> kCanonical{{
    {"oauth", "OAuth"},   {"api", "API"},     {"apis", "APIs"},   {"ui", "UI"},       {"ux", "UX"},
    {"css", "CSS"},       {"html", "HTML"},   {"json", "JSON"},   {"sql", "SQL"},     {"db", "DB"},
    {"url", "URL"},       {"urls", "URLs"},   {"id", "ID"},       {"ids", "IDs"},     {"ci", "CI"},
    {"pr", "PR"},         {"prs", "PRs"},     {"cli", "CLI"},     {"sdk", "SDK"},     {"jwt", "JWT"},
    {"http", "HTTP"},     {"https", "HTTPS"}, {"ios", "iOS"},     {"npm", "npm"},     {"pnpm", "pnpm"},
    {"csv", "CSV"},       {"pdf", "PDF"},     {"xml", "XML"},     {"yaml", "YAML"},   {"ssh", "SSH"},
    {"tls", "TLS"},       {"dns", "DNS"},     {"llm", "LLM"},     {"ai", "AI"},       {"readme", "README"},
    {"github", "GitHub"}, {"typescript", "TypeScript"}, {"javascript", "JavaScript"}, {"sqlite", "SQLite"},
}};
// clang-format on

constexpr std::size_t kMaxContentWords = 6;
// A connector that follows more content words than this ends the name. "fix login bug in parser"
// goes on past "in" with three words before it; "fix slow login bug in parser" has four and stops
// at "Fix Slow Login Bug".
constexpr std::size_t kMaxConnectorLead = 3;

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

std::optional<std::string_view> canonical(std::string_view lower) {
  for (const auto& [key, written] : kCanonical) {
    if (key == lower) return written;
  }
  return std::nullopt;
}

bool is_sentence_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U';'; }
// These survive the trimming at a word's edges: "(#42)," becomes "#42".
bool is_kept_symbol(char32_t c) { return c == U'#' || c == U'@' || c == U'_'; }
// One of these anywhere in a word of two or more characters keeps the word as typed, so paths,
// file names and identifiers aren't recapitalised.
bool is_word_symbol(char32_t c) {
  return c == U'#' || c == U'-' || c == U'.' || c == U'/' || c == U'@' || c == U'\\' || c == U'_';
}

// The first line (leading white space removed) that holds a letter or digit.
std::optional<std::u32string> source_line(std::string_view prompt) {
  std::size_t start = 0;
  while (start <= prompt.size()) {
    const std::size_t end = prompt.find('\n', start);
    std::string_view line = prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a line closed by a newline loses its carriage return, so both line ending styles give
    // the same text.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::u32string chars = code_points(line);
    std::size_t lead = 0;
    while (lead < chars.size() && is_white_space(chars[lead])) ++lead;
    chars.erase(0, lead);
    if (std::any_of(chars.begin(), chars.end(), is_alphanumeric)) return chars;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::u32string first_sentence(const std::u32string& line) {
  std::u32string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char32_t c = line[i];
    // A mark counts only before white space or at the end of the line: "v1.2 fails. Fix it" yields
    // "v1.2 fails", with the dot in the number kept.
    if (is_sentence_mark(c) && (i + 1 == line.size() || is_white_space(line[i + 1]))) break;
    out.push_back(c);
  }
  return out;
}

std::vector<std::u32string> words_of(const std::u32string& sentence) {
  std::vector<std::u32string> words;
  for (std::u32string piece : split_white_space(sentence)) {
    auto keep = [](char32_t c) { return is_alphanumeric(c) || is_kept_symbol(c); };
    std::size_t begin = 0;
    std::size_t end = piece.size();
    while (begin < end && !keep(piece[begin])) ++begin;
    while (end > begin && !keep(piece[end - 1])) --end;
    piece = piece.substr(begin, end - begin);
    // Pieces made of punctuation alone are empty by now, and anything with a URL scheme separator
    // is left out of the name.
    if (piece.empty() || piece.find(U"://") != std::u32string::npos) continue;
    words.push_back(std::move(piece));
  }
  return words;
}

bool upper_after_first(const std::u32string& word) {
  // The offset is 0 for an empty word, since begin() + 1 would lie past its end.
  return std::any_of(word.begin() + (word.empty() ? 0 : 1), word.end(), is_uppercase);
}

// Needs a non-empty word, which words_of ensures, because front() is read. The order of the checks
// matters: "oauth" gets its table spelling, "parser.cpp" and "myVar" stay as typed, and "login"
// becomes "Login".
std::string content_form(const std::u32string& word, const std::string& lower) {
  if (auto written = canonical(lower)) return std::string(*written);
  const std::string typed = to_utf8(word);
  const bool symbolic =
      std::any_of(word.begin(), word.end(), [](char32_t c) { return is_digit(c) || is_word_symbol(c); });
  if (symbolic) {
    if (word.size() >= 2 || upper_after_first(word)) return typed;
    return to_upper_full(word.front());
  }
  if (upper_after_first(word)) return typed;
  return to_upper_full(word.front()) + to_utf8(std::u32string_view(word).substr(1));
}

// Keeps the character count beside the UTF-8 text, so the length limit is measured in characters
// and not in bytes.
struct Part {
  std::string text;
  std::size_t chars = 0;
  bool connector = false;
};

}  // namespace

// For "Can you fix the login bug in the API? Thanks" the sentence ends at the question mark, "Can
// you" is skipped as filler and both "the" are dropped, which leaves "Fix Login Bug in API" if the
// length limit allows it.
std::string name_from_prompt(std::string_view prompt) {
  const auto line = source_line(prompt);
  if (!line) return std::string(kFallbackThreadName);
  const std::vector<std::u32string> words = words_of(first_sentence(*line));

  std::size_t next = 0;
  while (next < words.size() && in_table(kFillers, to_lower_full(to_utf8(words[next])))) ++next;
  if (next == words.size()) return std::string(kFallbackThreadName);

  std::vector<Part> parts;
  std::size_t content = 0;
  std::size_t length = 0;
  for (; next < words.size(); ++next) {
    const std::string lower = to_lower_full(to_utf8(words[next]));
    if (in_table(kDeterminers, lower)) continue;
    Part part;
    if (in_table(kConnectors, lower)) {
      // A name can't open with a connector, so those before the first content word are dropped.
      if (content == 0) continue;
      if (content > kMaxConnectorLead) break;
      part = Part{lower, char_count(lower), true};
    } else {
      std::string text = content_form(words[next], lower);
      const std::size_t chars = char_count(text);
      part = Part{std::move(text), chars, false};
    }
    // Every part but the first also costs the space that joins it.
    const std::size_t added = (parts.empty() ? 0 : 1) + part.chars;
    if (length + added > kGeneratedNameMaxChars) {
      // A later word that doesn't fit is left out whole. Only a first word that is too long by
      // itself gets cut, one character short of the limit to leave room for the ellipsis.
      if (parts.empty()) {
        std::u32string cut = code_points(part.text).substr(0, kGeneratedNameMaxChars - 1);
        cut.push_back(U'\u2026');
        parts.push_back(Part{to_utf8(cut), kGeneratedNameMaxChars, part.connector});
      }
      break;
    }
    length += added;
    const bool is_content = !part.connector;
    parts.push_back(std::move(part));
    if (is_content && ++content >= kMaxContentWords) break;
  }
  while (!parts.empty() && parts.back().connector) parts.pop_back();
  // Reached with no parts when the rest was only determiners and connectors, as in "help with
  // this".
  if (parts.empty()) return std::string(kFallbackThreadName);
  std::string name;
  for (const Part& part : parts) {
    if (!name.empty()) name += ' ';
    name += part.text;
  }
  return name;
}

}  // namespace zephalt::threads
