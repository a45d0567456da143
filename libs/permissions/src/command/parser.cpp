#include "zephalt/permissions/command/parser.hpp"
#include "zephalt/base/text.hpp"

#include <utility>

namespace zephalt::permissions::command {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return core::is_ascii_letter(c) || is_digit(c) || c == '_'; }

// Characters a backslash escapes in the Windows reading of a shell line.
bool is_special(char c) {
  switch (c) {
    case '"':
    case '\'':
    case ' ':
    case ';':
    case '&':
    case '|':
    case '$':
    case '`':
    case '(':
    case ')':
    case '<':
    case '>':
    case '*':
    case '?':
    case '#':
    case '!':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

char at(std::string_view t, std::size_t i) { return i < t.size() ? t[i] : '\0'; }

void add_issue(ParserState& s, std::string_view phrase) { s.result.issues.emplace_back(phrase); }

// Ends the command under way with what ended it.
void finish(ParserState& s, Separator separator) {
  s.separator = separator;
  end_command(s, separator == Separator::Pipe);
}

void stop(ParserState& s, std::string_view phrase) {
  add_issue(s, phrase);
  s.stopped = true;
}

ShellWord& current(ParserState& s) {
  if (!s.word) {
    s.word.emplace();
    s.brace_open = 0;
    s.brace_separator = false;
    s.last_unquoted_dot = false;
  }
  return *s.word;
}

// Characters that may stand between the delimiters of a cmd.exe reference
// (%NAME%, %NAME:~0,3%, %NAME:a=b%, !NAME!).
bool is_reference_char(char c) {
  return is_name_char(c) || c == '~' || c == ',' || c == '=' || c == '-' || c == ':' || c == '*' || c == '.';
}

bool is_cmd_reference(std::string_view inside) {
  const std::size_t colon = inside.find(':');
  const std::string_view name = inside.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name)
    if (!is_name_char(c)) return false;
  if (colon == npos) return true;
  // Substring (%NAME:~start,length%) and replacement (%NAME:old=new%) forms.
  const std::string_view rest = inside.substr(colon + 1);
  return !rest.empty() && (rest.front() == '~' || rest.find('=') != npos);
}

// Called after a "%" or "!" was appended: when it closes a cmd.exe variable
// reference (plain, substring, replacement or delayed), the word depends on
// the environment. The backward scan stops at the first character that cannot
// be part of a reference, so each character is looked at a bounded number of
// times over the whole word.
void check_reference(ShellWord& w) {
  const std::string& t = w.text;
  const std::size_t end = t.size() - 1;
  const char delimiter = t[end];
  std::size_t k = end;
  while (k > 0 && is_reference_char(t[k - 1])) --k;
  if (k == 0 || t[k - 1] != delimiter) return;
  if (is_cmd_reference(std::string_view(t).substr(k, end - k))) w.dynamic = true;
}

// A character outside quotes with no special meaning of its own. Also tracks
// brace expansion ({a,b} and {1..3}), which turns one word into several.
void add_plain(ParserState& s, char c) {
  ShellWord& w = current(s);
  w.text.push_back(c);
  bool dot = false;
  switch (c) {
    case '{':
      ++s.brace_open;
      break;
    case '}':
      if (s.brace_open > 0) {
        if (s.brace_separator) w.has_glob = true;
        if (--s.brace_open == 0) s.brace_separator = false;
      }
      break;
    case ',':
      if (s.brace_open > 0) s.brace_separator = true;
      break;
    case '.':
      if (s.brace_open > 0 && s.last_unquoted_dot) s.brace_separator = true;
      dot = true;
      break;
    case '%':
    case '!':
      check_reference(w);
      break;
    default:
      break;
  }
  s.last_unquoted_dot = dot;
}

// A character taken literally (escaped, or inside double quotes). cmd.exe
// expands %NAME% and !NAME! even there, so references are still looked for.
void add_literal(ParserState& s, char c) {
  ShellWord& w = current(s);
  w.text.push_back(c);
  s.last_unquoted_dot = false;
  if (c == '%' || c == '!') check_reference(w);
}

// An escape character outside quotes: when it `escapes`, the next character taken literally, else
// the escape itself as a plain character. Returns how many characters it used.
std::size_t add_escaped(ParserState& s, bool escapes, char escape, char next) {
  if (!escapes) {
    add_plain(s, escape);
    return 1;
  }
  add_literal(s, next);
  return 2;
}

void add_text(ParserState& s, std::string_view text) {
  current(s).text.append(text);
  s.last_unquoted_dot = false;
}

void add_substitution(ParserState& s, std::string_view inner) { s.result.substitutions.emplace_back(inner); }

// "<(" or ">(" at i (the parenthesis at i + 1). Answers the next position.
std::size_t process_substitution(ParserState& s, std::string_view t, std::size_t i) {
  auto found = scan_parenthesised(t, i + 2);
  if (!found) {
    stop(s, issue::unbalanced_process_substitution);
    return t.size();
  }
  add_substitution(s, found->inner);
  ShellWord& w = current(s);
  w.text.append(process_substitution_placeholder);
  w.dynamic = true;
  s.last_unquoted_dot = false;
  return found->close + 1;
}

// "$(" at i. Answers the next position.
std::size_t command_substitution(ParserState& s, std::string_view t, std::size_t i) {
  auto found = scan_parenthesised(t, i + 2);
  if (!found) {
    stop(s, issue::unbalanced_command_substitution);
    return t.size();
  }
  if (at(t, i + 2) == '(')
    add_issue(s, issue::arithmetic_expansion);
  else
    add_substitution(s, found->inner);
  return found->close + 1;
}

// A backtick at i. Looks for the closing backtick before `limit` (a character
// that ends the search, or '\0' for none); answers the next position.
std::size_t backtick(ParserState& s, std::string_view t, std::size_t i, char limit) {
  add_issue(s, issue::backticks);
  std::size_t j = i + 1;
  while (j < t.size() && t[j] != '`' && t[j] != limit) ++j;
  if (j < t.size() && t[j] == '`') {
    add_substitution(s, t.substr(i + 1, j - i - 1));
    return j + 1;
  }
  return i + 1;
}

// The inside of "${...}" holds an arithmetic expression that names a variable: an array
// subscript other than a number, "@" or "*", or a substring offset or length. The shell
// evaluates such a variable's value as arithmetic, and a value such as a[$(cmd)] runs cmd.
bool evaluates_arithmetic(std::string_view inner) {
  std::size_t k = 0;
  if (k < inner.size() && (inner[k] == '#' || inner[k] == '!')) ++k;
  const std::size_t name_start = k;
  while (k < inner.size() && is_name_char(inner[k])) ++k;
  if (k == name_start) return false;
  const auto names_something = [](std::string_view expr) {
    for (char c : expr) {
      if (core::is_ascii_letter(c) || c == '_' || c == '$' || c == '`' || c == '[') return true;
    }
    return false;
  };
  if (at(inner, k) == '[') {
    const std::size_t close = inner.find(']', k + 1);
    if (close == npos) return true;
    const std::string_view subscript = inner.substr(k + 1, close - k - 1);
    if (subscript != "@" && subscript != "*" && names_something(subscript)) return true;
    k = close + 1;
  }
  if (at(inner, k) == ':') {
    const char op = at(inner, k + 1);
    if (op != '-' && op != '=' && op != '?' && op != '+' && names_something(inner.substr(k + 1))) return true;
  }
  return false;
}

// The inside of "${...}" is NAME=VALUE or NAME:=VALUE (a subscript allowed after NAME).
bool assigns_default(std::string_view inner) {
  std::size_t k = 0;
  while (k < inner.size() && is_name_char(inner[k])) ++k;
  if (k == 0 || is_digit(inner[0])) return false;
  if (at(inner, k) == '[') {
    const std::size_t close = inner.find(']', k);
    if (close == npos) return false;
    k = close + 1;
  }
  if (at(inner, k) == ':') ++k;
  return at(inner, k) == '=';
}

// "${" at i. Finds the matching "}" the way the shell does, following nested
// "${", quotes, backticks and parenthesised substitutions, and records every
// substitution found inside (a default value such as ${x:-$(cmd)} runs cmd).
// Indirect expansion (${!name}) and prompt expansion (${name@P}) can run code
// held in a variable's value; their inside is recorded as a substitution so
// that the line is not taken as fully known.
std::size_t brace_expansion(ParserState& s, std::string_view t, std::size_t i) {
  struct Open {
    char kind;  // '{' brace, '"' double quote, '\'' single quote
    std::size_t at;
  };
  std::vector<Open> stack{{'{', i}};
  bool runs_value = false;
  bool quotes_inside = false;
  bool arithmetic = false;
  std::size_t j = i + 2;
  const std::size_t n = t.size();
  while (j < n) {
    const char c = t[j];
    const char kind = stack.back().kind;
    if (c == '$' && at(t, j + 1) == '{') {
      stack.push_back({'{', j});
      j += 2;
      continue;
    }
    if (c == '$' && at(t, j + 1) == '(') {
      j = command_substitution(s, t, j);
      if (s.stopped) return n;
      continue;
    }
    if (c == '`') {
      j = backtick(s, t, j, '\0');
      continue;
    }
    if (kind == '\'') {
      if (c == '\'') stack.pop_back();
      ++j;
      continue;
    }
    if (c == '\\' && s.mode != ParseMode::Path) {
      quotes_inside = true;
      j += 2;
      continue;
    }
    if (kind == '"') {
      if (c == '"') stack.pop_back();
      ++j;
      continue;
    }
    // Inside braces.
    if (c == '}') {
      const std::size_t open = stack.back().at;
      stack.pop_back();
      const std::string_view inner = t.substr(open + 2, j - open - 2);
      if ((inner.size() > 1 && inner.front() == '!') || inner.ends_with("@P")) runs_value = true;
      if (evaluates_arithmetic(inner)) arithmetic = true;
      if (assigns_default(inner)) add_issue(s, issue::assignment_in_expansion);
      if (stack.empty()) {
        // Recorded once for the outermost braces: a nested analysis of that
        // text meets the inner ones again, one level deeper.
        if (runs_value) add_substitution(s, inner);
        if (quotes_inside) add_issue(s, issue::quote_in_variable_expansion);
        if (arithmetic) add_issue(s, issue::arithmetic_expansion);
        add_text(s, t.substr(i, j - i + 1));
        return j + 1;
      }
      ++j;
      continue;
    }
    if (c == '\'' || c == '"') {
      quotes_inside = true;
      stack.push_back({c, j});
      ++j;
      continue;
    }
    if ((c == '<' || c == '>') && at(t, j + 1) == '(') {
      auto found = scan_parenthesised(t, j + 2);
      if (!found) {
        stop(s, issue::unbalanced_process_substitution);
        return n;
      }
      add_substitution(s, found->inner);
      j = found->close + 1;
      continue;
    }
    ++j;
  }
  stop(s, issue::unterminated_variable_expansion);
  return n;
}

void single_quote(ParserState& s, std::string_view t, std::size_t& i) {
  current(s).quoted = true;
  const std::size_t close = t.find('\'', i + 1);
  if (close == npos) {
    stop(s, issue::unterminated_quote);
    i = t.size();
    return;
  }
  add_text(s, t.substr(i + 1, close - i - 1));
  i = close + 1;
}

// One escape of a $'...' string at t[j] (the backslash). Appends what the shell makes of it
// and answers the position after it. A code that is not plain ASCII is kept as written; the
// word is dynamic in any case.
std::size_t ansi_c_escape(ParserState& s, std::string_view t, std::size_t j) {
  const char c = at(t, j + 1);
  const auto put = [&](char out, std::size_t next) {
    add_literal(s, out);
    return next;
  };
  switch (c) {
    case '\\':
    case '\'':
    case '"':
    case '?':
      return put(c, j + 2);
    case 'a':
      return put('\a', j + 2);
    case 'b':
      return put('\b', j + 2);
    case 'e':
    case 'E':
      return put('\x1b', j + 2);
    case 'f':
      return put('\f', j + 2);
    case 'n':
      return put('\n', j + 2);
    case 'r':
      return put('\r', j + 2);
    case 't':
      return put('\t', j + 2);
    case 'v':
      return put('\v', j + 2);
    default:
      break;
  }
  std::size_t k = j + 1;
  int value = 0;
  if (c == 'x') {
    ++k;
    while (k < t.size() && k < j + 4 && core::hex_value(t[k]) >= 0) value = value * 16 + core::hex_value(t[k++]);
    if (k == j + 2) return put('\\', j + 1);
  } else if (c >= '0' && c <= '7') {
    while (k < t.size() && k < j + 4 && t[k] >= '0' && t[k] <= '7') value = value * 8 + (t[k++] - '0');
  } else if (c == 'c' && j + 2 < t.size()) {
    value = t[j + 2] & 0x1f;
    k = j + 3;
  } else {
    // \u, \U and unknown escapes stay as written.
    return put('\\', j + 1);
  }
  if (value > 0 && value < 0x80) {
    add_literal(s, static_cast<char>(value));
  } else {
    add_text(s, t.substr(j, k - j));
  }
  return k;
}

// "$'" at i: a string in which a backslash escapes, "\'" included.
void ansi_c_quote(ParserState& s, std::string_view t, std::size_t& i) {
  ShellWord& w = current(s);
  w.quoted = true;
  w.dynamic = true;
  std::size_t j = i + 2;
  while (j < t.size()) {
    if (t[j] == '\'') {
      i = j + 1;
      return;
    }
    if (t[j] == '\\' && s.mode != ParseMode::Path) {
      if (at(t, j + 1) == '\'') add_issue(s, issue::read_differently_by_shells);
      j = ansi_c_escape(s, t, j);
      continue;
    }
    add_literal(s, t[j]);
    ++j;
  }
  stop(s, issue::unterminated_quote);
  i = t.size();
}

void double_quote(ParserState& s, std::string_view t, std::size_t& i) {
  current(s).quoted = true;
  const std::size_t kept = s.word->text.size();
  std::size_t j = i + 1;
  const std::size_t n = t.size();
  while (j < n) {
    const char c = t[j];
    if (c == '"') {
      i = j + 1;
      return;
    }
    if (c == '$') {
      j = scan_expansion(s, t, j);
      if (s.stopped) {
        i = n;
        return;
      }
      continue;
    }
    if (c == '`') {
      current(s).dynamic = true;
      j = backtick(s, t, j, '"');
      continue;
    }
    if (c == '\\' && s.mode != ParseMode::Path) {
      const char next = at(t, j + 1);
      if (next == '\n') {
        j += 2;
        continue;
      }
      if (next == '"' || next == '$' || next == '\\' || next == '`') {
        add_literal(s, next);
        j += 2;
        continue;
      }
    }
    add_literal(s, c);
    ++j;
  }
  // Like an unterminated single quote, the text after the quote is skipped.
  s.word->text.resize(kept);
  stop(s, issue::unterminated_quote);
  i = n;
}

bool only_digits(const ShellWord& w) {
  if (w.quoted || w.text.empty()) return false;
  for (char c : w.text)
    if (!is_digit(c)) return false;
  return true;
}

// Before a redirection operator: a bare number is the file descriptor it
// applies to, not a word.
void before_operator(ParserState& s) {
  if (s.word && only_digits(*s.word)) s.word.reset();
  end_word(s);
}

// Skips the digits and an optional "-" of a descriptor duplicate ("&1", "&-").
std::size_t skip_descriptor(std::string_view t, std::size_t j) {
  while (j < t.size() && is_digit(t[j])) ++j;
  if (at(t, j) == '-') ++j;
  return j;
}

std::size_t read_less(ParserState& s, std::string_view t, std::size_t i) {
  before_operator(s);
  const char next = at(t, i + 1);
  if (next == '(') return process_substitution(s, t, i);
  if (next == '>') {
    s.pending = RedirectionKind::Output;
    return i + 2;
  }
  if (next == '<') {
    s.pending = RedirectionKind::HereDocument;
    if (at(t, i + 2) == '<') return i + 3;
    add_issue(s, issue::here_document);
    return i + 2;
  }
  if (next == '&' && (is_digit(at(t, i + 2)) || at(t, i + 2) == '-')) {
    s.pending.reset();
    return skip_descriptor(t, i + 2);
  }
  s.pending = RedirectionKind::Input;
  return i + 1;
}

std::size_t read_greater(ParserState& s, std::string_view t, std::size_t i) {
  before_operator(s);
  const char next = at(t, i + 1);
  if (next == '(') return process_substitution(s, t, i);
  std::size_t j = (next == '>' || next == '|') ? i + 2 : i + 1;
  s.pending = RedirectionKind::Output;
  if (at(t, j) == '&') {
    const char after = at(t, j + 1);
    if (is_digit(after) || after == '-') {
      s.pending.reset();
      return skip_descriptor(t, j + 1);
    }
    ++j;
  }
  return j;
}

}  // namespace

