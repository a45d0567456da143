#include "zephalt/permissions/command/parser.hpp"

#include <utility>

namespace zephalt::permissions::command {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// Characters a backslash escapes in the shell mode.
bool is_escapable(char c) {
  switch (c) {
    case '"': case '\'': case ' ': case ';': case '&': case '|': case '$': case '`':
    case '(': case ')': case '<': case '>': case '*': case '?': case '#': case '!':
    case '{': case '}':
      return true;
    default:
      return false;
  }
}

char at(std::string_view t, std::size_t i) { return i < t.size() ? t[i] : '\0'; }

void add_issue(ParserState& s, std::string_view phrase) { s.result.issues.emplace_back(phrase); }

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
  return is_name_char(c) || c == '~' || c == ',' || c == '=' || c == '-' || c == ':' || c == '*' ||
         c == '.';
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

void add_text(ParserState& s, std::string_view text) {
  current(s).text.append(text);
  s.last_unquoted_dot = false;
}

void add_substitution(ParserState& s, std::string_view inner) {
  s.result.substitutions.emplace_back(inner);
}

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
    if (c == '\\' && s.mode == ParseMode::shell) {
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
      if (stack.empty()) {
        // Recorded once for the outermost braces: a nested analysis of that
        // text meets the inner ones again, one level deeper.
        if (runs_value) add_substitution(s, inner);
        add_text(s, t.substr(i, j - i + 1));
        return j + 1;
      }
      ++j;
      continue;
    }
    if (c == '\'' || c == '"') {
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
    if (c == '\\' && s.mode == ParseMode::shell) {
      const char next = at(t, j + 1);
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
    s.pending = RedirectionKind::output;
    return i + 2;
  }
  if (next == '<') {
    s.pending = RedirectionKind::here_document;
    if (at(t, i + 2) == '<') return i + 3;
    add_issue(s, issue::here_document);
    return i + 2;
  }
  if (next == '&' && (is_digit(at(t, i + 2)) || at(t, i + 2) == '-')) {
    s.pending.reset();
    return skip_descriptor(t, i + 2);
  }
  s.pending = RedirectionKind::input;
  return i + 1;
}

std::size_t read_greater(ParserState& s, std::string_view t, std::size_t i) {
  before_operator(s);
  const char next = at(t, i + 1);
  if (next == '(') return process_substitution(s, t, i);
  std::size_t j = (next == '>' || next == '|') ? i + 2 : i + 1;
  s.pending = RedirectionKind::output;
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
  if (!s.command.words.empty() || !s.command.redirections.empty())
    s.result.commands.push_back(std::move(s.command));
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
    case '@': case '*': case '#': case '?': case '$': case '!': case '-':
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
    if (quote == '"') {
      if (c == '"') quote = '\0';
      ++j;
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
      case ')':
        end_command(s, false);
        ++i;
        break;
      case '&':
        if (next == '&') {
          end_command(s, false);
          i += 2;
        } else if (next == '>') {
          before_operator(s);
          s.pending = RedirectionKind::output;
          i += at(t, i + 2) == '>' ? 3 : 2;
        } else {
          end_command(s, false);
          ++i;
        }
        break;
      case '|':
        if (next == '|') {
          end_command(s, false);
          i += 2;
        } else {
          end_command(s, true);
          i += next == '&' ? 2 : 1;
        }
        break;
      case '(':
        if (next == ')' && s.word) add_issue(s, issue::shell_function);
        end_command(s, false);
        ++i;
        break;
      case '{':
      case '}':
        if (!s.word && (i + 1 == n || is_blank(next) || next == ';')) {
          end_command(s, false);
        } else {
          add_plain(s, c);
        }
        ++i;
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
        if (next == '\'' || next == '"') current(s).dynamic = true;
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
        if (i + 1 < n && !is_blank(next)) {
          add_literal(s, next);
          i += 2;
        } else {
          add_plain(s, c);
          ++i;
        }
        break;
      case '\\':
        if (mode == ParseMode::shell && next == '\n') {
          i += 2;
        } else if (mode == ParseMode::shell && is_escapable(next)) {
          add_literal(s, next);
          i += 2;
        } else {
          add_plain(s, c);
          ++i;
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
  end_command(s, false);
  return std::move(s.result);
}

}  // namespace zephalt::permissions::command