void end_word(ParserState& s) {
  if (!s.word) return;
  if (s.pending) {
    s.command.redirections.push_back(Redirection{*s.pending, std::move(*s.word)});
    s.pending.reset();
  } else {
    s.command.words.push_back(std::move(*s.word));
  }
  s.word.reset();
}

void end_command(ParserState& s, bool pipe) {
  end_word(s);
  if (s.pending) {
    add_issue(s, issue::redirection_without_target);
    s.pending.reset();
  }
  s.command.ends_with = s.separator;
  s.command.subshell = s.subshell;
  s.separator = Separator::End;
  if (!s.command.words.empty() || !s.command.redirections.empty()) s.result.commands.push_back(std::move(s.command));
  s.command = SimpleCommand{};
  s.command.after_pipe = pipe;
}

std::size_t scan_expansion(ParserState& s, std::string_view t, std::size_t dollar) {
  const char next = at(t, dollar + 1);
  if (dollar + 1 >= t.size()) {
    add_literal(s, '$');
    return dollar + 1;
  }
  if (next == '(') {
    ShellWord& w = current(s);
    w.dynamic = true;
    add_text(s, command_substitution_placeholder);
    return command_substitution(s, t, dollar);
  }
  if (next == '{') {
    current(s).dynamic = true;
    return brace_expansion(s, t, dollar);
  }
  switch (next) {
    case '@':
    case '*':
    case '#':
    case '?':
    case '$':
    case '!':
    case '-':
      current(s).dynamic = true;
      add_text(s, t.substr(dollar, 2));
      return dollar + 2;
    default:
      break;
  }
  if (is_name_char(next)) {
    current(s).dynamic = true;
    std::size_t j = dollar + 1;
    while (j < t.size() && (is_name_char(t[j]) || t[j] == ':')) ++j;
    add_text(s, t.substr(dollar, j - dollar));
    return j;
  }
  add_literal(s, '$');
  return dollar + 1;
}

std::optional<Parenthesised> scan_parenthesised(std::string_view t, std::size_t start) {
  std::size_t depth = 1;
  char quote = '\0';
  std::size_t j = start;
  while (j < t.size()) {
    const char c = t[j];
    if (quote == '\'') {
      if (c == '\'') quote = '\0';
      ++j;
      continue;
    }
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (quote == '$') {  // $'...': a backslash escapes, "\'" included
      if (c == '\'') quote = '\0';
      ++j;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = '\0';
      ++j;
      continue;
    }
    if (c == '#' && (j == start || is_blank(t[j - 1]) || t[j - 1] == ';' || t[j - 1] == '&' || t[j - 1] == '|' ||
                     t[j - 1] == '(')) {
      // A comment: a parenthesis or quote inside it does not count.
      while (j < t.size() && t[j] != '\n') ++j;
      continue;
    }
    if (c == '$' && at(t, j + 1) == '\'') {
      quote = '$';
      j += 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return Parenthesised{std::string(t.substr(start, j - start)), j};
    }
    ++j;
  }
  return std::nullopt;
}

ParsedCommand parse_shell(std::string_view t, ParseMode mode) {
  ParserState s;
  s.mode = mode;
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n && !s.stopped) {
    const char c = t[i];
    const char next = at(t, i + 1);
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        end_word(s);
        ++i;
        break;
      case '\n':
      case ';':
        finish(s, Separator::Sequence);
        ++i;
        break;
      case ')':
        finish(s, Separator::Sequence);
        if (s.subshell > 0) --s.subshell;
        ++i;
        break;
      case '&':
        if (next == '&') {
          finish(s, Separator::AndThen);
          i += 2;
        } else if (next == '>') {
          before_operator(s);
          s.pending = RedirectionKind::Output;
          i += at(t, i + 2) == '>' ? 3 : 2;
        } else {
          finish(s, Separator::Background);
          ++i;
        }
        break;
      case '|':
        if (next == '|') {
          finish(s, Separator::OrElse);
          i += 2;
        } else {
          finish(s, Separator::Pipe);
          i += next == '&' ? 2 : 1;
        }
        break;
      case '(':
        if (next == ')' && s.word) add_issue(s, issue::shell_function);
        // "((" starts an arithmetic command, which evaluates variables' values as arithmetic.
        if (next == '(' && !s.word && mode != ParseMode::Path) add_issue(s, issue::arithmetic_expansion);
        finish(s, Separator::Sequence);
        ++s.subshell;
        ++i;
        break;
      case '{':
      case '}':
        if (!s.word && (i + 1 == n || is_blank(next) || next == ';')) {
          finish(s, Separator::Sequence);
        } else {
          add_plain(s, c);
        }
        ++i;
        break;
      case '#':
        // A comment runs to the end of the line; quotes inside it quote nothing.
        if (mode != ParseMode::Path && !s.word) {
          while (i < n && t[i] != '\n') ++i;
        } else {
          add_plain(s, c);
          ++i;
        }
        break;
      case '\'':
        single_quote(s, t, i);
        break;
      case '"':
        double_quote(s, t, i);
        break;
      case '$':
        // $'...' and $"..." are decoded or translated by the shell, so the
        // word's value is not the text as written.
        if (next == '\'' && mode != ParseMode::Path) {
          ansi_c_quote(s, t, i);
          break;
        }
        if (next == '\'' || next == '"') current(s).dynamic = true;
        // $[...] is the old form of arithmetic expansion.
        if (next == '[') add_issue(s, issue::arithmetic_expansion);
        i = scan_expansion(s, t, i);
        break;
      case '`':
        current(s).dynamic = true;
        i = backtick(s, t, i, '\0');
        break;
      case '*':
      case '?':
      case '[':
        add_plain(s, c);
        s.word->has_glob = true;
        ++i;
        break;
      case '~':
        if (!s.word) current(s).dynamic = true;
        add_plain(s, c);
        ++i;
        break;
      case '^':
        // The cmd.exe escape. A POSIX shell gives "^" no meaning, so in the
        // shell mode it must not hide a separator: "echo ^; rm x" runs rm.
        i += add_escaped(s, mode == ParseMode::Path && i + 1 < n && !is_blank(next), c, next);
        break;
      case '\\':
        // Outside quotes a backslash takes every next character literally.
        if (mode != ParseMode::Path && next == '\n') {
          i += 2;
        } else {
          i += add_escaped(s, mode != ParseMode::Path && i + 1 < n && (mode == ParseMode::Shell || is_special(next)), c,
                           next);
        }
        break;
      case '<':
        i = read_less(s, t, i);
        break;
      case '>':
        i = read_greater(s, t, i);
        break;
      default:
        add_plain(s, c);
        ++i;
        break;
    }
  }
  finish(s, Separator::End);
  return std::move(s.result);
}

}  // namespace zephalt::permissions::command
